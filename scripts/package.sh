#!/usr/bin/env bash
# Builds the Debian package wiki-query_VERSION_ARCH.deb from a configured
# build directory (default: build) and prints its path.
#
# usage: scripts/package.sh [BUILD_DIR]
set -euo pipefail
build="$(realpath "${1:-build}")"
if [ ! -f "$build/CPackConfig.cmake" ]; then
  echo "$build is not a configured build directory (run cmake -S . -B $build first)" >&2
  exit 2
fi
cmake --build "$build" --target wiki_query -j2 >/dev/null
# cpack's own staging stays inside the build directory; its log goes there too.
(cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$build/cpack.log"
