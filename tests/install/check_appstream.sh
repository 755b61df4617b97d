#!/usr/bin/env bash
# Checks the software centres' metainfo of the desktop program: appstreamcli accepts it, its
# newest release is the version being built (a version bump without a release entry fails
# here), every screenshot it names is a picture in data/screenshots and every picture there is
# named, and once installed it sits beside the desktop entry it launches and the programs it
# provides.
#   check_appstream.sh BUILD_DIR SOURCE_DIR VERSION METAINFO
set -u
BUILD=${1:?build directory}
SOURCE=${2:?source directory}
VERSION=${3:?project version}
METAINFO=${4:?metainfo file}
# Where the web site serves data/screenshots.
SHOTS_URL=https://quorvalet.example.org/screenshots/
SHOTS_DIR=$SOURCE/data/screenshots

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

for tool in appstreamcli desktop-file-validate python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps.sh)"; exit 1; }
done

TMP=$(mktemp -d "${TMPDIR:-/tmp}/qv-appstream-XXXXXX") || exit 1
trap 'rm -rf "$TMP"' EXIT

# The validator never goes to the network here. Its exit status is 0 while only infos and
# pedantic hints are left and 3 with any warning or error, which is the line drawn here; the
# pedantic hints are printed for whoever reads the log.
if out=$(appstreamcli validate --no-net --pedantic "$METAINFO" 2>&1); then
  pass "appstreamcli validate: $out"
else
  fail "appstreamcli validate:"
  echo "$out"
fi

# The fields checked below, one "KEY<TAB>VALUE" line each. Releases are listed newest first.
if ! python3 - "$METAINFO" >"$TMP/fields" <<'PY'; then
import sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
def text(node):
    return (node.text or "").strip()
print("id\t" + text(root.find("id")))
print("name\t" + text(root.find("name")))
for node in root.findall("launchable[@type='desktop-id']"):
    print("launchable\t" + text(node))
for node in root.findall("provides/binary"):
    print("binary\t" + text(node))
release = root.find("releases/release")
print("release\t" + ("" if release is None else release.get("version", "")))
for node in root.findall("screenshots/screenshot/image"):
    print("image\t" + text(node))
PY
  fail "cannot read $METAINFO"
  exit 1
fi
field() { awk -F '\t' -v k="$1" '$1 == k { print $2 }' "$TMP/fields"; }
id=$(field id)

case $(basename "$METAINFO") in
  "$id.metainfo.xml") pass "the file is named by its id: $id.metainfo.xml" ;;
  *) fail "$(basename "$METAINFO") is not named $id.metainfo.xml" ;;
esac

release=$(field release)
if [ "$release" = "$VERSION" ]; then
  pass "newest release $release is the project's version"
else
  fail "newest release is \"$release\", the project's version is $VERSION: add a <release> for it"
fi

# Each picture named is one the web site has, a PNG; each picture kept is named.
images=$(field image)
[ -n "$images" ] || fail "no screenshots"
named=()
for url in $images; do
  file=${url#"$SHOTS_URL"}
  if [ "$file" = "$url" ] || [ -z "$file" ] || [[ $file == */* ]]; then
    fail "screenshot $url is not a file under $SHOTS_URL"
    continue
  fi
  named+=("$file")
  if [ "$(head -c 8 "$SHOTS_DIR/$file" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]; then
    pass "screenshot $file"
  else
    fail "screenshot $url: no PNG $SHOTS_DIR/$file"
  fi
done
for picture in "$SHOTS_DIR"/*; do
  [ -e "$picture" ] || continue
  printf '%s\n' "${named[@]}" | grep -qxF "$(basename "$picture")" ||
    fail "$picture is named by no screenshot of the metainfo"
done

# Installed as a package would be, under /usr.
if ! DESTDIR=$TMP/root cmake --install "$BUILD" --prefix /usr >"$TMP/install.log" 2>&1; then
  cat "$TMP/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi
ROOT=$TMP/root/usr
if cmp -s "$METAINFO" "$ROOT/share/metainfo/$id.metainfo.xml"; then
  pass "share/metainfo/$id.metainfo.xml"
else
  fail "share/metainfo/$id.metainfo.xml missing or not the source's"
fi
shots_installed=$(find "$TMP/root" -name screenshots)
[ -z "$shots_installed" ] || fail "screenshots installed: $shots_installed (the web site serves them)"

launchable=$(field launchable)
desktop=$ROOT/share/applications/$launchable
if [ -n "$launchable" ] && [ -f "$desktop" ]; then
  pass "launchable share/applications/$launchable"
  name=$(sed -n 's/^Name=//p' "$desktop")
  [ "$name" = "$(field name)" ] || fail "the metainfo's name \"$(field name)\" is not the desktop entry's \"$name\""
  if out=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$out" ]; then
    pass "desktop-file-validate"
  else
    fail "desktop-file-validate: $out"
  fi
else
  fail "launchable \"$launchable\" is not an installed desktop entry"
fi
for binary in $(field binary); do
  if [ -x "$ROOT/bin/$binary" ]; then pass "provides bin/$binary"; else fail "provides $binary, not installed"; fi
done

# The installed tree as a software centre's indexer reads it: the metainfo with its desktop
# entry.
if out=$(appstreamcli validate-tree --no-net --pedantic "$TMP/root" 2>&1); then
  pass "appstreamcli validate-tree: $out"
else
  fail "appstreamcli validate-tree:"
  echo "$out"
fi

[ "$failures" -eq 0 ]
