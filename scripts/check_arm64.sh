#!/usr/bin/env bash
# Cross-builds the static 64-bit ARM executable and checks it under qemu-user:
# its answers to the demo requests (and the digests of awkward texts) must
# match, byte for byte, those of the x86-64 build.
#
# usage: scripts/check_arm64.sh [ARM64_BUILD_DIR [AMD64_BUILD_DIR]]
#   (defaults: build-arm64 and build; both are configured when new)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh arm64
arm64_build=${1:-build-arm64}
amd64_build=${2:-build}

configure_and_build() {
  local dir=$1
  shift
  [ -f "$dir/CMakeCache.txt" ] || cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  # The linker's notes on static glibc are known; only failures matter here.
  cmake --build "$dir" --target wiki_query -j2 >"$dir/wiki_query-build.log" 2>&1 ||
    { tail -n 40 "$dir/wiki_query-build.log"; exit 1; }
}
echo "== cross-building $arm64_build/wiki_query"
configure_and_build "$arm64_build" -DWIKI_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake"
configure_and_build "$amd64_build"

description=$(file -b "$arm64_build/wiki_query")
echo "$description"
case "$description" in
  *"ARM aarch64"*"static-pie linked"*) ;;
  *) echo "$arm64_build/wiki_query is not a static PIE for aarch64"; exit 1 ;;
esac

qemu=qemu-aarch64-static
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
scripts/demo_requests.sh --exact "$amd64_build/wiki_query" >"$scratch/amd64.txt"
scripts/demo_requests.sh --exact "$arm64_build/wiki_query" "$qemu" >"$scratch/arm64.txt"
diff -u "$scratch/amd64.txt" "$scratch/arm64.txt"
diff -u <("$amd64_build/wiki_query" --version) <("$qemu" "$arm64_build/wiki_query" --version)
echo "the arm64 executable answers $(grep -c '^\$ ' "$scratch/arm64.txt") requests as the amd64 one does"
