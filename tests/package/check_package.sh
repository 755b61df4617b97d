#!/usr/bin/env bash
# Installs the built packages on this machine with apt, exercises what they installed (the
# headless front end from /usr/bin streaming to a private Icecast2 server as the service's user
# with a station in /etc/quorvalet-encoder, the manual pages, the unit, the system user, the
# desktop entry and AppStream file), then purges them and checks that nothing they installed or
# made is left. It changes the machine, so it needs root and runs in CI, on a machine of its
# own; whatever happens, it purges what it installed.
#   check_package.sh DEB_DIR        (the folder make deb writes: BUILD_DIR/deb)
set -u
DEB_DIR=${1:?folder of the .deb files}
HERE=$(cd "$(dirname "$0")" && pwd)
SOURCE=$(cd "$HERE/../.." && pwd)
# shellcheck source=../../scripts/icecast.sh
. "$SOURCE/scripts/icecast.sh"

PACKAGES=(quorvalet-encoder-cli quorvalet-encoder)
STATION=pkgtest
ETC=/etc/quorvalet-encoder
HOME_DIR=/var/lib/quorvalet
STEP_TIMEOUT=120s

if [ "$(id -u)" -ne 0 ]; then
  echo "check_package.sh installs packages: run it as root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

TMP=$(mktemp -d "${TMPDIR:-/tmp}/qv-package-XXXXXX") || exit 1
chmod 0755 "$TMP"
PIDS=()
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
purge_ours() {
  local present=() p
  for p in "${PACKAGES[@]}"; do dpkg-query -W "$p" >/dev/null 2>&1 && present+=("$p"); done
  [ ${#present[@]} -eq 0 ] || timeout "$STEP_TIMEOUT" apt-get purge -y -qq "${present[@]}" >"$TMP/purge.log" 2>&1
}
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  purge_ours
  rm -rf "$TMP"
}
trap cleanup EXIT

debs=()
for p in "${PACKAGES[@]}"; do
  deb=$(ls "$DEB_DIR/${p}_"*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || { echo "FAIL: no ${p}_*.deb in $DEB_DIR (run make deb)"; exit 1; }
  debs+=("$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")")
done
version=$(sed -n 's/^project(quorvalet VERSION \([0-9.]*\).*/\1/p' "$SOURCE/CMakeLists.txt")

# A machine without them: an earlier run's packages, and the account a purge leaves, go first,
# so that what follows shows what this install made.
purge_ours
if getent passwd quorvalet >/dev/null; then
  userdel quorvalet 2>/dev/null
  rmdir "$HOME_DIR" 2>/dev/null
fi
getent group quorvalet >/dev/null && groupdel quorvalet 2>/dev/null

# The install, dependencies from Debian's archive.
if timeout 600 apt-get install -y -qq "${debs[@]}" >"$TMP/install.log" 2>&1; then
  pass "apt-get install ${debs[*]##*/}"
else
  cat "$TMP/install.log"
  fail "apt-get install"
  exit 1
fi
for p in "${PACKAGES[@]}"; do
  v=$(dpkg-query -W -f='${Version}' "$p")
  [ "$v" = "$version" ] || fail "$p is version $v, the project $version"
done
# What the packages own, and what their scripts made, for the purge's check at the end.
dpkg -L "${PACKAGES[@]}" | sort -u >"$TMP/owned"
printf '%s\n' "$ETC" "$HOME_DIR" >"$TMP/made"
ls /var/lib/dpkg/info/quorvalet-encoder* >>"$TMP/made"

# The programs, where the packages put them.
cli=$(command -v quorvalet-encoder-cli)
[ "$cli" = /usr/bin/quorvalet-encoder-cli ] || fail "quorvalet-encoder-cli is '$cli', not /usr/bin/quorvalet-encoder-cli"
out=$(quorvalet-encoder-cli --version 2>&1)
[ "$out" = "quorvalet-encoder-cli $version" ] || fail "quorvalet-encoder-cli --version: $out"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/quorvalet-encoder --version 2>&1)
[ "$out" = "quorvalet-encoder $version" ] || fail "quorvalet-encoder --version: $out"
pass "programs in /usr/bin, version $version"

# The headless package depends on what its program links, and on nothing of the desktop's.
depends=$(dpkg-query -W -f='${Depends}' quorvalet-encoder-cli)
heavy=$(tr ',' '\n' <<<"$depends" | grep -E 'libqt6(widgets|gui|svg|keychain)|libgst|libx11|libgl|libpulse|libgnutls|libmicrohttpd' | tr -d ' ')
[ -z "$heavy" ] || fail "quorvalet-encoder-cli depends on $heavy"
# Each library the program itself needs comes with a package in Depends.
package_of_soname() {
  local path
  path=$(ldconfig -p | awk -v s="$1" '$1 == s { print $NF; exit }')
  [ -n "$path" ] || return
  # dpkg knows a library under the path its package ships, which the /usr merge made one of
  # two names for the same file.
  local real candidate
  real=$(readlink -f "$path")
  for candidate in "$path" "$real" "${real#/usr}" "/usr$path"; do
    dpkg-query -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1 | grep . && return
  done
}
# The package names in a Depends-style field, one a line.
names_in() { tr ',|' '\n\n' <<<"$1" | sed 's/(.*//; s/[[:space:]]//g' | grep .; }
for soname in $(objdump -p /usr/bin/quorvalet-encoder-cli | awk '$1 == "NEEDED" { print $2 }'); do
  pkg=$(package_of_soname "$soname")
  names_in "$depends" | grep -qxF "$pkg" || fail "the program needs $soname ($pkg), not in Depends: $depends"
done
# Each library a program loads by name on first use comes with a package the headless one
# names (Depends, Recommends or Suggests), so apt can offer it, or with a package its
# dependencies depend on, so it is there anyway.
fields="$depends, $(dpkg-query -W -f='${Recommends}, ${Suggests}' quorvalet-encoder-cli)"
for dep in $(names_in "$depends"); do
  fields="$fields, $(dpkg-query -W -f='${Depends}' "$dep" 2>/dev/null)"
done
for soname in $(grep -rhoE '"lib[a-z0-9_+-]+(-[0-9.]+)?\.so\.[0-9]+"' "$SOURCE/src" | tr -d '"' | sort -u); do
  pkg=$(package_of_soname "$soname")
  if [ -z "$pkg" ]; then
    fail "no package on this machine has $soname, which a program loads"
  elif names_in "$fields" | grep -qxF "$pkg"; then
    pass "$soname, loaded on first use, comes with $pkg (named by quorvalet-encoder-cli)"
  else
    fail "$soname is loaded on first use, but its package $pkg is not in quorvalet-encoder-cli's fields"
  fi
done

# The system user, its home and the stations' folder, with their owners and modes.
entry=$(getent passwd quorvalet)
IFS=: read -r _ _ uid _ _ home shell <<<"$entry"
if [ -n "$entry" ] && [ "$uid" -lt 1000 ] && [ "$home" = "$HOME_DIR" ]; then
  pass "system user quorvalet (uid $uid, home $home, shell $shell)"
else
  fail "no system user quorvalet with home $HOME_DIR: '$entry'"
fi
case $shell in */nologin | */false) ;; *) fail "quorvalet may log in: shell $shell" ;; esac
for want in "$HOME_DIR quorvalet:quorvalet 750" "$ETC root:quorvalet 750"; do
  read -r dir owner mode <<<"$want"
  got=$(stat -c '%U:%G %a' "$dir" 2>/dev/null)
  [ "$got" = "$owner $mode" ] || fail "$dir is '$got', not '$owner $mode'"
