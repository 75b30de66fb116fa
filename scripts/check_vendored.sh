#!/usr/bin/env bash
# Checks that each vendored tree under third_party/ holds its upstream
# release's files unchanged: every file is listed in the tree's
# UPSTREAM.sha256 with the release's checksum, and nothing else is there but
# the project's own files (README.vendored, VENDORED, UPSTREAM.sha256 and the
# numbered patches/NNNN-name.patch). Local changes live only in the patches,
# which the build applies to a copy (cmake/vendored_source.cmake); the tree's
# README.vendored lists each patch there is ("- NNNN-name.patch: what it
# does") and no other.
#
# usage: scripts/check_vendored.sh [ROOT]
#        scripts/check_vendored.sh --write LIBRARY
#   --write records the checksums of third_party/LIBRARY: run it on the
#   release's files as extracted, before any patch (see its README.vendored).
set -euo pipefail

own_files='^(README\.vendored|VENDORED|UPSTREAM\.sha256|patches/.*)$'

# The tree's files, the project's own left out, one relative path a line.
upstream_files() {
  (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n' | grep -Ev "$own_files" | LC_ALL=C sort)
}

if [ "${1:-}" = --write ]; then
  [ $# -eq 2 ] || { echo "usage: scripts/check_vendored.sh --write LIBRARY" >&2; exit 2; }
  tree="$(cd "$(dirname "$0")/.." && pwd)/third_party/$2"
  [ -d "$tree" ] || { echo "$tree: no such folder" >&2; exit 2; }
  upstream_files "$tree" | (cd "$tree" && xargs -d '\n' sha256sum --) >"$tree/UPSTREAM.sha256"
  echo "$(wc -l <"$tree/UPSTREAM.sha256") files recorded in $tree/UPSTREAM.sha256"
  exit 0
fi

root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
failed=0
checked=0
for tree in "$root"/third_party/*/; do
  tree=${tree%/}
  name=${tree#"$root"/}
  checked=$((checked + 1))
  if [ ! -f "$tree/UPSTREAM.sha256" ]; then
    echo "$name: no UPSTREAM.sha256"
    failed=1
    continue
  fi
  # Changed or missing files (sha256sum names them).
  if ! (cd "$tree" && sha256sum --quiet --strict -c UPSTREAM.sha256 2>&1 | sed "s|^|$name/|"); then
    failed=1
  fi
  # Files that are neither the release's nor the project's own.
  added=$(LC_ALL=C comm -13 <(cut -c67- "$tree/UPSTREAM.sha256" | LC_ALL=C sort) <(upstream_files "$tree"))
  if [ -n "$added" ]; then
    echo "$name: not in the release (a local change belongs in patches/):"
    printf '  %s\n' $added
    failed=1
  fi
  # The series is taken in name order: numbered patches only.
  if [ -d "$tree/patches" ]; then
    stray=$(cd "$tree/patches" && find . -mindepth 1 -printf '%P\n' | grep -Ev '^[0-9]{4}-[A-Za-z0-9._-]+\.patch$' || true)
    if [ -n "$stray" ]; then
      echo "$name/patches: not a numbered patch (NNNN-name.patch):"
      printf '  %s\n' $stray
      failed=1
    fi
  fi
  # The README lists the series as it is.
  listed=$(sed -nE 's/^- ([0-9]{4}-[A-Za-z0-9._-]+\.patch):.*/\1/p' "$tree/README.vendored" 2>/dev/null |
    LC_ALL=C sort)
  present=$( (cd "$tree" && find patches -mindepth 1 -maxdepth 1 -name '*.patch' -printf '%P\n' \
    2>/dev/null || true) | LC_ALL=C sort)
  unlisted=$(LC_ALL=C comm -13 <(printf '%s\n' $listed) <(printf '%s\n' $present))
  if [ -n "$unlisted" ]; then
    echo "$name: patches that README.vendored does not list (\"- NNNN-name.patch: what it does\"):"
    printf '  %s\n' $unlisted
    failed=1
  fi
  gone=$(LC_ALL=C comm -23 <(printf '%s\n' $listed) <(printf '%s\n' $present))
  if [ -n "$gone" ]; then
    echo "$name: README.vendored lists patches that patches/ does not hold:"
    printf '  %s\n' $gone
    failed=1
  fi
done
[ "$checked" -gt 0 ] || { echo "$root/third_party: no vendored tree"; exit 1; }
[ "$failed" -eq 0 ] || exit 1
echo "$checked vendored trees hold their releases' files unchanged and list their patches"
