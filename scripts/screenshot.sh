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
#   SCREENSHOT_SCREEN size and depth of the virtual screen (default: 1024x768x24)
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
  *) echo "screenshot: no variant \"$VARIANT\" (outputs)" >&2; exit 1 ;;
esac
WAIT_SECONDS=${SCREENSHOT_WAIT:-10}
SCREEN=${SCREENSHOT_SCREEN:-1024x768x24}
TITLE=${SCREENSHOT_TITLE:-Talvo QUORVALET-PC Streaming Audio Encoder LE}

die() { echo "screenshot: $*" >&2; exit 1; }

[ -x "$GUI" ] || die "$GUI is missing: build it first (make build)"
for tool in Xvfb import pulseaudio pactl; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps.sh)"
done
# Absolute paths: the program runs inside the temporary folder.
GUI=$(realpath "$GUI")
mkdir -p "$(dirname "$OUT")" || die "cannot make the folder of $OUT"
OUT=$(realpath "$OUT")

TMP=$(mktemp -d "${TMPDIR:-/tmp}/qv-screenshot-XXXXXX") || die "cannot make a temporary folder"
PIDS=()

. "$(dirname "$0")/children.sh"
trap stop_children EXIT
trap 'exit 1' INT TERM

wait_for() {  # wait_for SECONDS COMMAND...: polls the command until it succeeds
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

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
    xwininfo -root -tree 2>/dev/null | grep -qF "\"$TITLE\""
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
if [ "$shown" = 1 ]; then
  sleep "${SCREENSHOT_SETTLE:-1}"  # let it paint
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
  window=$(xdotool search --name "^$TITLE\$" | head -n 1)
  [ -n "$window" ] && xdotool windowfocus --sync "$window"
  for key in $SCREENSHOT_KEYS; do
    xdotool key "$key" || die "xdotool could not type $key"
    sleep 0.5
  done
  sleep "${SCREENSHOT_AFTER_KEYS:-0.5}"
fi

import -display "$DISPLAY" -window root "$OUT" || die "import could not take the picture"
echo "$OUT"