done
pass "$HOME_DIR and $ETC with their owners and modes"

# Nothing started or enabled by the install.
enabled=$(find /etc/systemd/system -name 'quorvalet-encoder*' 2>/dev/null)
[ -z "$enabled" ] || fail "the install enabled units: $enabled"
running=$(pgrep -u quorvalet 2>/dev/null)
[ -z "$running" ] || fail "processes of quorvalet run after the install: $running"

# The unit template, as systemd loads an instance of it.
unit=/lib/systemd/system/quorvalet-encoder@.service
if [ -f "$unit" ] && grep -qxF "ExecStart=/usr/bin/quorvalet-encoder-cli --settings %i --password-file %d/password" "$unit"; then
  pass "$unit names /usr/bin/quorvalet-encoder-cli"
else
  fail "$unit missing or not naming /usr/bin/quorvalet-encoder-cli"
fi
if out=$(timeout "$STEP_TIMEOUT" systemd-analyze verify "quorvalet-encoder@$STATION.service" 2>&1) &&
   ! grep -q quorvalet-encoder <<<"$out"; then
  pass "systemd-analyze verify quorvalet-encoder@$STATION.service"
else
  fail "systemd-analyze verify quorvalet-encoder@$STATION.service: $out"
fi

# The manual pages, rendered by man from where the packages put them.
for page in "1 quorvalet-encoder-cli --settings" "1 quorvalet-encoder --version" "5 quorvalet-encoder.conf Stream Method"; do
  read -r section name word <<<"$page"
  out=$(MANWIDTH=80 timeout 60 man --warnings "$section" "$name" 2>"$TMP/man.err")
  if grep -q "^NAME" <<<"$out" && grep -qF -- "$word" <<<"$out" && [ ! -s "$TMP/man.err" ]; then
    pass "man $section $name renders ($(wc -l <<<"$out") lines)"
  else
    fail "man $section $name: $(head -c 300 "$TMP/man.err") $(head -n 5 <<<"$out")"
  fi
done

# man-db keeps what it formatted in its own cache; those copies are the test's doing, not the
# packages', and go now so the purge's check below sees only what the packages left.
rm -f /var/cache/man/cat[15]/quorvalet-encoder*

