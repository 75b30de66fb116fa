#!/usr/bin/env bash
# Builds the release files into dist/:
#   wiki_query-VERSION-linux-amd64             static x86-64 executable, stripped
#   wiki_query-VERSION-linux-arm64             static 64-bit ARM executable, stripped
#   wiki_query-VERSION-linux-ARCH.spdx.json    what each executable carries (SPDX 2.3)
#   wiki-query_VERSION_amd64.deb               the Debian package
#   SHA256SUMS
# from fresh release builds (build-release-amd64, build-release-arm64), after
# checking the package (lintian, its answers) and the arm64 executable (its
# answers under qemu-user).
#
# The same commit gives the same bytes, wherever and whenever it is built:
# dates come from SOURCE_DATE_EPOCH (default: the commit's time, which
# scripts/source_date.sh finds with or without Git), paths
# are renamed at compile time (cmake/reproducible.cmake).
# scripts/check_reproducible.sh builds twice and compares.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release

SOURCE_DATE_EPOCH=$(scripts/source_date.sh)
export SOURCE_DATE_EPOCH

amd64=build-release-amd64
arm64=build-release-arm64
rm -rf "$amd64" "$arm64"
cmake -S . -B "$amd64" -DCMAKE_BUILD_TYPE=Release -DWIKI_TESTS=OFF >/dev/null
scripts/check_arm64.sh "$arm64" "$amd64"
scripts/check_package.sh "$amd64"
scripts/check_hardening.sh "$amd64"
# The code order is renewed for a release (scripts/startup_order.sh, then a
# commit): how much of it the link no longer has.
python3 -B scripts/startup_order.py report cmake/startup_order.ld "$amd64/wiki_query.map" | tail -1

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$amd64/CMakeCache.txt")
rm -rf dist
mkdir dist
strip -o "dist/wiki_query-$version-linux-amd64" "$amd64/wiki_query"
aarch64-linux-gnu-strip -o "dist/wiki_query-$version-linux-arm64" "$arm64/wiki_query"
cp "$amd64/wiki-query_${version}_amd64.deb" dist/
chmod 0755 dist/wiki_query-*
chmod 0644 dist/*.deb

for arch in amd64 arm64; do
  executable="dist/wiki_query-$version-linux-$arch"
  description=$(file "$executable")
  echo "$description"
  [[ "$description" == *"static-pie linked"* ]] || { echo "not a static PIE"; exit 1; }
  # Neither folder of this build may show in what is shipped.
  if grep -aqF -e "$PWD" -e "$(pwd -P)" "$executable"; then
    echo "$executable names a build folder"
    exit 1
  fi
  build=$amd64 emulator=""
  [ "$arch" = arm64 ] && build=$arm64 emulator=qemu-aarch64-static
  WIKI_EMULATOR=$emulator scripts/sbom.py "$executable" "$build/wiki_query.map" . "$build" \
    "$executable.spdx.json"
  WIKI_EMULATOR=$emulator scripts/check_sbom.py "$executable" "$executable.spdx.json"
done
chmod 0644 dist/*.spdx.json
(cd dist && LC_ALL=C sha256sum -- * >SHA256SUMS)

# The stripped executables still answer as the checked ones did.
cmp <(scripts/demo_requests.sh --exact "dist/wiki_query-$version-linux-amd64") \
  <(scripts/demo_requests.sh --exact "$amd64/wiki_query")
cmp <(scripts/demo_requests.sh --exact "dist/wiki_query-$version-linux-arm64" qemu-aarch64-static) \
  <(scripts/demo_requests.sh --exact "$amd64/wiki_query")
echo "== dist/"
ls -l dist
cat dist/SHA256SUMS
