#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR and checks that every installed piece is where
# the desktop and the dialog look for it, and that the installed headless front end runs.
#   check_install.sh BUILD_DIR SOURCE_DIR
set -u
BUILD=${1:?build directory}
SOURCE=${2:?source directory}
PREFIX=/usr/local

TMP=$(mktemp -d "${TMPDIR:-/tmp}/qv-install-XXXXXX") || exit 1
trap 'rm -rf "$TMP"' EXIT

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
# Nor GnuTLS, loaded with the first TLS connection, nor GIO, loaded when a keyring is used,
# nor the sound server's client library, loaded when a sound server is asked for.
linked=$(ldd "$cli" | grep -E 'libgst|libgnutls|libgio|libpulse')
if [ -n "$linked" ]; then
  fail "the headless front end links GStreamer, GnuTLS, GIO or the sound server's client: $linked"
else
  pass "the headless front end links neither GStreamer, GnuTLS, GIO nor the sound server's client"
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
