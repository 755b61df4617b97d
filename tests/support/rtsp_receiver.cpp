#include "rtsp_receiver.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "loopback_peer.h"

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";
// Loading the GStreamer bindings once; a cold start of the interpreter takes a few seconds.
constexpr int kBindingsCheckMs = 20000;

// GStreamer's RTSP server in record mode over TCP: the depayloaded access units go to an ADTS
// file, unbuffered, so the file holds what arrived at any moment. It prints a line when the
// pipeline of a stream is taken down after its TEARDOWN: the file is complete then. With an
// arrivals file, every RTP packet is noted there as it comes off the connection, before the
// jitter buffer can hold it back: one line "MONOTONIC_NS SEQUENCE TIMESTAMP" each, the clock
// the tests' steady_clock reads. Arguments: port, output file, lifetime in seconds, arrivals
// file ("-" for none), then optionally user and password for Digest.
constexpr const char* kGstServerScript = R"(
import sys, time, gi
gi.require_version('Gst', '1.0'); gi.require_version('GstRtspServer', '1.0'); gi.require_version('GstRtsp', '1.0')
from gi.repository import Gst, GstRtspServer, GstRtsp, GLib
Gst.init(None)
port, out, lifetime, arrivals = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
arrivals = open(arrivals, 'a', buffering=1) if arrivals != '-' else None
server = GstRtspServer.RTSPServer()
server.set_address('127.0.0.1'); server.set_service(port)
factory = GstRtspServer.RTSPMediaFactory()
factory.set_transport_mode(GstRtspServer.RTSPTransportMode.RECORD)
factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
factory.set_launch('( rtpmp4gdepay name=depay0 ! aacparse ! audio/mpeg,stream-format=adts ! '
                   'filesink buffer-mode=2 location=%s )' % out)
if len(sys.argv) > 6:
    auth = GstRtspServer.RTSPAuth()
    auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
    token = GstRtspServer.RTSPToken()
    token.set_string('media.factory.role', 'user')
    auth.add_digest(sys.argv[5], sys.argv[6], token)
    permissions = GstRtspServer.RTSPPermissions()
    permissions.add_permission_for_role('user', 'media.factory.access', True)
    permissions.add_permission_for_role('user', 'media.factory.construct', True)
    factory.set_permissions(permissions)
    server.set_auth(auth)
def note_arrival(pad, info):
    header = info.get_buffer().extract_dup(0, 8)
    if len(header) == 8:
        arrivals.write('%d %d %d\n' % (time.monotonic_ns(), int.from_bytes(header[2:4], 'big'),
                                        int.from_bytes(header[4:8], 'big')))
    return Gst.PadProbeReturn.OK
def watch_arrivals(media):
    pipeline = media.get_element()
    while pipeline.get_parent() is not None:
        pipeline = pipeline.get_parent()
    elements = pipeline.iterate_elements()
    while True:
        result, element = elements.next()
        if result != Gst.IteratorResult.OK:
            break
        if element.get_factory() is not None and element.get_factory().get_name() == 'rtpbin':
            element.get_static_pad('recv_rtp_sink_0').add_probe(Gst.PadProbeType.BUFFER, note_arrival)
def configure(f, media):
    media.connect('unprepared', lambda m: print('stream done', flush=True))
    if arrivals is not None:
        media.connect('prepared', watch_arrivals)
factory.connect('media-configure', configure)
server.get_mount_points().add_factory('/live.sdp', factory)
server.attach(None)
print('listening', flush=True)
loop = GLib.MainLoop()
GLib.timeout_add_seconds(lifetime, loop.quit)
loop.run()
)";

}  // namespace

bool IsListeningOnLoopback(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    // The table's heading row goes through the same split, but its second word is a column title
    // and never equals the address.
    fields >> slot >> address >> remote >> state;
    if (address == local && state == "0A") return true;  // TCP_LISTEN
  }
  return false;
}

std::string RtspReceiver::Unavailable(Kind kind) {
  if (FindOnPath("ffmpeg").empty()) return "ffmpeg is not installed";
  if (kind == Kind::Ffmpeg) return {};
  if (::access(kPython, X_OK) != 0) return "no system Python for the GStreamer bindings";
  // Being static, the check runs once per process and its result is kept. An empty result differs
  // from 0, so it too counts as missing bindings.
  static const std::optional<int> bindings = RunToEnd(
      {kPython, "-c",
       "import gi; gi.require_version('GstRtspServer', '1.0'); from gi.repository import GstRtspServer"},
      "/dev/null", "/dev/null", kBindingsCheckMs);
  return bindings == 0 ? std::string() : "the GStreamer RTSP server bindings are missing";
}

std::string RtspReceiver::Url() const {
  return "rtsp://127.0.0.1:" + std::to_string(port_) + "/" + kPath;
}

std::string RtspReceiver::Log() const { return ReadTextFile(log_); }

bool RtspReceiver::Start(Kind kind, const fs::path& dir, const std::string& user, const std::string& password) {
  if (child_.running()) return false;
  port_ = FreeLoopbackPort();
  kind_ = kind;
  const std::string tag = kind == Kind::Ffmpeg ? "ffmpeg" : "gst";
  output_ = dir / (tag + "-received.aac");
  log_ = dir / (tag + "-receiver.log");
  arrivals_ = dir / (tag + "-arrivals.log");
  std::vector<std::string> argv;
  if (kind == Kind::Ffmpeg) {
    argv = {"ffmpeg", "-nostdin", "-loglevel", "warning", "-y", "-rtsp_flags", "listen", "-listen_timeout",
            std::to_string(kLifetimeSeconds), "-i", Url(), "-c", "copy", "-f", "adts", output_.string()};
  } else {
    const fs::path script = dir / "gst_rtsp_record_server.py";
    std::ofstream(script) << kGstServerScript;
    argv = {kPython, script.string(), std::to_string(port_), output_.string(), std::to_string(kLifetimeSeconds),
            noteArrivals_ ? arrivals_.string() : std::string("-")};
    if (!user.empty()) {
      argv.push_back(user);
      argv.push_back(password);
    }
  }
  if (port_ == 0) return false;

  if (!child_.Start(argv, log_)) return false;

  const auto deadline = Clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (Clock::now() < deadline) {
    if (IsListeningOnLoopback(port_)) return true;
    if (WaitExit(0)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void RtspReceiver::NoteRtpArrivals() { noteArrivals_ = true; }

std::vector<RtpArrival> RtspReceiver::RtpArrivals() const {
  std::vector<RtpArrival> arrivals;
  std::istringstream lines(ReadTextFile(arrivals_));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    long long ns = 0;
    unsigned long sequence = 0, timestamp = 0;
    // A line still being written has no end yet: it is read next time.
    if (lines.eof() || !(fields >> ns >> sequence >> timestamp)) break;
    arrivals.push_back({Clock::time_point(std::chrono::nanoseconds(ns)), static_cast<uint16_t>(sequence),
                        static_cast<uint32_t>(timestamp)});
  }
  return arrivals;
}

std::optional<int> RtspReceiver::WaitExit(int timeoutMs) { return child_.WaitExit(timeoutMs); }

bool RtspReceiver::WaitStreamDone(int timeoutMs) {
  // A timeout gives nullopt and a failed run a non-zero code; neither equals 0, so both return
  // false.
  if (kind_ == Kind::Ffmpeg) return WaitExit(timeoutMs) == 0;
  return WaitForText(log_, kStreamDoneLine, 1, timeoutMs, &child_);
}

void RtspReceiver::Stop() { child_.Terminate(); }

}  // namespace qv::test
