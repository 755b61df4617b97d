#!/usr/bin/env bash
# Installs the build into temporary DESTDIRs, once with the prefix /usr/local and once with
# /usr (the two places systemd reads system units from that an install can pick), and checks
# the service unit template there: where systemd looks for it, naming the installed program
# with the password as a credential, its state folder and sandbox (with the exposure
# `systemd-analyze security` rates it at), and accepted by `systemd-analyze verify` for an
# instance (a parse of its keys where systemd-analyze is missing). The same check must refuse a broken
# copy of the unit, so a checker that lets everything through is caught too.
#   check_service.sh BUILD_DIR
set -u
BUILD=${1:?build directory}
UNIT=quorvalet-encoder@.service
INSTANCE=quorvalet-encoder@test.service
UNIT_DIR=lib/systemd/system
# Every wait bounded: the install copies files, the verify reads a few dozen units.
STEP_TIMEOUT=60s

TMP=$(mktemp -d "${TMPDIR:-/tmp}/qv-service-XXXXXX") || exit 1
trap 'rm -rf "$TMP"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

ANALYZE=$(command -v systemd-analyze || true)
METHOD="systemd-analyze verify"
# The host's targets (sysinit.target, multi-user.target, network-online.target, ...) that
# the unit's dependencies and the default ones pull in; a root without them fails to verify
# whatever the unit says.
HOST_UNITS=
for dir in /usr/lib/systemd/system /lib/systemd/system; do
  if compgen -G "$dir/*.target" >/dev/null; then HOST_UNITS=$dir; break; fi
done
if [ -n "$ANALYZE" ] && [ -z "$HOST_UNITS" ]; then
  echo "note: systemd-analyze found but no system targets to verify against; parsing instead"
  ANALYZE=
fi
[ -n "$ANALYZE" ] || METHOD="parse check (no systemd-analyze)"

# The keys the unit may use, by section: a parse check for machines without systemd-analyze.
declare -A KNOWN_KEYS=(
  [Unit]=" Description Documentation Wants Requires After Before BindsTo PartOf Conflicts
           StartLimitIntervalSec StartLimitBurst ConditionPathExists AssertPathExists "
  [Service]=" Type User Group SupplementaryGroups ExecStart ExecStartPre ExecStop ExecReload
              LoadCredential SetCredential Environment EnvironmentFile WorkingDirectory
              StateDirectory StateDirectoryMode ConfigurationDirectory ConfigurationDirectoryMode LimitNOFILE CapabilityBoundingSet SystemCallFilter
              Restart RestartSec RestartPreventExitStatus SuccessExitStatus TimeoutStopSec
              KillSignal KillMode StandardOutput StandardError SyslogIdentifier UMask
              NoNewPrivileges ProtectSystem ProtectHome ProtectKernelTunables ProtectKernelModules
              ProtectKernelLogs ProtectControlGroups ProtectClock ProtectHostname PrivateTmp
              PrivateDevices RestrictSUIDSGID RestrictNamespaces RestrictRealtime LockPersonality
              SystemCallArchitectures RestrictAddressFamilies MemoryDenyWriteExecute
              ReadWritePaths ReadOnlyPaths "
  [Install]=" WantedBy RequiredBy Alias DefaultInstance "
)

