#!/usr/bin/env bash
# Takes a picture of the dialog as a person sees it: the program runs on a virtual X server
# (Xvfb) with a private sound server that offers one null sink, so its device list is not
# empty, and with a temporary home, configuration and runtime folder, so no real settings are
# read or written. Once the window shows, the whole screen is saved as a PNG and everything
# this script started is ended again.
#
#   scripts/screenshot.sh [OUTPUT.png]      (default: BUILD_DIR/screenshot.png)
#
# Prepared pictures (SCREENSHOT_VARIANT), each with the settings and keys it needs:
#   outputs           Settings → Outputs over a station with two further outputs, an Icecast2
#                     stream for mobiles and an RTSP push to a partner
#                     (default: BUILD_DIR/outputs.png)
#   streaming         the window streaming a test tone to a private Icecast2 server on
#                     127.0.0.1, to two outputs: the main destination (live.aac, AAC 128 kbps)
#                     and "mobile" (mobile.aac, HE-AAC 24 kbps); the picture is taken once
#                     the server has both streams (default: BUILD_DIR/streaming.png)
#   streaming-outputs the same stream, with Settings → Outputs open over it, the outputs'
#                     states showing (default: BUILD_DIR/streaming-outputs.png)
#   stats-loudness    the same stream, with Settings → Statistics open beside it once the
#                     tone has played long enough for every loudness figure
#                     (default: BUILD_DIR/stats-loudness.png)
#   alarm             the same stream without the tone, the silence alarm set to 5 s: the
#                     window once the alarm stands, in status line 3 and the caption
#                     (default: BUILD_DIR/alarm.png)
#   alarms            Settings → Alarms over a first run (default: BUILD_DIR/alarms.png)
#   remote            Settings → Remote Control over a first run (default: BUILD_DIR/remote.png)
#
# Environment overrides:
#   BUILD_DIR         where the program was built (default: build)
#   GUI               the program to show (default: BUILD_DIR/quorvalet-encoder)
#   SCREENSHOT_ARGS   arguments passed to the program (split at spaces)
#   SCREENSHOT_KEYS   keys (xdotool names, split at spaces) typed into the window first
#   SCREENSHOT_SETTINGS a settings file the program starts with (default: none, a first run)
#   SCREENSHOT_SETTLE seconds to let the window run before the keys and the picture
#                     (default: 1; longer to show a stream that has started or retried)
#   SCREENSHOT_AFTER_KEYS seconds between the last key and the picture (default: 0.5)
#   SCREENSHOT_WAIT   seconds to wait at most for the window (default: 10)
#   SCREENSHOT_CONNECT_WAIT seconds to wait at most for the streams of the streaming
#                     variants to reach the server (default: 30)
#   SCREENSHOT_SCREEN size and depth of the virtual screen (default: 1024x768x24)
#   SCREENSHOT_CROP   1: the picture holds the program's windows alone, the bare screen around
#                     them made transparent and cut away (as software centres show a program;
#                     make appstream-screenshots); default 0: the whole screen
#   SCREENSHOT_TITLE  the window title waited for
#                     (default: Talvo QUORVALET-PC Streaming Audio Encoder LE)
set -u

BUILD_DIR=${BUILD_DIR:-build}
GUI=${GUI:-$BUILD_DIR/quorvalet-encoder}
VARIANT=${SCREENSHOT_VARIANT:-}
case $VARIANT in
  '') OUT=${1:-$BUILD_DIR/screenshot.png} ;;
  outputs)
    OUT=${1:-$BUILD_DIR/outputs.png}
    # Settings, then Outputs...
    SCREENSHOT_KEYS=${SCREENSHOT_KEYS:-alt+s o}
    ;;
  streaming) OUT=${1:-$BUILD_DIR/streaming.png} ;;
  streaming-outputs)
    OUT=${1:-$BUILD_DIR/streaming-outputs.png}
    SCREENSHOT_KEYS=${SCREENSHOT_KEYS:-alt+s o}
    ;;
  stats-loudness)
    OUT=${1:-$BUILD_DIR/stats-loudness.png}
    # Settings, then Statistics; the range needs 3 s of tone and more to say anything.
    SCREENSHOT_KEYS=${SCREENSHOT_KEYS:-alt+s t}
    SCREENSHOT_AFTER_KEYS=${SCREENSHOT_AFTER_KEYS:-6}
    ;;
  alarm)
    OUT=${1:-$BUILD_DIR/alarm.png}
    # 5 s of silence after the first 3 s short-term window, and the stream's start before it.
    SCREENSHOT_SETTLE=${SCREENSHOT_SETTLE:-10}
    ;;
  alarms)
    OUT=${1:-$BUILD_DIR/alarms.png}
    # Settings, then Alarms...
    SCREENSHOT_KEYS=${SCREENSHOT_KEYS:-alt+s a}
    ;;
  remote)
    OUT=${1:-$BUILD_DIR/remote.png}
    # Settings, then Remote Control...
    SCREENSHOT_KEYS=${SCREENSHOT_KEYS:-alt+s n}
    ;;
  *) echo "screenshot: no variant \"$VARIANT\" (outputs, streaming, streaming-outputs, stats-loudness, alarm, alarms, remote)" >&2; exit 1 ;;