# The desktop entry and the AppStream metadata, as installed.
out=$(desktop-file-validate /usr/share/applications/quorvalet-encoder.desktop 2>&1)
[ -z "$out" ] && [ -f /usr/share/applications/quorvalet-encoder.desktop ] || fail "desktop-file-validate: $out"
metainfo=/usr/share/metainfo/$(basename "$(ls "$SOURCE"/data/*.metainfo.xml | head -n 1)")
if [ -f "$metainfo" ] && out=$(timeout 60 appstreamcli validate --no-net "$metainfo" 2>&1); then
  pass "desktop-file-validate and appstreamcli validate $metainfo"
else
  fail "appstreamcli validate ${metainfo:-(no metainfo installed)}: $out"
fi

# A station as the packaged unit runs it: its settings in /etc/quorvalet-encoder (root's, the
# service group's to read), its password as a credential (a copy only the service's user reads,
# where systemd would put it), run as the service's user from /usr/bin. A private Icecast2
# server on 127.0.0.1 takes the stream, and a listener checks what comes out.
port=$(free_port)
password=pkg-$RANDOM$RANDOM
icecast_config "$port" "$password" 2 >"$TMP/icecast.xml"
icecast2 -c "$TMP/icecast.xml" >"$TMP/icecast.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/status-json.xsl" && break
  sleep 0.2
done
install -m 0640 -o root -g quorvalet /dev/stdin "$ETC/$STATION.conf" <<EOF
[Encoder Settings]
Stream Method=3
URL=127.0.0.1
Port=$port
Filename=$STATION.aac
Stream Name=Package Test FM
Encoder=0
EOF
install -m 0600 -o root -g root /dev/stdin "$ETC/$STATION.password" <<<"$password"
# ALSA's null device from a configuration of its own: Debian's own would route the device
# through a sound server's plugin, whose client writes into the service user's home.
printf 'pcm.null {\n  type null\n}\n' >"$TMP/alsa.conf"
chmod 0644 "$TMP/alsa.conf"
credentials=$TMP/credentials
install -d -m 0500 -o quorvalet -g quorvalet "$credentials"
install -m 0400 -o quorvalet -g quorvalet "$ETC/$STATION.password" "$credentials/password"
(
  cd "$HOME_DIR" && exec runuser -u quorvalet -- env -i PATH=/usr/bin:/bin HOME="$HOME_DIR" \
    CONFIGURATION_DIRECTORY="$ETC" CREDENTIALS_DIRECTORY="$credentials" ALSA_CONFIG_PATH="$TMP/alsa.conf" \
    /usr/bin/quorvalet-encoder-cli --settings "$STATION" --password-file "$credentials/password" \
    --device alsa:null --duration 10
) >"$TMP/stream.log" 2>&1 &
streamer=$!
PIDS+=("$streamer")
for _ in $(seq 50); do
  grep -q "^Connected" "$TMP/stream.log" && break
  sleep 0.2
done
# The null device is not paced, so the stream runs faster than real time: a megabyte will do.
timeout 6 curl -s "http://127.0.0.1:$port/$STATION.aac" | head -c 1000000 >"$TMP/heard.aac"
wait "$streamer"
status=$?
heard=$(stat -c %s "$TMP/heard.aac" 2>/dev/null || echo 0)
codec=$(ffprobe -v error -show_entries stream=codec_name,sample_rate -of csv=p=0 "$TMP/heard.aac" 2>/dev/null)
if grep -qxF "Connected: 127.0.0.1:$port/$STATION.aac" "$TMP/stream.log" && [ "$heard" -gt 20000 ] &&
   [[ $codec == aac,* ]] && [ "$status" -eq 0 ]; then
  pass "the installed front end, as quorvalet with $ETC/$STATION.conf, streamed to Icecast2: a listener got $heard bytes of $codec"
else
  fail "streaming from the installed front end (status $status, heard $heard bytes, '$codec'): $(cat "$TMP/stream.log")"
fi

# The purge: every file the packages owned and every folder their scripts made is gone; a
# folder they shared with other packages stays only while another package owns it.
if timeout "$STEP_TIMEOUT" apt-get purge -y -qq "${PACKAGES[@]}" >"$TMP/purge.log" 2>&1; then
  pass "apt-get purge ${PACKAGES[*]}"
else
  cat "$TMP/purge.log"
  fail "apt-get purge"
fi
for p in "${PACKAGES[@]}"; do
  dpkg-query -W "$p" >/dev/null 2>&1 && fail "$p is still known to dpkg after the purge"
done
left=0
while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  # A folder that is not ours alone (/usr/bin, /usr/share/man/man1, ...) stays for the others.
  if [ -d "$path" ] && [[ $path != *quorvalet* ]]; then continue; fi
  fail "left after the purge: $path"
  left=$((left + 1))
done < <(cat "$TMP/owned" "$TMP/made")
found=$(find /etc /usr /lib /var /opt /srv -xdev -name '*quorvalet*' 2>/dev/null)
if [ -n "$found" ]; then
  fail "left after the purge: $found"
elif [ "$left" -eq 0 ]; then
  pass "nothing of ours left ($(wc -l <"$TMP/owned") paths the packages owned, $(wc -l <"$TMP/made") the scripts made)"
fi
getent passwd quorvalet >/dev/null && echo "note: the system user quorvalet stays after the purge, as system users do"

[ "$failures" -eq 0 ]
