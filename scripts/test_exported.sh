#!/usr/bin/env bash
# The README's test command as a downloaded release meets it: HEAD exported
# with git archive under umask 002 into a scratch folder, then
# scripts/test.sh there with Git hidden from PATH (scripts/without_git.sh).
#
# usage: scripts/test_exported.sh [COMMIT]     (default: HEAD)
#   KEEP=1 keeps the exported tree.
set -euo pipefail
cd "$(dirname "$0")/.."
commit=$(git rev-parse "${1:-HEAD}")
tree=$(mktemp -d /tmp/wiki-exported.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$tree"' EXIT
(umask 002 && git archive "$commit" | tar -x -C "$tree")
echo "== scripts/test.sh in an export of ${commit:0:12} ($tree), without Git"
(umask 002 && cd "$tree" && scripts/without_git.sh scripts/test.sh)
