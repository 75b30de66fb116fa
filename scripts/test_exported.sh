#!/usr/bin/env bash
# The README's first command as a downloaded release meets it: HEAD exported
# with git archive under umask 002 into a scratch folder, then, with Git
# hidden from PATH (scripts/without_git.sh), scripts/demo.sh there (it builds
# and answers the demo requests) and the checks of what a tree without Git
# must still do: date the release and the bill of materials, and prove the
# vendored trees are the releases' files. FULL=1 runs scripts/test.sh, the
# README's second command, there instead of those checks.
#
# usage: scripts/test_exported.sh [COMMIT]     (default: HEAD)
#   KEEP=1 keeps the exported tree.
set -euo pipefail
cd "$(dirname "$0")/.."
commit=$(git rev-parse "${1:-HEAD}")
tree=$(mktemp -d /tmp/wiki-exported.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$tree"' EXIT
(umask 002 && git archive "$commit" | tar -x -C "$tree")
echo "== an export of ${commit:0:12} ($tree), without Git"
cd "$tree"
umask 002
if [ -n "${FULL:-}" ]; then
  scripts/without_git.sh scripts/test.sh
else
  scripts/without_git.sh scripts/demo.sh
  scripts/without_git.sh ctest --test-dir build --output-on-failure \
    -R '^(source_date_without_git|bill_of_materials_matches_version|vendored_trees_pristine)$'
fi