esac
STREAMING=0
case $VARIANT in streaming* | stats-loudness | alarm) STREAMING=1 ;; esac
# The alarm variant streams dead air, which a short silence alarm soon reports.
TONE=$STREAMING
ALARM_SETTINGS=
if [ "$VARIANT" = alarm ]; then
  TONE=0
  ALARM_SETTINGS="Silence%20Time=5"
fi
STREAM_TITLE="Test tone"  # the now-playing title the streaming variants send
# Puts the passwords into a prepared settings file with the store's own cipher.
STORE_PASSWORDS=${STORE_PASSWORDS:-$BUILD_DIR/store_passwords}
WAIT_SECONDS=${SCREENSHOT_WAIT:-10}
SCREEN=${SCREENSHOT_SCREEN:-1024x768x24}
TITLE=${SCREENSHOT_TITLE:-Talvo QUORVALET-PC Streaming Audio Encoder LE}
# The captions the window is known by, as grep -F patterns: a stream that has sent its title
# shows "TITLE (PRODUCT)" instead, which is what the streaming variants' window soon has.
CAPTIONS=(-e "\"$TITLE\"")
[ "$STREAMING" = 1 ] && CAPTIONS+=(-e "\"$STREAM_TITLE (Talvo QUORVALET-PC Encoder LE)\"")

die() { echo "screenshot: $*" >&2; exit 1; }

[ -x "$GUI" ] || die "$GUI is missing: build it first (make build)"
for tool in Xvfb import pulseaudio pactl $([ "${SCREENSHOT_CROP:-0}" = 1 ] && echo convert); do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps.sh)"
done
if [ "$STREAMING" = 1 ]; then
  for tool in icecast2 python3; do
    command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps.sh)"
  done
  [ -x "$STORE_PASSWORDS" ] || die "$STORE_PASSWORDS is missing: build it first (make build)"
  STORE_PASSWORDS=$(realpath "$STORE_PASSWORDS")
fi
# Absolute paths: the program runs inside the temporary folder.
GUI=$(realpath "$GUI")
mkdir -p "$(dirname "$OUT")" || die "cannot make the folder of $OUT"
OUT=$(realpath "$OUT")

TMP=$(mktemp -d "${TMPDIR:-/tmp}/qv-screenshot-XXXXXX") || die "cannot make a temporary folder"
PIDS=()

. "$(dirname "$0")/children.sh"
. "$(dirname "$0")/icecast.sh"
trap stop_children EXIT
trap 'exit 1' INT TERM

