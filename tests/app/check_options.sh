#!/usr/bin/env bash
# The desktop program's own options, answered before Qt starts: with no display at all they
# exit with status 0, print their first line, and leave stderr empty (where Qt would say it
# cannot open a display). Other arguments beside them change nothing.
#   check_options.sh PROGRAM VERSION
set -u
PROGRAM=${1:?program}
VERSION=${2:?version}

TMP=$(mktemp -d "${TMPDIR:-/tmp}/qv-app-options-XXXXXX") || exit 1
trap 'rm -rf "$TMP"' EXIT

failures=0
# ARGUMENTS|FIRST LINE OF STDOUT
while IFS='|' read -r arguments first; do
  read -ra words <<<"$arguments"
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$PROGRAM" "${words[@]}" >"$TMP/out" 2>"$TMP/err"
  status=$?
  line=$(head -n 1 "$TMP/out")
  if [ "$status" -ne 0 ] || [ "$line" != "$first" ] || [ -s "$TMP/err" ]; then
    echo "FAIL: $arguments: status $status, first line \"$line\" (want \"$first\"), stderr: $(cat "$TMP/err")"
    failures=$((failures + 1))
  else
    echo "ok:   $arguments"
  fi
done <<ROWS
--version|quorvalet-encoder $VERSION
--help|Usage: quorvalet-encoder [options]
-style Fusion --help|Usage: quorvalet-encoder [options]
--version --help|Usage: quorvalet-encoder [options]
ROWS

[ "$failures" -eq 0 ]
