#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target to tests/fuzz/corpus/<target>/.

The seeds are the byte-exact cases of the unit tests (tests/rtp/rtsp_message_test.cpp,
tests/support/rtsp_peer.*, tests/http/socket_sender_test.cpp, tests/http/listener_count_test.cpp,
tests/metadata/title_parsers_test.cpp, tests/metadata/serial_reader_test.cpp,
tests/settings/settings_store_test.cpp, tests/cli/cli_options_test.cpp,
tests/control/control_request_test.cpp), put in the input
layout each target reads (see the comment at the top of tests/fuzz/<target>_fuzzer.cpp).
File names are the content's hash, so running it again changes nothing. New seeds go here, not
into the folders by hand; inputs the fuzzer finds stay in the build directory.
"""

import hashlib
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))

# --- RTSP --------------------------------------------------------------------------------------

OK = b"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"
FRAME = b"$\x01\x00\x08" + b"12345678"
EMPTY_FRAME = b"$\x00\x00\x00"
# What a receiver report looks like on the connection: RTCP RR, 8 bytes, channel 1.
RTCP_RR = b"$\x01\x00\x08\x80\xc9\x00\x01\x12\x34\x56\x78"
SESSION = b"Session: 12345678;timeout=60\r\n"
TRANSPORT = b"Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"
CHALLENGE = b'WWW-Authenticate: Digest realm="QV Test Realm", nonce="5d41402abc4b2a76"\r\n'


def response(code, reason=b"OK", headers=b"", cseq=1):
    return b"RTSP/1.0 %d %s\r\nCSeq: %d\r\n%s\r\n" % (code, reason, cseq, headers)


RESPONSES = [
    OK,
    b"\r\n" + OK,
    FRAME + OK,
    FRAME + EMPTY_FRAME + OK,
    OK + b"v=0\r\n",
    b"\r\n\r\nRTSP/1.0 200 OK\r\n\r\n",
    b"RTSP/1.0 200 OK\r\nX: $\r\n\r\n",
    b"RTSP/1.0 200 OK\n\nCSeq: 1\r\n\r\n",
    b"$",
    b"$\x01\x00",
    b"$\x01\x00\x08abc",
    b"$\x01\x00\x01a",
    b"RTSP/1.0 200 OK\r\nCSeq: 1\r\n",
    OK + b"\r\nRTSP/1.0 401 Unauthorized\r\n\r\n",
    b"  RTSP/1.0 \t 461 Unsupported transport\r\n\r\n",
    b"RTSP/1.0 200OK\r\n\r\n",
    b"RTSP/1.0 -1\r\n\r\n",
    b"RTSP/1.0 OK\r\n\r\n",
    response(200, headers=b"Transport: RTP/AVP/TCP;unicast;interleaved=0-1;server_port=6970-6971\r\n" + SESSION),
    response(200, headers=b"Transport: RTP/AVP/TCP;unicast;SOURCE=192.0.2.1;source=192.0.2.2;interleaved=2-3\r\n"),
    response(200, headers=b"transport: RTP/AVP/TCP;;;interleaved=256-257;;\r\nTransport: server_port=70000\r\n"),
    response(200, headers=b"Transport: RTP/AVP;interleaved=5\r\nTransport:RTP/AVP/TCP;interleaved=0-1\r\n"),
    response(200, headers=b"RTP-Info: url=trackID=1;seq=17;rtptime=1000\r\n"),
    response(200, headers=b"RTP-Info: url=rtsp://192.0.2.10/live.sdp/trackID=1;seq=17;rtptime=1000\r\n"),
    response(200, headers=b"rtp-info: url=trackid=3\r\nRTP-Info: seq=70001;rtptime=4294967295\r\n"),
    response(200, headers=b"RTP-Info: SEQ=5;;rtptime=x\r\nRange: npt=0.000-\r\n"),
    response(200, headers=b"Session: 3FA2B1\r\nSession:xyz\r\nSession:   7 ;x\r\nSession: ;timeout=60\r\n"),
    response(401, b"Unauthorized", CHALLENGE),
    response(401, b"Unauthorized",
             b'WWW-Authenticate: Digest realm="GStreamer RTSP Server", nonce="a1b2c3"\r\n'),
    response(401, b"Unauthorized", b'WWW-Authenticate: Digest realm="r", nonce="n", algorithm="MD5"\r\n'),
    response(401, b"Unauthorized", b'WWW-Authenticate: Digest realm="r",nonce="n"\r\n'),
    response(401, b"Unauthorized", b'WWW-Authenticate: Digest nonce="n", realm="r"\r\n'),
    response(401, b"Unauthorized", b'WWW-Authenticate: Digest realm="", nonce="n"\r\n'),
    response(401, b"Unauthorized", b'WWW-Authenticate: Basic realm="r"\r\n'),
]

# A whole push conversation as the scripted peer answers it: ANNOUNCE, SETUP, RECORD (or a 401
# with a challenge first), then receiver reports while the stream plays.
CONVERSATIONS = [
    response(200, cseq=1) + response(200, headers=SESSION + TRANSPORT, cseq=2) + response(200, cseq=3),
    response(200, cseq=1) + response(200, headers=SESSION + TRANSPORT, cseq=2) + response(200, cseq=3)
    + RTCP_RR * 3,
    response(401, b"Unauthorized", CHALLENGE, cseq=1) + response(200, cseq=2)
    + response(200, headers=SESSION + TRANSPORT, cseq=3)
    + response(200, headers=b"RTP-Info: url=trackID=1;seq=17;rtptime=1000\r\n", cseq=4) + RTCP_RR,
    RTCP_RR + response(200, cseq=1) + FRAME + response(200, headers=SESSION, cseq=2) + response(200, cseq=3)
    + b"$\x01\x00\x20" + b"\x81\xca\x00\x07" + b"\x00" * 28,
    response(401, b"Unauthorized", CHALLENGE, cseq=1) + response(401, b"Unauthorized", CHALLENGE, cseq=2),
    response(401, b"Unauthorized", b"", cseq=1),
    response(200, cseq=1) + response(461, b"Unsupported transport", cseq=2),
    response(200, cseq=1) + response(200, headers=TRANSPORT, cseq=2),
    response(200, cseq=1) + response(200, headers=SESSION, cseq=2) + response(454, b"Session Not Found", cseq=3),
]

# --- HTTP family -------------------------------------------------------------------------------

ICECAST_401 = (
    b"HTTP/1.0 401 Authentication Required\r\nServer: Icecast 2.4.4\r\nConnection: Close\r\n"
    b"Date: Sun, 13 Dec 2026 08:28:15 GMT\r\nContent-Type: text/plain; charset=utf-8\r\n"
    b'WWW-Authenticate: Basic realm="Icecast2 Server"\r\nCache-Control: no-cache, no-store\r\n'
    b"Expires: Mon, 26 Jul 1997 05:00:00 GMT\r\nPragma: no-cache\r\n\r\nYou need to authenticate\r\n")


def padded_ok(length):
    return b"HTTP/1.0 200 OK\r\nX-Pad: " + b"a" * (length - 17 - 7 - 4) + b"\r\n\r\n"


LOGIN_REPLIES = [
    b"OK2\r\nicy-caps:11\r\n\r\n",
    b"HTTP/1.0 200 OK\r\n\r\n",
    padded_ok(1024),
    padded_ok(1025),
    ICECAST_401,
    b"HTTP/1.0 401 Authentication Required\r\nContent-Length: 0\r\n\r\n",
    b"HTTP/1.0 401 Authentication Required\r\nContent-Type: text/html\r\n\r\n",
    b"invalid password\r\n\r\n",
    b"OK2\r\nicy-caps:11\r\n",
    b"O" * 1100,
    b"",
]


def icecast_source(listen_url, listeners):
    text = (b'{"audio_info":"ice-bitrate=48;ice-samplerate=32000;ice-channels=2","bitrate":48,'
            b'"genre":"Test","listener_peak":9,')
    if listeners:
        text += b'"listeners":' + listeners + b","
    return text + (b'"listenurl":"' + listen_url + b'","server_description":"Tone","server_name":"QV",'
                   b'"server_type":"audio/aac","stream_start":"Mon, 01 Jan 2024 10:00:05 +0000","dummy":null}')


def icecast_status(sources):
    text = (b'{"icestats":{"admin":"icemaster@localhost","host":"localhost","location":"Earth",'
            b'"server_id":"Icecast 2.4.4","server_start":"Mon, 01 Jan 2024 10:00:00 +0000",'
            b'"server_start_iso8601":"2024-01-01T10:00:00+0000"')
    if sources:
        text += b',"source":' + sources
    return text + b"}}"


ONE = icecast_status(icecast_source(b"http://localhost:8000/live.aac", b"1"))
SEVERAL = icecast_status(b"[" + icecast_source(b"http://localhost:8000/a.aac", b"2") + b","
                         + icecast_source(b"http://localhost:8000/live.aac", b"7") + b","
                         + icecast_source(b"http://localhost:8000/b.aac", b"0") + b"]")
JSON_BODIES = [
    ONE, SEVERAL, icecast_status(b""),
    icecast_status(icecast_source(b"http://radio.example.net:8443/live.aac", b"12")),
    icecast_status(icecast_source(b"http://localhost:8000/live.aac", b"")),
    icecast_status(icecast_source(b"http://localhost:8000/live.aac", b'"5"')),
    icecast_status(icecast_source(b"http://localhost:8000/live.aac", b"null")),
    icecast_status(icecast_source(b"http://localhost:8000/live.aac", b"-1")),
    icecast_status(icecast_source(b"http://localhost:8000/live.aac", b"1.5")),
    icecast_status(icecast_source(b"http://localhost:8000/live.aac", b"4294967296")),
    icecast_status(icecast_source(b"http://localhost:8000/stream", b"3")),
    icecast_status(b'{"listeners":3}'),
    ONE[:-3], ONE + b"}", b'{"icestats":[1,2]}', b"[" + ONE + b"]",
]
SEVEN_HTML = [
    b"<html><body>1,1,3,32,1,64,Song</body></html>",
    b"<HTML><BODY>12,1,15,100,10,128,Artist - Title</BODY></HTML>",
    b'<html><meta http-equiv="Pragma" content="no-cache"></head><body>0,0,4,32,0,64,</body></html>',
    b'<html><Body bgcolor="#000000">4,1,4,32,4,64,A, B and C</body></html>',
    b"<html><body> 7 ,1,7,32,7,64,x</body></html>",
    b"<html><body>123456789,1,1,1,1,64,x</body></html>",
    b"<html><body>1234567890,1,1,1,1,64,x</body></html>",
    b"<html><body>-1,1,3,32,1,64,Song</body></html>",
    b"<html><body>404 Not Found</body></html>",
    b"<html><body", b"\x01\xff garbage <bod>1,2,3",
]
LISTENER_REPLIES = (
    [b"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + body for body in JSON_BODIES]
    + [b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + page for page in SEVEN_HTML]
    + [b"ICY 200 OK\r\ncontent-type: text/html\r\n\r\n" + SEVEN_HTML[0]]
    + [b"HTTP/1.1 200 OK\r\n\r\n", b"HTTP/1.0 200\r\n\r\nbody", b"HTTP/1.0 404 File Not Found\r\n\r\nnot here",
       b"HTTP/1.0 2000 OK\r\n\r\nx", b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n"]
)

# --- Titles ------------------------------------------------------------------------------------

OTSDJ_REPLIES = [
    b"ARTIST=X\r\nTITLE=Y\r\n", b"TITLE=Y\r\nARTIST=X\r\n", b"ARTIST=[Unknown]\r\nTITLE=Y\r\n",
    b"ARTIST=[Unknown]\r\nTITLE=[Unknown]\r\n", b"ARTIST=\r\nTITLE=\r\n", b"STATUS=PLAYING\r\nALBUM=Z\r\n",
    b"artist=X\r\ntitle=Y\r\n", b"ARTIST:X\r\nTITLE Y\r\n", b"TITLE=Y", b"ARTIST=X\nTITLE=Y\n",
    b"ARTIST=X\r\nTITLE", b"ARTIST=X\r\nTITLE=", b"ARTIST=The Titleholders\r\nTITLE=Y\r\n",
    b"HTTP/1.0 200 OK\r\nServer: OtsDJ\r\nContent-Type: text/plain\r\n\r\nARTIST=Some Band\r\nTITLE=Some Song\r\n",
    "ARTIST=Motörhead\r\nTITLE=Ace of Spades\r\n".encode(),
    "ARTIST=ŁÓDŹ\r\nTİTLE=Τραγούδι ΤΊΤΛΟΣ\r\n".encode(),
    "ARTİST=ẞ\r\ntitle=\u212a\r\n".encode(),
]
SERIAL_LINES = [
    b"TITLE=Y^", b"ARTIST=X^", b"ARTIST=X^TITLE=Y", b"ARTIST=Some Band^TITLE=Some Song^", b"artist=X^title=Y^",
    b"ALBUM=Z^", b"ARTIST=^TITLE=^", b"ARTIST=[Unknown]^TITLE=Y^", b"TITLE=Y\r", b"ARTIST=X^TITLE",
    b"TITLE=" + b"a" * 1016 + "é".encode(), b"TITLE=" + b"a" * 1016 + "€x".encode(),
    "ARTIST=Größe^TITLE=Песня^".encode(), b"a\xffb\xc3TITLE=\xe2\x82X",
]
# What the port carries: lines with their ends, NUL noise, a line too long for the buffer.
SERIAL_STREAMS = [
    b"ARTIST=Some Band^TITLE=Some Song^\r\n",
    b"ARTIST=A^TITLE=B^\r\nARTIST=C^TITLE=D^\n",
    b"\x00ARTIST=A\x00^TITLE=B^\r\n\r\n\n",
    b"TITLE=" + b"x" * 1100 + b"\r\nTITLE=After^\r\n",
    b"TITLE=" + b"x" * 1017 + b"\r\n",
    b"TITLE=Y\r\r\n",
]

# --- Settings ----------------------------------------------------------------------------------

DEFAULT_INI = (
    b"[Encoder%20Settings]\nAudio%20Port%20No=0\nEncoder=22\nStream%20Method=0\nURL=rtsp://\nPort=554\n"
    b"User=\nRTSP%20Type=0\nStream%20Name=Talvo Quorvalet-PC Encoder\nStream%20Description=Hi-Fi Internet Audio\n"
    b"Title=Hi-Fi Internet Stream\nGenre=Various\nMetersOnOff=1\nPass=@ByteArray()\nFilename=stream.sdp\n"
    b"Connect=0\nServe%20RTSP=0\nServe%20RTSP%20Port=8554\nServe%20RTSP%20Address=\nServe%20RTSP%20User=\n"
    b"Serve%20RTSP%20Pass=@ByteArray()\nRecord=0\nRecord%20Pattern=~/Music/{name}/%Y-%m-%d_%H-%M-%S.aac\n"
    b"Record%20Split=60\n\n"
    b"[Metadata%20Settings]\nMetadata%20Type=0\nEnabled=0\nFile%20Location=\nCom%20Port=1\nSerial%20Device=\n"
    b"OtsDJ%20Server=otsdj.invalid\nOtsDJ%20Server%20Port=80\nPoll%20Interval=15\n"
    b"Stream%20URL=http://example.org\nDirectory%20Listing=1\n")
SETTINGS_FILES = [
    DEFAULT_INI,
    b"[Encoder%20Settings]\nStream%20Method=7\nEncoder=26\nPort=99999999999\nMetersOnOff=on\nConnect=1.0\n"
    b"Serve%20RTSP%20Port=rtsp\nRecord%20Split=-1\n[Metadata%20Settings]\nPoll%20Interval=30s\nCom%20Port=\n"
    b"OtsDJ%20Server%20Port=8080x\nDirectory%20Listing=@ByteArray(0)\n",
    b"[Encoder%20Settings]\nTitle=Live, Loud, Late\nGenre=@Variant(\\0\\0\\0\\x7f)\n",
    b'[Encoder%20Settings]\nPass=@ByteArray(\\x8f\\x12\\0\\n=\\"\\xff)\nServe%20RTSP%20Pass="plain text"\n'
    b"Stream%20Name=\"quoted \\\"name\\\"\"\nUser=\\x43a\\xe9\n",
    b"[Encoder%20Settings]\nAudio%20Port%20No=5\nFuture%20Key=kept\n[General]\nx=1\n",
    b"; a comment\n[Encoder Settings]\nTitle = spaced  \nGenre=a\\\nb\n",
]


def settings_input(ini, key=None, devices=None):
    flags = (1 if key is not None else 0) | (2 if devices is not None else 0)
    key = key or b""
    return bytes([flags, devices or 0, len(key) >> 8, len(key) & 0xFF]) + key + ini


# --- Command line ------------------------------------------------------------------------------

COMMAND_LINES = [
    ["--device", "qvtest", "--preset=11", "--destination", "icecast", "--url", "http://h", "--port=8000",
     "--filename", "live.aac", "--user", "u", "--password-file", "/p", "--name", "N", "--description=D",
     "--title", "T", "--genre", "G", "--stream-url", "https://s/", "--public", "0", "--ttl", "7", "--meters",
     "--duration", "2.5", "--settings", "/tmp/x.conf", "--list-devices", "--list-presets", "--no-metadata",
     "--metadata-interval=30", "--serve-rtsp=8554", "--serve-address", "127.0.0.1", "--serve-user=player",
     "--serve-password-file", "/sp"],
    ["--metadata", "otsdj:host:8080", "--settings", "station"],
    ["--metadata=serial:3", "--settings=station.conf", "--record", "~/x/{name}.aac", "--record-split", "0"],
    ["--metadata", "serial:/dev/ttyUSB0", "--stats", "--verbose", "--show-destination"],
    ["--metadata", "file:/tmp/title.txt", "--destination", "none", "--serve-rtsp", "8554"],
    ["--metadata", "player", "--no-serve-rtsp", "--no-record", "--version", "-h"],
    ["--password", "x"], ["--serve-pass=x"], ["--preset"], ["--ttl", "0"], ["--duration", "inf"],
    ["--settings", ".."], ["--metadata", "--no-metadata"], ["--help=1"], ["--unknown"],
    ["--url", "h", "--add-output", "mobile", "--destination", "icecast", "--url=https://i", "--port", "8443",
     "--filename", "m.aac", "--preset", "3", "--no-titles", "--output", "mobile", "--add-output=backup",
     "--record", "--user", "u", "--sdp-file", "/s.sdp", "--output-password-file", "backup=/p"],
    ["--add-output", "m", "--device", "x"], ["--add-output", "m", "--record=x"], ["--add-output", "main"],
    ["--output-password-file", "main=/p"], ["--no-titles"],
    ["--no-loudness", "--silence-threshold", "-90", "--silence-time=3600", "--no-silence-alarm",
     "--no-clipping-alarm", "--on-silence", "/usr/local/bin/alarm 'dead air'", "--on-sound="],
    ["--true-peak", "--silence-threshold=-10", "--silence-time", "5", "--on-sound", "sh -c 'echo back | logger'"],
    ["--silence-threshold", "-91"], ["--silence-time", "4"], ["--true-peak", "--no-loudness"], ["--on-silence"],
    ["--metadata", "push", "--control", "[::1]:8080", "--control-token-file", "/run/credentials/x/control-token"],
    ["--control=127.0.0.1:9100", "--no-control"], ["--control", "::1:8080"], ["--control", "[::1]"],
    ["--control-token", "x"], ["--control-token-file="], ["--no-control", "--metadata=push:x"],
]


# --- Control port requests ---------------------------------------------------------------------

FORM = b"application/x-www-form-urlencoded"


def control_input(flags, line, body):
    return bytes([flags]) + line + b"\n" + body


CONTROL_REQUESTS = [
    control_input(0x00, FORM, b"title=Artist+-+Song"),
    control_input(0x00, FORM, b"station=x&title=Bj%C3%B6rk%0D%0AHyperballad&x=1"),
    control_input(0x00, FORM, b"t%69tle=100%25+%G1+50%"),
    control_input(0x00, FORM + b"; charset=UTF-8", b"title=&title=Two"),
    control_input(0x00, b"text/plain; charset=\"utf-8\"", b"Artist\r\n- Song\x1b[2J\x07"),
    control_input(0x00, b"text/plain; charset=iso-8859-1", b"Bj\xf6rk"),
    control_input(0x00, b"text/plain", b"a" * 198 + "\u00e9tail".encode()),
    control_input(0x87, b"Bearer s3cret-T0ken", b"s3cret-T0ken"),
    control_input(0x87, b"  bearer   s3cret-T0ken  ", b"s3cret-T0ken"),
    control_input(0x81, b"Basic czNjcmV0", b"s3cret"),
    control_input(0x06, b"http://127.0.0.1:8090", b""),
    control_input(0x04, b"[::1]:8090", b""),
    control_input(0x44, b"/status.json", b""),
    control_input(0x64, b"/title", b"title=x"),
]

# --- Writing -----------------------------------------------------------------------------------

def stream_input(flags, seed, data):
    return bytes([flags, seed >> 8, seed & 0xFF]) + data


def corpora():
    yield "rtsp_response", RESPONSES + CONVERSATIONS
    yield "rtsp_stream", ([stream_input(0, 1, r) for r in RESPONSES] + [stream_input(0, 7, c) for c in CONVERSATIONS]
                          + [stream_input(end, 3, OK + OK) for end in (1, 2, 3)]
                          + [stream_input(1, 5, b"RTSP/1.0 200 OK\r\nCSeq: 1\r\n")])
    yield "rtsp_push", [stream_input(flags, 11 + flags, c) for c in CONVERSATIONS for flags in (0, 3)]
    yield "login_reply", [bytes([server]) + r for r in LOGIN_REPLIES for server in (0, 1)]
    yield "listener_count", LISTENER_REPLIES + JSON_BODIES + SEVEN_HTML
    yield "title_parsers", OTSDJ_REPLIES + SERIAL_LINES
    yield "serial_lines", SERIAL_STREAMS + SERIAL_LINES
    yield "settings_store", ([settings_input(ini) for ini in SETTINGS_FILES]
                             + [settings_input(DEFAULT_INI, key=b"phrase\n", devices=3),
                                settings_input(SETTINGS_FILES[3], key=b"phrase\r\n"),
                                settings_input(SETTINGS_FILES[3], key=b"")])
    yield "control_request", CONTROL_REQUESTS
    yield "cli_options", [b"\0".join(arg.encode() for arg in line) for line in COMMAND_LINES] + [b""]


def main():
    for target, seeds in corpora():
        folder = os.path.join(HERE, "corpus", target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for seed in seeds:
            name = hashlib.sha1(seed).hexdigest()[:16]
            with open(os.path.join(folder, name), "wb") as f:
                f.write(seed)
        print(f"{target}: {len(os.listdir(folder))} seeds")


if __name__ == "__main__":
    main()
