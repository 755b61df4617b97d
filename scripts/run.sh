#!/usr/bin/env bash
# What `make run` starts. On a desktop (DISPLAY or WAYLAND_DISPLAY set) the dialog; otherwise
# the headless front end: with a server stored in the settings or given in
# the arguments it streams there; with none (a first run) it streams for real anyway, to a
# private Icecast2 server on 127.0.0.1, and prints the address a player can open and the
# command that streams to a real server instead. Ctrl-C (or RUN_SECONDS) ends it, stops
# everything this script started, and the script exits 0. The private server's run keeps
# everything in a temporary folder of this user's alone, with an empty settings file of its
# own, and streams without title source, recording or RTSP server.
#
# Arguments are passed to the headless front end (make run RUN_ARGS="...").
# Environment overrides:
#   BUILD_DIR      where the programs were built (default: build)
#   RUN_MODE       "demo" streams to the private server even when one is stored
#   RUN_SECONDS    stop the private-server stream after this many seconds (default: Ctrl-C)
#   DEMO_PRESET    encoder preset index for it (default: 22, aacPlus stereo 32 kbps 44.1 kHz)
#   DEMO_PORT      its Icecast2 port (default: a free one)
#   DEMO_DEVICE    capture device to use (default: the machine's input if it delivers audio
#                  within 2 s, else a test tone; see --list-devices)
#   DEMO_TONE_HZ   frequency of the test tone (default: 440)
#   DEMO_TITLE     now-playing title shown by the server
set -u

BUILD_DIR=${BUILD_DIR:-build}
CLI=${CLI:-$BUILD_DIR/quorvalet-encoder-cli}
PRESET=${DEMO_PRESET:-22}
SECONDS_TO_RUN=${RUN_SECONDS:-${DEMO_SECONDS:-}}
TONE_HZ=${DEMO_TONE_HZ:-440}
TITLE=${DEMO_TITLE:-Demo tone}
MOUNT=live.aac

GUI=${GUI:-$BUILD_DIR/quorvalet-encoder}

die() { echo "run: $*" >&2; exit 1; }

[ -x "$CLI" ] || die "$CLI is missing: run 'make build' first"

# --- which program -----------------------------------------------------------------------
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$GUI" ] && [ "${RUN_MODE:-}" != demo ]; then
  exec "$GUI" "$@"
fi
if [ "${RUN_MODE:-}" != demo ]; then
  for arg in "$@"; do
    case $arg in --help | -h | --version | --list-devices | --list-presets | --show-destination) exec "$CLI" "$@" ;; esac
  done
  # A server stored or given: stream there, as the operator set it up.
  if "$CLI" --show-destination "$@" >/dev/null 2>&1; then
    exec "$CLI" "$@"
  fi
  echo "run: no server to stream to is stored or given; streaming to a private Icecast2 server on this machine."
fi

command -v icecast2 >/dev/null || die "icecast2 is not installed (scripts/install-deps.sh)"

# Ours alone: the settings file, the server's configuration and the sound server's socket live
# here, and another user who could write into it could plant a settings file of their own
# before the encoder reads it.
TMP=$(mktemp -d "${TMPDIR:-/tmp}/qv-run-XXXXXX") || die "cannot make a temporary folder"
chmod 0700 "$TMP"
PIDS=()

. "$(dirname "$0")/children.sh"
. "$(dirname "$0")/icecast.sh"
trap stop_children EXIT
trap 'exit 0' INT TERM

