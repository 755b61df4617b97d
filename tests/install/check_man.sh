#!/usr/bin/env bash
# Checks the built manual pages as man shows them, and where the install puts them:
#   - each renders (man, 80 columns, UTF-8) without a single warning from groff or man, and
#     no line of it (an example's, set as it is) runs past the 80 columns;
#   - each NAME line parses for whatis (lexgrog names the page and a description);
#   - help2man's paragraphs that docs/man/*.h2m indents with .RS are closed with .RE;
#   - `cmake --install` into a temporary DESTDIR puts the pages under share/man/man1 and man5;
#   - settings_page refuses descriptions that lack a key the store writes, or name one it does
#     not write, and leaves no page behind.
#   check_man.sh BUILD_DIR SOURCE_DIR SETTINGS_PAGE
set -u
BUILD=${1:?build directory}
SOURCE=${2:?source directory}
GENERATOR=${3:?settings_page program}
PREFIX=/usr/local

TMP=$(mktemp -d "${TMPDIR:-/tmp}/qv-man-XXXXXX") || exit 1
trap 'rm -rf "$TMP"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

# PAGE|SECTION FOLDER|NAME whatis gives it
PAGES="quorvalet-encoder-cli.1|man1|quorvalet-encoder-cli
quorvalet-encoder.conf.5|man5|quorvalet-encoder.conf"
if [ -x "$BUILD/quorvalet-encoder" ]; then
  PAGES="$PAGES
quorvalet-encoder.1|man1|quorvalet-encoder"
fi

while IFS='|' read -r page folder name; do
  built=$BUILD/man/$page
  if [ ! -s "$built" ]; then
    fail "$page was not built"
    continue
  fi
  if MANWIDTH=80 man --warnings -E UTF-8 -l "$built" >"$TMP/page.txt" 2>"$TMP/warnings" &&
    [ ! -s "$TMP/warnings" ] && [ -s "$TMP/page.txt" ]; then
    pass "$page renders without warnings"
  else
    fail "$page: man --warnings: $(cat "$TMP/warnings")"
  fi
  width=$(LC_ALL=C.UTF-8 wc -L <"$TMP/page.txt")
  [ "$width" -le 80 ] || fail "$page: a line $width columns wide: $(LC_ALL=C.UTF-8 awk 'length > 80' "$TMP/page.txt")"
  whatis=$(lexgrog "$built" 2>&1)
  case $whatis in
    *": \"$name - "?*) pass "$page: whatis ${whatis#*: }" ;;
    *) fail "$page: lexgrog: $whatis" ;;
  esac
  opened=$(grep -c '^\.RS' "$built")
  closed=$(grep -c '^\.RE' "$built")
  [ "$opened" -eq "$closed" ] || fail "$page: $opened .RS but $closed .RE"
done <<<"$PAGES"

# The installed layout.
if DESTDIR=$TMP/root cmake --install "$BUILD" --prefix "$PREFIX" >"$TMP/install.log" 2>&1; then
  while IFS='|' read -r page folder name; do
    installed=$TMP/root$PREFIX/share/man/$folder/$page
    if cmp -s "$BUILD/man/$page" "$installed"; then
      pass "share/man/$folder/$page installed"
    else
      fail "share/man/$folder/$page missing or not the built page"
    fi
  done <<<"$PAGES"
else
  cat "$TMP/install.log"
  fail "cmake --install"
fi

# settings_page against descriptions that fall behind the store or run ahead of it.
keys=$SOURCE/docs/man/settings-keys.txt
template=$SOURCE/docs/man/quorvalet-encoder.conf.5.in
# Without the first key of [Metadata Settings], and its text.
awk '/^\[Metadata Settings\]/ { group = 1 } group && /^[A-Z]/ && !dropped { dropped = 1; skip = 1; next }
     skip && /^ / { next } { skip = 0; print }' "$keys" >"$TMP/lacking.txt"
dropped=$(awk '/^\[Metadata Settings\]/ { group = 1; next } group && /^[A-Z]/ { sub(/ *=.*/, ""); print; exit }' "$keys")
# With a key the store does not have.
{ cat "$keys"; printf '\n[Metadata Settings Extra]\nNo Such Key = 0 or 1\n    Nothing.\n'; } >"$TMP/ahead.txt"
# DESCRIPTIONS|WHAT THE ERROR NAMES
while IFS='|' read -r descriptions named; do
  rm -f "$TMP/page.5"
  if "$GENERATOR" "$template" "$TMP/$descriptions" 0 "$TMP/page.5" 2>"$TMP/error"; then
    fail "settings_page took $descriptions"
  elif ! grep -qF "$named" "$TMP/error"; then
    fail "settings_page refused $descriptions without naming \"$named\": $(cat "$TMP/error")"
  elif [ -e "$TMP/page.5" ]; then
    fail "settings_page refused $descriptions but wrote a page"
  else
    pass "settings_page refuses $descriptions: $(tail -n 1 "$TMP/error" | sed 's/^ *//')"
  fi
done <<ROWS
lacking.txt|[Metadata Settings] $dropped
ahead.txt|[Metadata Settings Extra] No Such Key
ROWS

[ "$failures" -eq 0 ]
