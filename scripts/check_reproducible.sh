#!/usr/bin/env bash
# Builds the release of one commit twice, from two trees exported with git
# archive into different folders (as a fresh machine would have them: under
# umask 002), one after the other, and compares the SHA256SUMS of their dist/:
# every file must be byte for byte the same.
#
# usage: scripts/check_reproducible.sh [COMMIT]     (default: HEAD)
#   KEEP=1 keeps the two trees for a closer look at a difference.
set -euo pipefail
cd "$(dirname "$0")/.."
commit=$(git rev-parse "${1:-HEAD}")
# Each tree dates itself, as a downloaded release does: git archive stamps
# the commit's time into packaging/source_date (scripts/source_date.sh).
unset SOURCE_DATE_EPOCH

work=$(mktemp -d /tmp/wiki-reproducible.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
first="$work/first"
second="$work/the/second/tree"
for tree in "$first" "$second"; do
  mkdir -p "$tree"
  (umask 002 && git archive "$commit" | tar -x -C "$tree")
  echo "== release of ${commit:0:12} in $tree, $(date -u +%H:%M:%S)"
  (umask 002 && cd "$tree" && scripts/release.sh >"$tree/release.log" 2>&1) ||
    { tail -n 40 "$tree/release.log"; exit 1; }
done

if diff -u "$first/dist/SHA256SUMS" "$second/dist/SHA256SUMS"; then
  echo "reproducible: both builds of ${commit:0:12} give"
  cat "$first/dist/SHA256SUMS"
else
  echo "the two builds differ (KEEP=1 keeps the trees; diffoscope compares them)"
  exit 1
fi
