#!/usr/bin/env bash
# Live demo on this machine alone: a tone (or the real sound server's default input) is
# captured, AAC-encoded by the headless front end and streamed to a private Icecast2 server
# on 127.0.0.1. Listen to the printed URL while it runs; Ctrl-C (or DEMO_SECONDS) ends it and
# everything this script started is stopped.
#
# Environment overrides:
#   BUILD_DIR      where quorvalet-encoder-cli was built (default: build)
#   DEMO_PRESET    encoder preset index (default: 22, aacPlus stereo 32 kbps 44.1 kHz)
#   DEMO_SECONDS   stop after this many seconds (default: run until Ctrl-C)
#   DEMO_PORT      Icecast2 port (default: a free one)
#   DEMO_DEVICE    capture device to use instead of the tone (see --list-devices)
#   DEMO_TONE_HZ   frequency of the demo tone (default: 440)
#   DEMO_TITLE     now-playing title shown by the server
set -u

BUILD_DIR=${BUILD_DIR:-build}
CLI=${CLI:-$BUILD_DIR/quorvalet-encoder-cli}
PRESET=${DEMO_PRESET:-22}
SECONDS_TO_RUN=${DEMO_SECONDS:-}
TONE_HZ=${DEMO_TONE_HZ:-440}
TITLE=${DEMO_TITLE:-Demo tone}
MOUNT=live.aac

die() { echo "demo: $*" >&2; exit 1; }

[ -x "$CLI" ] || die "$CLI is missing: run 'make build' first"
command -v icecast2 >/dev/null || die "icecast2 is not installed (scripts/install-deps.sh)"

TMP=$(mktemp -d /tmp/qv-demo-XXXXXX) || die "cannot make a temporary folder"
chmod 0777 "$TMP"  # icecast2 started as root drops to nobody and writes its logs here
PIDS=()

cleanup() {
  trap - EXIT INT TERM
  # Newest first: the encoder, then what fed it and what it fed.
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    kill -TERM "${PIDS[i]}" 2>/dev/null
  done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

free_port() {
  # Two free ports in a row: Icecast2 takes SHOUTcast sources on port + 1.
  python3 - <<'PY'
import socket
for _ in range(100):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close()
    if p >= 65535: continue
    try:
        t = socket.socket(); t.bind(("127.0.0.1", p + 1)); t.close()
        print(p); break
    except OSError:
        pass
PY
}

wait_for() {  # wait_for SECONDS COMMAND...: polls the command until it succeeds
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# --- sound input -------------------------------------------------------------------------
DEVICE_ARGS=()
if [ -n "${DEMO_DEVICE:-}" ]; then
  DEVICE_ARGS=(--device "$DEMO_DEVICE")
  echo "demo: capturing from $DEMO_DEVICE"
elif echo "autospawn = no" >"$TMP/probe-client.conf" &&
     PULSE_CLIENTCONFIG=$TMP/probe-client.conf timeout 3 pactl info >/dev/null 2>&1; then
  echo "demo: a sound server is running: capturing from its default input"
  DEVICE_ARGS=(--device "pulse:$(timeout 3 pactl get-default-source)")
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
    -ac 2 -f pulse -device nullsink "demo tone" >"$TMP/tone.log" 2>&1 &
  PIDS+=($!)
  DEVICE_ARGS=(--device pulse:nullsink.monitor)
  echo "demo: private sound server playing a $TONE_HZ Hz tone"
fi

# --- Icecast2 ----------------------------------------------------------------------------
PORT=${DEMO_PORT:-$(free_port)}
[ -n "$PORT" ] || die "no free port"
SOURCE_PASSWORD=demo-$RANDOM$RANDOM
{
  echo "<icecast>"
  echo "  <limits><sources>2</sources><clients>20</clients></limits>"
  echo "  <authentication><source-password>$SOURCE_PASSWORD</source-password>"
  echo "    <admin-user>admin</admin-user><admin-password>admin-$RANDOM$RANDOM</admin-password></authentication>"
  echo "  <hostname>127.0.0.1</hostname>"
  echo "  <listen-socket><port>$PORT</port><bind-address>127.0.0.1</bind-address></listen-socket>"
  echo "  <paths><basedir>/usr/share/icecast2</basedir><logdir>$TMP</logdir>"
  echo "    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>"
  echo "  <logging><errorlog>error.log</errorlog><accesslog>access.log</accesslog><loglevel>3</loglevel></logging>"
  echo -n "  <security><chroot>0</chroot>"
  [ "$(id -u)" = 0 ] && echo -n "<changeowner><user>nobody</user><group>nogroup</group></changeowner>"
  echo "</security>"
  echo "</icecast>"
} >"$TMP/icecast.xml"
icecast2 -c "$TMP/icecast.xml" >"$TMP/icecast.out" 2>&1 </dev/null &
PIDS+=($!)
status_up() (
  exec 3<>"/dev/tcp/127.0.0.1/$PORT" || exit 1
  printf 'GET /status-json.xsl HTTP/1.0\r\n\r\n' >&3
  timeout 2 cat <&3 | grep -q icestats
)
wait_for 10 status_up || die "icecast2 did not start (see $TMP/icecast.out)"

# --- the encoder -------------------------------------------------------------------------
ARGS=(--settings "$TMP/none.conf" "${DEVICE_ARGS[@]}" --preset "$PRESET" --destination icecast
      --url 127.0.0.1 --port "$PORT" --filename "$MOUNT" --name "QUORVALET demo"
      --description "Headless encoder demo" --genre Demo --title "$TITLE")
[ -n "$SECONDS_TO_RUN" ] && ARGS+=(--duration "$SECONDS_TO_RUN")
QUORVALET_PASSWORD=$SOURCE_PASSWORD "$CLI" "${ARGS[@]}" &
CLI_PID=$!
PIDS+=($CLI_PID)

echo
echo "demo: listen to   http://127.0.0.1:$PORT/$MOUNT"
echo "demo: status page http://127.0.0.1:$PORT/status-json.xsl"
if [ -n "$SECONDS_TO_RUN" ]; then
  echo "demo: stops after $SECONDS_TO_RUN s (or Ctrl-C)"
else
  echo "demo: Ctrl-C stops it"
fi
echo

wait "$CLI_PID"
rc=$?
PIDS=("${PIDS[@]:0:${#PIDS[@]}-1}")  # the encoder has ended and been reaped
exit "$rc"