wait_for() {  # wait_for SECONDS COMMAND...: polls the command until it succeeds
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# --- sound input -------------------------------------------------------------------------
# Bytes a capture command delivers within 2 s (it is stopped then).
delivered() { timeout 2 "$@" 2>/dev/null | head -c 8192 | wc -c; }

DEVICE_ARGS=()
if [ -n "${DEMO_DEVICE:-}" ]; then
  DEVICE_ARGS=(--device "$DEMO_DEVICE")
  echo "run: capturing from $DEMO_DEVICE"
elif echo "autospawn = no" >"$TMP/probe-client.conf" &&
     PULSE_CLIENTCONFIG=$TMP/probe-client.conf timeout 3 pactl info >/dev/null 2>&1 &&
     SOURCE=$(PULSE_CLIENTCONFIG=$TMP/probe-client.conf timeout 3 pactl get-default-source 2>/dev/null) &&
     [ "$(PULSE_CLIENTCONFIG=$TMP/probe-client.conf delivered parec --raw -d "$SOURCE")" -ge 8192 ]; then
  echo "run: capturing from the sound server's default input ($SOURCE)"
  DEVICE_ARGS=(--device "pulse:$SOURCE")
elif [ "$(delivered arecord -q -D default -f S16_LE -r 44100 -c 2 -t raw)" -ge 8192 ]; then
  echo "run: capturing from ALSA's default input"
  DEVICE_ARGS=(--device alsa:default)
else
  command -v pulseaudio >/dev/null || die "pulseaudio is not installed"
  mkdir -p "$TMP/home" "$TMP/run"
  export HOME=$TMP/home XDG_RUNTIME_DIR=$TMP/run PULSE_SERVER=unix:$TMP/native
  pulseaudio -n --daemonize=no --system=no --use-pid-file=no --exit-idle-time=-1 --disallow-exit=yes \
    --log-target=file:"$TMP/pulseaudio.log" \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$TMP/native" \
    -L "module-null-sink sink_name=nullsink rate=44100 channels=2 format=s16le" \
    >"$TMP/pulseaudio.out" 2>&1 &
  PIDS+=($!)
  wait_for 10 pactl info || die "the private sound server did not start (see $TMP/pulseaudio.log)"
  # The tone plays into the null sink; its monitor source is what the encoder captures.
  ffmpeg -nostdin -loglevel error -re -f lavfi -i "sine=frequency=$TONE_HZ:sample_rate=44100" \
    -ac 2 -f pulse -device nullsink "test tone" >"$TMP/tone.log" 2>&1 &
  PIDS+=($!)
  DEVICE_ARGS=(--device pulse:nullsink.monitor)
  echo "run: no input delivers audio: streaming a $TONE_HZ Hz test tone"
fi

# --- Icecast2 ----------------------------------------------------------------------------
PORT=${DEMO_PORT:-$(free_port)}
[ -n "$PORT" ] || die "no free port"
SOURCE_PASSWORD=demo-$RANDOM$RANDOM
icecast_config "$PORT" "$SOURCE_PASSWORD" 2 >"$TMP/icecast.xml"
icecast2 -c "$TMP/icecast.xml" >"$TMP/icecast.out" 2>&1 </dev/null &
PIDS+=($!)
wait_for 10 icecast_up "$PORT" || die "icecast2 did not start (see $TMP/icecast.out)"

# --- the encoder -------------------------------------------------------------------------
# An empty settings file of our own (mktemp creates it new, mode 0600), so nothing stored
# anywhere, and nothing somebody else wrote, decides what the demo does.
SETTINGS=$(mktemp --suffix=.conf "$TMP/settings-XXXXXX") || die "cannot make the settings file"
# No title source, recording or RTSP server of any settings: the demo only streams. An option
# given in the arguments still switches its own on.
OFF=(--no-metadata --no-record --no-serve-rtsp)
for arg in "$@"; do
  case $arg in
    --metadata | --metadata=*) OFF=("${OFF[@]/--no-metadata/}") ;;
    --record | --record=*) OFF=("${OFF[@]/--no-record/}") ;;
    --serve-rtsp | --serve-rtsp=*) OFF=("${OFF[@]/--no-serve-rtsp/}") ;;
  esac
done
ARGS=(--settings "$SETTINGS" "${DEVICE_ARGS[@]}" --preset "$PRESET" --destination icecast
      --url 127.0.0.1 --port "$PORT" --filename "$MOUNT" --name "QUORVALET test stream"
      --description "Headless encoder on a private server" --genre Test --title "$TITLE")
for off in "${OFF[@]}"; do [ -n "$off" ] && ARGS+=("$off"); done
[ -n "$SECONDS_TO_RUN" ] && ARGS+=(--duration "$SECONDS_TO_RUN")
QUORVALET_PASSWORD=$SOURCE_PASSWORD "$CLI" "${ARGS[@]}" "$@" &
CLI_PID=$!
PIDS+=($CLI_PID)

echo
echo "run: listen to   http://127.0.0.1:$PORT/$MOUNT"
echo "run: status page http://127.0.0.1:$PORT/status-json.xsl"
echo "run: to stream to your own server instead:"
echo "       QUORVALET_PASSWORD=... make run RUN_ARGS=\"--destination icecast --url HOST --port 8000 --filename live.aac\""
if [ -n "$SECONDS_TO_RUN" ]; then
  echo "run: stops after $SECONDS_TO_RUN s (or Ctrl-C)"
else
  echo "run: Ctrl-C stops it"
fi
echo

wait "$CLI_PID"
rc=$?
PIDS=("${PIDS[@]:0:${#PIDS[@]}-1}")  # the encoder has ended and been reaped
exit "$rc"
