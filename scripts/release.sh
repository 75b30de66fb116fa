#!/usr/bin/env bash
# Builds the release files into dist/:
#   wiki_query-VERSION-linux-amd64   static x86-64 executable, stripped
#   wiki_query-VERSION-linux-arm64   static 64-bit ARM executable, stripped
#   wiki-query_VERSION_amd64.deb     the Debian package
#   SHA256SUMS
# from fresh release builds (build-release-amd64, build-release-arm64), after
# checking the package (lintian, its answers) and the arm64 executable (its
# answers under qemu-user).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release

amd64=build-release-amd64
arm64=build-release-arm64
rm -rf "$amd64" "$arm64"
cmake -S . -B "$amd64" -DCMAKE_BUILD_TYPE=Release -DWIKI_TESTS=OFF >/dev/null
scripts/check_arm64.sh "$arm64" "$amd64"
scripts/check_package.sh "$amd64"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$amd64/CMakeCache.txt")
rm -rf dist
mkdir dist
strip -o "dist/wiki_query-$version-linux-amd64" "$amd64/wiki_query"
aarch64-linux-gnu-strip -o "dist/wiki_query-$version-linux-arm64" "$arm64/wiki_query"
cp "$amd64/wiki-query_${version}_amd64.deb" dist/
(cd dist && sha256sum -- * >SHA256SUMS)

for arch in amd64 arm64; do
  description=$(file "dist/wiki_query-$version-linux-$arch")
  echo "$description"
  [[ "$description" == *"static-pie linked"* ]] || { echo "not a static PIE"; exit 1; }
done
# The stripped executables still answer as the checked ones did.
cmp <(scripts/demo_requests.sh --exact "dist/wiki_query-$version-linux-amd64") \
  <(scripts/demo_requests.sh --exact "$amd64/wiki_query")
cmp <(scripts/demo_requests.sh --exact "dist/wiki_query-$version-linux-arm64" qemu-aarch64-static) \
  <(scripts/demo_requests.sh --exact "$amd64/wiki_query")
echo "== dist/"
ls -l dist
cat dist/SHA256SUMS