wait_for() {  # wait_for SECONDS COMMAND...: polls the command until it succeeds
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# --- the streaming variants' private Icecast2 server ---------------------------------------
if [ "$STREAMING" = 1 ]; then
  PORT=$(free_port)
  [ -n "$PORT" ] || die "no free port for the Icecast2 server"
  SOURCE_PASSWORD=shot-$RANDOM$RANDOM
  icecast_config "$PORT" "$SOURCE_PASSWORD" 4 >"$TMP/icecast.xml" || die "cannot write the Icecast2 configuration"
  icecast2 -c "$TMP/icecast.xml" >"$TMP/icecast.out" 2>&1 </dev/null &
  PIDS+=($!)
  wait_for 10 icecast_up "$PORT" || die "icecast2 did not start: $(cat "$TMP/icecast.out")"
fi

# --- a private session: home, settings, runtime folder -----------------------------------
mkdir -p "$TMP/home" "$TMP/config" "$TMP/run" && chmod 0700 "$TMP/run"
if [ -n "${SCREENSHOT_SETTINGS:-}" ]; then
  mkdir -p "$TMP/config/Talvo" && cp "$SCREENSHOT_SETTINGS" "$TMP/config/Talvo/quorvalet-encoder.conf" ||
    die "cannot copy $SCREENSHOT_SETTINGS"
elif [ "$VARIANT" = outputs ]; then
  # The store's own spelling: spaces in group and key names as %20, presets by table index
  # (39 "aacPlus Stereo 64-kbps 48-kHz", 17 "aacPlus Mono 24-kbps 44.1-kHz", 32 "AAC Stereo 128-kbps 48-kHz").
  mkdir -p "$TMP/config/Talvo" && cat >"$TMP/config/Talvo/quorvalet-encoder.conf" <<'SETTINGS' || die "cannot write the settings"
[Encoder%20Settings]
Encoder=39
Stream%20Method=3
URL=http://radio.example.net
Port=8000
Filename=live.aac

[Output%202]
Output%20Name=mobile
Stream%20Method=3
URL=http://radio.example.net
Port=8000
Filename=mobile.aac
Preset=17

[Output%203]
Output%20Name=partner
Stream%20Method=0
URL=rtsp://partner.example.net
Port=554
User=station
Filename=feed.sdp
Preset=32
SETTINGS
elif [ "$STREAMING" = 1 ]; then
  # Output 1 in the main window's fields, AAC 128 kbps (32 "AAC Stereo 128-kbps 48-kHz"), and
  # "mobile" beside it (17 "aacPlus Mono 24-kbps 44.1-kHz"), both to the private server. Input 0
  # is the first of the sound server's sources, the null sink's monitor. Connect: the window
  # starts encoding as soon as it shows.
  CONF=$TMP/config/Talvo/quorvalet-encoder.conf
  mkdir -p "$TMP/config/Talvo" && cat >"$CONF" <<SETTINGS || die "cannot write the settings"
[Encoder%20Settings]
Encoder=32
Audio%20Port%20No=0
Stream%20Name=Studio One
Stream%20Description=Morning show, live from the studio
Genre=Talk
Title=$STREAM_TITLE
Stream%20Method=3
URL=http://127.0.0.1
Port=$PORT
Filename=live.aac
Connect=1
$ALARM_SETTINGS

[Output%202]
Output%20Name=mobile
Stream%20Method=3
URL=http://127.0.0.1
Port=$PORT
Filename=mobile.aac
Preset=17
SETTINGS
  # Not XDG_CONFIG_HOME yet: the helper is told the file itself.
  "$STORE_PASSWORDS" "$CONF" "Encoder Settings/Pass=$SOURCE_PASSWORD" "Output 2/Pass=$SOURCE_PASSWORD" ||
    die "cannot store the passwords in the settings"
fi
export HOME=$TMP/home XDG_CONFIG_HOME=$TMP/config XDG_RUNTIME_DIR=$TMP/run
unset WAYLAND_DISPLAY SESSION_MANAGER
export QT_QPA_PLATFORM=xcb

# A session bus of its own when one can be had; otherwise none, never the desktop's.
unset DBUS_SESSION_BUS_ADDRESS
if command -v dbus-daemon >/dev/null; then
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$TMP/bus" >"$TMP/dbus.log" 2>&1 &
  PIDS+=($!)
  wait_for 5 test -S "$TMP/bus" && export DBUS_SESSION_BUS_ADDRESS=unix:path=$TMP/bus
fi

# --- a private sound server with one null sink (its monitor is a capture source) ----------
export PULSE_SERVER=unix:$TMP/native
echo "autospawn = no" >"$TMP/client.conf"
export PULSE_CLIENTCONFIG=$TMP/client.conf
pulseaudio -n --daemonize=no --system=no --use-pid-file=no --exit-idle-time=-1 --disallow-exit=yes \
  --log-target=file:"$TMP/pulseaudio.log" \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$TMP/native" \
  -L "module-null-sink sink_name=nullsink rate=44100 channels=2 format=s16le sink_properties=device.description=Studio" \
  >"$TMP/pulseaudio.out" 2>&1 &
PIDS+=($!)
wait_for 10 pactl info || die "the private sound server did not start: $(cat "$TMP/pulseaudio.log" "$TMP/pulseaudio.out" 2>/dev/null)"
# A tone into the sink while streaming, so the meters show a level; without ffmpeg, silence.
if [ "$TONE" = 1 ] && command -v ffmpeg >/dev/null; then
  ffmpeg -nostdin -loglevel error -re -f lavfi -i "sine=frequency=440:sample_rate=44100" \
    -ac 2 -f pulse -device nullsink "test tone" >"$TMP/tone.log" 2>&1 &
  PIDS+=($!)
fi

# --- a virtual X server on a free display -----------------------------------------------
# -displayfd: the server picks a free display itself and writes its number once it is ready.
Xvfb -displayfd 3 -screen 0 "$SCREEN" -nolisten tcp 3>"$TMP/display" >"$TMP/xvfb.log" 2>&1 &
PIDS+=($!)
wait_for 10 test -s "$TMP/display" || die "Xvfb did not start: $(cat "$TMP/xvfb.log")"
DISPLAY=:$(tr -d '[:space:]' <"$TMP/display")
export DISPLAY

# --- the program --------------------------------------------------------------------------
# shellcheck disable=SC2086  # SCREENSHOT_ARGS is split at spaces on purpose
(cd "$TMP" && exec "$GUI" ${SCREENSHOT_ARGS:-}) >"$TMP/program.log" 2>&1 &
GUI_PID=$!
PIDS+=("$GUI_PID")

window_shows() {
  kill -0 "$GUI_PID" 2>/dev/null || return 2
  if command -v xwininfo >/dev/null; then
    xwininfo -root -tree 2>/dev/null | grep -qF "${CAPTIONS[@]}"
  else
    return 1
  fi
}
shown=0
for _ in $(seq $((WAIT_SECONDS * 10))); do
  window_shows
  case $? in
    0) shown=1; break ;;
    2) die "the program ended before its window showed: $(cat "$TMP/program.log")" ;;
  esac
  sleep 0.1
