#!/usr/bin/env bash
# Builds the Debian packages from this tree with debhelper (debian/), in a copy of the sources
# under BUILD_DIR/deb, so the tree itself gets no build folders; then runs lintian on them.
#   scripts/deb.sh            BUILD_DIR/deb/*.deb (default BUILD_DIR: build)
# The packages' version is the project's: debian/changelog's newest entry must name the version
# in CMakeLists.txt, so a version bump without a changelog entry stops here.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
OUT=$BUILD_DIR/deb

project_version=$(sed -n 's/^project(quorvalet VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
changelog_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [ -z "$project_version" ] || [ "$changelog_version" != "$project_version" ]; then
  echo "deb: debian/changelog's newest entry is $changelog_version, the project is $project_version:" >&2
  echo "deb: add a changelog entry for $project_version at its top (by hand, or dch -v $project_version)" >&2
  exit 1
fi

# The sources as git knows them (tracked, and new files not ignored), so a local build and CI's
# fresh clone package the same files; without git, the whole tree but the build folders.
src=$OUT/quorvalet-encoder-$project_version
rm -rf "$OUT"
mkdir -p "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
    [ -e "$f" ] && printf '%s\0' "$f"
  done | tar --null -T - -cf - | tar -xf - -C "$src"
else
  tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$src"
fi

(
  cd "$src"
  DEB_BUILD_OPTIONS="parallel=$JOBS ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -us -uc >../build.log 2>&1
) || { tail -n 60 "$OUT/build.log"; echo "deb: dpkg-buildpackage failed (log: $OUT/build.log)" >&2; exit 1; }

echo "deb: packages in $OUT:"
for deb in "$OUT"/*.deb; do
  printf '  %s  %s KiB installed, %s KiB file\n' "$(basename "$deb")" \
    "$(dpkg-deb -f "$deb" Installed-Size)" "$(( $(stat -c %s "$deb") / 1024 ))"
done
# lintian: errors fail the build; warnings and the rest are printed (see debian/README.lintian).
changes=$(ls "$OUT"/*.changes)
set +e
lintian --fail-on error --display-info --tag-display-limit 0 "$changes" | tee "$OUT/lintian.txt"
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 0 ] || { echo "deb: lintian found errors" >&2; exit 1; }
echo "deb: lintian: $(grep -c '^E:' "$OUT/lintian.txt" || true) errors, $(grep -c '^W:' "$OUT/lintian.txt" || true) warnings"
