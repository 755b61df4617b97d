#!/usr/bin/env bash
# Installs everything the project, its tests and its real-peer tests need on Debian 12.
# Idempotent: a second run with everything present does nothing but check.
# It enables Debian's non-free component (for FDK AAC) by editing the machine's own
# Debian source entries; it never writes a mirror address.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libfdk-aac-dev
  libsoxr-dev  # the rate converter for outputs at another rate than the capture
  libebur128-dev  # the loudness meter: momentary, short-term and integrated LUFS, range, true peak
  libasound2-dev libpulse-dev
  nettle-dev
  libgnutls28-dev ca-certificates  # TLS to https:// Icecast2 servers, checked against the system's trust store
  nlohmann-json3-dev
  libmicrohttpd-dev  # the control port's HTTP server (metrics, status, the live page, pushed titles)
  qt6-base-dev qt6-base-dev-tools libgl-dev qt6-svg-dev
  qtkeychain-qt6-dev libsecret-1-0  # the password in the desktop's keyring (QtKeychain loads libsecret at run time)
  gnome-keyring dbus-daemon  # the tests' own keyring, on a private session bus
  libgtest-dev libgmock-dev
  prometheus  # promtool, which judges the control port's /metrics in the tests
  chromium chromium-driver python3-selenium  # a real browser, headless, that opens the control port's page in the tests
  clang libclang-rt-14-dev  # libFuzzer with ASan and UBSan (scripts/fuzz.sh)
  icecast2 ffmpeg pulseaudio pulseaudio-utils libasound2-plugins alsa-utils
  python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-good gstreamer1.0-plugins-base
  libgstrtspserver-1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
  iproute2 procps
  xvfb x11-utils imagemagick xdotool
  systemd  # systemd-analyze, which checks the installed service unit (absent in containers)
  debhelper lintian  # make deb: the packages built with debhelper and checked with lintian
  appstream  # appstreamcli, which validates the software centres' metainfo in the tests
  desktop-file-utils  # desktop-file-validate, which checks the installed desktop entry in the tests
  help2man man-db groff-base  # the manual pages: help2man makes two from --help; man and lexgrog check all three
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "install-deps: installing ${missing[*]}"

# Adds "non-free" to every Debian entry that lacks it. Only entries whose address
# points at a Debian archive are touched; other vendors' lists are left alone.
enable_non_free() {
  local f
  # deb822 form: a "Components:" line inside a stanza whose URIs mention debian.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    $SUDO awk '
      function flush() {
        if (n == 0) return
        for (i = 1; i <= n; i++) {
          line = buf[i]
          if (isdeb && line ~ /^Components:/ && line !~ /(^|[ \t])non-free([ \t]|$)/) line = line " non-free"
          print line
        }
        n = 0; isdeb = 0
      }
      /^[ \t]*$/ { flush(); print; next }
      { buf[++n] = $0; if ($0 ~ /^URIs:.*debian/) isdeb = 1 }
      END { flush() }
    ' "$f" > /tmp/qv-sources.$$ && $SUDO cp /tmp/qv-sources.$$ "$f" && rm -f /tmp/qv-sources.$$
  done
  # one-line form: "deb URL suite components..."
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    $SUDO sed -i -E '/^[[:space:]]*deb(-src)?[[:space:]].*debian/ { / non-free([[:space:]]|$)/! s/[[:space:]]*$/ non-free/ }' "$f"
  done
}

enable_non_free
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

# Of prometheus only promtool is wanted: the server it brings along, when this run installed it,
# is stopped and kept from starting at boot (it would listen on every address). A Prometheus the
# machine had before is left alone.
if printf '%s\n' "${missing[@]}" | grep -qx prometheus && [ -d /run/systemd/system ]; then
  $SUDO systemctl disable --now prometheus.service >/dev/null 2>&1 || true
fi