done
if [ "$STREAMING" = 1 ]; then
  # The window's status can't be read from here; the server's can: both streams arrived.
  wait_for "${SCREENSHOT_CONNECT_WAIT:-30}" icecast_has_sources "$PORT" /live.aac /mobile.aac ||
    die "the server did not get both streams within ${SCREENSHOT_CONNECT_WAIT:-30} s: $(cat "$TMP/program.log" "$TMP/icecast.out")"
fi
if [ "$shown" = 1 ]; then
  # Let it paint (a stream: its status lines and a few meter readings).
  sleep "${SCREENSHOT_SETTLE:-$([ "$STREAMING" = 1 ] && echo 2 || echo 1)}"
elif command -v xwininfo >/dev/null; then
  echo "screenshot: no window \"$TITLE\" within ${WAIT_SECONDS} s; taking the picture anyway" >&2
else
  echo "screenshot: xwininfo is not installed; taking the picture after ${WAIT_SECONDS} s" >&2
fi

# Keys typed into the window before the picture, to show a menu or a box (for example
# SCREENSHOT_KEYS="alt+s t" opens Settings → Statistics).
if [ -n "${SCREENSHOT_KEYS:-}" ]; then
  command -v xdotool >/dev/null || die "xdotool is not installed (scripts/install-deps.sh)"
  # No window manager gives it the focus: take it for the window, so the keys reach it.
  if command -v xwininfo >/dev/null; then
    window=$(xwininfo -root -tree 2>/dev/null | grep -F "${CAPTIONS[@]}" | awk '{ print $1; exit }')
  else
    window=$(xdotool search --name "^$TITLE\$" | head -n 1)
  fi
  [ -n "$window" ] && xdotool windowfocus --sync "$window"
  for key in $SCREENSHOT_KEYS; do
    xdotool key "$key" || die "xdotool could not type $key"
    sleep 0.5
  done
  sleep "${SCREENSHOT_AFTER_KEYS:-0.5}"
fi

import -display "$DISPLAY" -window root "$OUT" || die "import could not take the picture"
if [ "${SCREENSHOT_CROP:-0}" = 1 ]; then
  # Without a window manager the screen around the windows is the root's plain black. It is
  # filled from a border added around the picture, so the fill starts outside every window
  # wherever they sit and reaches only the black that touches the screen's edge, never the
  # black inside a window (the status box, the meters); then the clear margin is trimmed off.
  # A dialog that overlaps the main window leaves its corners clear rather than black.
  convert "$OUT" -bordercolor black -border 1 -alpha set -fill none -draw 'color 0,0 floodfill' \
    -shave 1x1 -trim +repage "$OUT" || die "convert could not crop the picture"
fi
echo "$OUT"