# Prints what is wrong with the unit file $1 (nothing when it parses), for the parse check.
parse_unit() {
  local file=$1 line n=0 section= key
  while IFS= read -r line || [ -n "$line" ]; do
    n=$((n + 1))
    case $line in
      '' | '#'* | ';'*) continue ;;
      '['*']')
        section=${line:1:${#line}-2}
        [ -n "${KNOWN_KEYS[$section]+set}" ] || echo "$file:$n: unknown section [$section]"
        continue ;;
    esac
    if [[ ! $line =~ ^([A-Za-z]+)=(.*)$ ]]; then
      echo "$file:$n: not KEY=VALUE: $line"
      continue
    fi
    key=${BASH_REMATCH[1]}
    if [ -z "$section" ]; then
      echo "$file:$n: $key outside a section"
    elif [[ ${KNOWN_KEYS[$section]-} != *[[:space:]]"$key"[[:space:]]* ]]; then
      echo "$file:$n: unknown key $key in [$section]"
    fi
  done <"$file"
  for key in Description ExecStart User Restart; do grep -q "^$key=" "$file" || echo "$file: no $key="; done
}

# The overall exposure systemd-analyze security gives the unit file $1 as an instance (a
# number, 0.0-10.0); nothing where this systemd cannot rate a file offline (before 252).
MAX_EXPOSURE=3.0
exposure_of() {
  [ -n "$ANALYZE" ] || return
  local copy=$TMP/security/$INSTANCE
  mkdir -p "$TMP/security" && cp "$1" "$copy"
  timeout "$STEP_TIMEOUT" "$ANALYZE" security --offline=yes "$copy" 2>/dev/null |
    sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\).*$/\1/p'
}

