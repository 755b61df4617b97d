#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR and checks that every installed piece is where
# the desktop and the dialog look for it, and that the installed headless front end runs.
#   check_install.sh BUILD_DIR SOURCE_DIR
set -u
BUILD=${1:?build directory}
SOURCE=${2:?source directory}
PREFIX=/usr/local

TMP=$(mktemp -d "${TMPDIR:-/tmp}/qv-install-XXXXXX") || exit 1
bus_pid=
trap '[ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null; rm -rf "$TMP"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

if ! DESTDIR=$TMP/root cmake --install "$BUILD" --prefix "$PREFIX" >"$TMP/install.log" 2>&1; then
  cat "$TMP/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi
ROOT=$TMP/root$PREFIX

# The programs.
cli=$ROOT/bin/quorvalet-encoder-cli
if [ -x "$cli" ]; then pass "bin/quorvalet-encoder-cli"; else fail "bin/quorvalet-encoder-cli missing"; fi
version=$("$cli" --version 2>&1)
case $version in
  "quorvalet-encoder-cli "[0-9]*) pass "installed front end runs: $version" ;;
  *) fail "installed front end does not run: $version" ;;
esac
if [ -x "$BUILD/quorvalet-encoder" ]; then
  if [ -x "$ROOT/bin/quorvalet-encoder" ]; then pass "bin/quorvalet-encoder"; else fail "bin/quorvalet-encoder missing"; fi
fi

# The RTSP server's module, where the installed programs look for it; the programs themselves
# do not map GStreamer until a server starts.
module=$ROOT/lib/quorvalet-encoder/quorvalet-rtsp-server.so
# The entry point the program looks the module up by, read where the program takes it from, so
# a new version of the interface needs no second edit here.
entry=$(sed -n 's/.*kRtspServerBackendSymbol = "\([^"]*\)".*/\1/p' "$SOURCE/src/serve/rtsp_server_backend.h")
[ -n "$entry" ] || fail "no kRtspServerBackendSymbol in src/serve/rtsp_server_backend.h"
if [ -n "$entry" ] && [ -f "$module" ] && nm -D --defined-only "$module" | grep -q " $entry\$"; then
  pass "lib/quorvalet-encoder/quorvalet-rtsp-server.so"
else
  fail "RTSP server module missing or without its entry point: $module"
fi
# The installed program finds it: two seconds of silence served on loopback (ALSA's null device).
port=$((20000 + $$ % 20000))
served=$(timeout 20 "$cli" --settings "$TMP/none.conf" --device alsa:null --destination none \
  --serve-rtsp "$port" --serve-address 127.0.0.1 --duration 2 2>&1)
case $served in
  *"Serving: rtsp://127.0.0.1:$port/live"*) pass "installed front end serves RTSP players through the module" ;;
  *) fail "installed front end cannot serve RTSP players: $served" ;;
esac
# Nor GnuTLS, loaded with the first TLS connection, nor QtKeychain and GIO, loaded (through the
# keyring's module) when a keyring is used, nor the sound server's client library, loaded when a
# sound server is asked for.
linked=$(ldd "$cli" | grep -E 'libgst|libgnutls|libqt6keychain|libgio|libpulse')
if [ -n "$linked" ]; then
  fail "the headless front end links GStreamer, GnuTLS, QtKeychain, GIO or the sound server's client: $linked"
else
  pass "the headless front end links neither GStreamer, GnuTLS, QtKeychain, GIO nor the sound server's client"
fi

# The keyring's module, where the installed programs look for it, with the entry point the
# program looks it up by (read from the program's own header, as for the RTSP server's).
keyring_module=$ROOT/lib/quorvalet-encoder/quorvalet-keyring.so
keyring_entry=$(sed -n 's/.*kKeyringBackendSymbol = "\([^"]*\)".*/\1/p' "$SOURCE/src/desktop/keyring_backend.h")
[ -n "$keyring_entry" ] || fail "no kKeyringBackendSymbol in src/desktop/keyring_backend.h"
if [ -n "$keyring_entry" ] && [ -f "$keyring_module" ] &&
  nm -D --defined-only "$keyring_module" | grep -q " $keyring_entry\$"; then
  pass "lib/quorvalet-encoder/quorvalet-keyring.so"
else
  fail "keyring module missing or without its entry point: $keyring_module"
fi
# The installed front end loads it from there when it asks a keyring for a password (no file,
# no variable): here on a private session bus with no keyring on it (a keyring's answers are
# left to the unit tests), streaming to a port where nothing listens. Without a session bus it
# never loads it. The dynamic linker's own record of the files it opened tells.
keyring_run() {  # LOG, then settings of the run's environment
  local log=$1
  shift
  env -u DBUS_SESSION_BUS_ADDRESS -u QUORVALET_PASSWORD XDG_RUNTIME_DIR="$TMP/run" LD_DEBUG=files \
    LD_DEBUG_OUTPUT="$log" "$@" "$cli" --settings "$TMP/none.conf" --device alsa:null --destination shoutcast \
    --url 127.0.0.1 --port "$((port + 10))" --duration 1 >/dev/null 2>&1
  cat "$log".* 2>/dev/null
}
mkdir -p "$TMP/run"
opened=$(keyring_run "$TMP/ld-no-bus")
if [ -z "$opened" ]; then
  fail "the dynamic linker recorded nothing for the installed front end (LD_DEBUG)"
elif grep -q 'quorvalet-keyring\|libqt6keychain' <<<"$opened"; then
  fail "without a session bus the installed front end loaded the keyring's module or QtKeychain"
else
  pass "without a session bus the keyring's module stays unloaded"
fi
if command -v dbus-daemon >/dev/null; then
  cat >"$TMP/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$TMP/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  { read -r bus_address && read -r bus_pid; } < <(dbus-daemon --config-file="$TMP/bus.conf" --fork \
    --print-address=1 --print-pid=1)
  opened=$(keyring_run "$TMP/ld-bus" DBUS_SESSION_BUS_ADDRESS="$bus_address")
  if grep -q "file=.*/lib/quorvalet-encoder/quorvalet-keyring.so" <<<"$opened" &&
    grep -q "file=libqt6keychain.so.1 .*needed by .*/lib/quorvalet-encoder/quorvalet-keyring.so" <<<"$opened"; then
    pass "the installed front end reaches QtKeychain through the installed keyring module"
  else
    fail "the installed front end did not load the installed keyring module: $(grep -E 'keyring|keychain' <<<"$opened")"
  fi
else
  echo "skip: no dbus-daemon, so the installed front end's keyring module is not loaded here"
fi
# Capturing from an ALSA device, it never loads the sound server's client itself. (Debian's own
# ALSA configuration loads it into every ALSA program through a hook when the server's ALSA
# plugin is installed, so the run reads a configuration of its own.) --duration ends the run.
printf 'pcm.null {\n  type null\n}\n' >"$TMP/alsa.conf"
ALSA_CONFIG_PATH=$TMP/alsa.conf "$cli" --settings "$TMP/none.conf" --device alsa:null \
  --destination none --serve-rtsp "$((port + 1))" --serve-address 127.0.0.1 --duration 3 >"$TMP/alsa-only.log" 2>&1 &
capturing=$!
sleep 1.5
if grep -q 'libpulse' "/proc/$capturing/maps" 2>/dev/null; then
  fail "capturing from ALSA loaded the sound server's client library"
elif [ -r "/proc/$capturing/maps" ] && grep -q 'Serving:' "$TMP/alsa-only.log"; then
  pass "capturing from ALSA maps no sound server client"
else
  fail "the ALSA-only run did not stream: $(cat "$TMP/alsa-only.log")"
fi
wait "$capturing"

# The desktop entry and its icon.
desktop=$ROOT/share/applications/quorvalet-encoder.desktop
if [ -f "$desktop" ]; then
  pass "share/applications/quorvalet-encoder.desktop"
  grep -qx 'Exec=quorvalet-encoder' "$desktop" || fail "desktop entry lacks Exec=quorvalet-encoder"
  grep -qx 'Icon=quorvalet-encoder' "$desktop" || fail "desktop entry lacks Icon=quorvalet-encoder"
  grep -qx 'Type=Application' "$desktop" || fail "desktop entry lacks Type=Application"
  if ! command -v desktop-file-validate >/dev/null; then
    fail "desktop-file-validate is not installed (scripts/install-deps.sh)"
  elif out=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$out" ]; then
    pass "desktop-file-validate"
  else
    fail "desktop-file-validate: $out"
  fi
else
  fail "share/applications/quorvalet-encoder.desktop missing"
fi
icon=$ROOT/share/icons/hicolor/scalable/apps/quorvalet-encoder.svg
if [ -f "$icon" ] && grep -q '<svg' "$icon" && grep -q 'viewBox="0 0 256 256"' "$icon"; then
  pass "share/icons/hicolor/scalable/apps/quorvalet-encoder.svg"
else
  fail "icon missing or not a square SVG: $icon"
fi

# The help pages: every file of docs/help, installed and copied beside the built programs.
help=$ROOT/share/quorvalet-encoder/help
[ -f "$help/index.html" ] || fail "share/quorvalet-encoder/help/index.html missing"
[ -f "$BUILD/help/index.html" ] || fail "$BUILD/help/index.html missing (the build's copy)"
while IFS= read -r -d '' page; do
  name=${page#"$SOURCE/docs/help/"}
  cmp -s "$page" "$help/$name" || fail "help/$name not installed as it is in docs/help"
  cmp -s "$page" "$BUILD/help/$name" || fail "help/$name differs in the build's copy"
done < <(find "$SOURCE/docs/help" -type f -print0)
# The dialog's second place to look, from the installed program's folder.
[ -f "$ROOT/bin/../share/quorvalet-encoder/help/index.html" ] || fail "help not at bin/../share/quorvalet-encoder/help"
[ "$failures" -eq 0 ] && pass "help pages installed and copied"

[ "$failures" -eq 0 ]