# Verifies the instance under the staged root $1 as systemd would load it there; prints what
# is wrong, nothing when it is fine. systemd-analyze only warns about unknown keys and
# unparsable values (status 0), so any line about the unit counts as a fault as well.
verify_instance() {
  local root=$1 prefix=$2 out status
  if [ -z "$ANALYZE" ]; then
    parse_unit "$root$prefix/$UNIT_DIR/$UNIT"
    return
  fi
  mkdir -p "$root/usr/lib/systemd/system"
  cp -Pn "$HOST_UNITS"/*.target "$root/usr/lib/systemd/system/" 2>/dev/null
  # The manual pages the unit names are the system's to find, not the staged root's: the
  # package test verifies them where they are installed.
  out=$(timeout "$STEP_TIMEOUT" "$ANALYZE" verify --man=no --root="$root" "$INSTANCE" 2>&1)
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "systemd-analyze verify exited with $status:"
    echo "$out"
  elif grep -q "quorvalet-encoder" <<<"$out"; then
    echo "$out"
  fi
}

check_prefix() {
  local prefix=$1
  local root=$TMP/root$(echo "$prefix" | tr / _)
  if ! DESTDIR=$root timeout "$STEP_TIMEOUT" cmake --install "$BUILD" --prefix "$prefix" >"$TMP/install.log" 2>&1; then
    cat "$TMP/install.log"
    fail "cmake --install --prefix $prefix"
    return
  fi
  local unit=$root$prefix/$UNIT_DIR/$UNIT
  if [ ! -f "$unit" ]; then
    fail "$prefix/$UNIT_DIR/$UNIT not installed"
    return
  fi
  pass "$prefix/$UNIT_DIR/$UNIT installed"

  # Written from its template with this install's prefix, nothing left to fill in.
  local left
  left=$(grep -n '@[A-Za-z_]*@' "$unit") && fail "$prefix: unfilled template fields: $left"
  local exec="ExecStart=$prefix/bin/quorvalet-encoder-cli --settings %i --password-file %d/password"
  if grep -qxF "$exec" "$unit"; then pass "$prefix: $exec"; else fail "$prefix: no line '$exec' in the unit"; fi
  [ -x "$root$prefix/bin/quorvalet-encoder-cli" ] || fail "$prefix: the program ExecStart names is not installed"
  # The password arrives as a credential, never on the command line.
  grep -qxF "LoadCredential=password:/etc/quorvalet-encoder/%i.password" "$unit" ||
    fail "$prefix: no LoadCredential of /etc/quorvalet-encoder/%i.password"
  grep -qE '^User=[^[:space:]]+$' "$unit" || fail "$prefix: no User="
  grep -qx 'Restart=on-failure' "$unit" || fail "$prefix: not Restart=on-failure"
  grep -qE '^RestartSec=[1-9]' "$unit" || fail "$prefix: no RestartSec="
  # The instance's state folder, where a multicast SDP file goes, and where the program starts.
  grep -qx 'StateDirectory=quorvalet-encoder/%i' "$unit" || fail "$prefix: no StateDirectory=quorvalet-encoder/%i"
  # The stations' settings folder, whose NAME.conf --settings NAME reads first.
  grep -qx 'ConfigurationDirectory=quorvalet-encoder' "$unit" || fail "$prefix: no ConfigurationDirectory=quorvalet-encoder"
  grep -qx 'WorkingDirectory=%S/quorvalet-encoder/%i' "$unit" ||
    fail "$prefix: not WorkingDirectory=%S/quorvalet-encoder/%i"
  # The sandbox: each of these exactly, and room for the RTSP server's players' descriptors
  # above systemd's usual soft limit of 1024.
  local line
  for line in UMask=0027 CapabilityBoundingSet= NoNewPrivileges=yes ProtectSystem=strict ProtectKernelTunables=yes \
              ProtectKernelModules=yes ProtectKernelLogs=yes ProtectControlGroups=yes ProtectClock=yes \
              ProtectHostname=yes RestrictSUIDSGID=yes RestrictNamespaces=yes RestrictRealtime=yes \
              LockPersonality=yes SystemCallArchitectures=native SystemCallFilter=@system-service \
              'ReadWritePaths=-/var/lib/quorvalet -/tmp' 'SupplementaryGroups=audio'; do
    grep -qxF "$line" "$unit" || fail "$prefix: no line '$line'"
  done
  local files
  files=$(sed -n 's/^LimitNOFILE=\([0-9]*\)$/\1/p' "$unit")
  [ -n "$files" ] && [ "$files" -gt 1024 ] || fail "$prefix: LimitNOFILE='$files' is not above 1024"
  # What the sandbox adds up to, where this systemd rates a unit file offline.
  local exposure
  exposure=$(exposure_of "$unit")
  if [ -n "$exposure" ]; then
    if awk -v e="$exposure" -v m="$MAX_EXPOSURE" 'BEGIN { exit !(e <= m) }'; then
      pass "$prefix: systemd-analyze security: exposure $exposure (at most $MAX_EXPOSURE)"
    else
      fail "$prefix: systemd-analyze security: exposure $exposure, above $MAX_EXPOSURE"
    fi
  fi
  local doc
  doc=$(sed -n 's/^Documentation=file://p' "$unit")
  [ -n "$doc" ] && [ -f "$root$doc" ] || fail "$prefix: Documentation=file:$doc is not an installed page"

  local problems
  problems=$(verify_instance "$root" "$prefix")
  if [ -z "$problems" ]; then
    pass "$prefix: $METHOD of $INSTANCE"
  else
    fail "$prefix: $INSTANCE: $problems"
  fi
}

check_prefix /usr/local
check_prefix /usr

# The same check on broken copies must complain: a misspelt key, and a program that is not
# where ExecStart says.
broken=$TMP/broken
if DESTDIR=$broken timeout "$STEP_TIMEOUT" cmake --install "$BUILD" --prefix /usr/local >"$TMP/install.log" 2>&1; then
  unit=$broken/usr/local/$UNIT_DIR/$UNIT
  cp "$unit" "$TMP/good.service"
  sed -i 's/^Restart=/Restartt=/' "$unit"
  if [ -n "$(verify_instance "$broken" /usr/local)" ]; then
    pass "a misspelt key is caught"
  else
    fail "a misspelt key passes the check"
  fi
  cp "$TMP/good.service" "$unit"
  if [ -n "$ANALYZE" ]; then
    sed -i 's|/bin/quorvalet-encoder-cli |/bin/quorvalet-encoder-missing |' "$unit"
    if [ -n "$(verify_instance "$broken" /usr/local)" ]; then
      pass "a missing program is caught"
    else
      fail "a missing program passes the check"
    fi
  fi
else
  cat "$TMP/install.log"
  fail "cmake --install for the broken copy"
fi

[ "$failures" -eq 0 ]
