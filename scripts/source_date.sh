#!/usr/bin/env bash
# Prints the source's date, in seconds since 1970 (UTC): what every dated
# thing of a build (the bill of materials, the release, the package) takes
# as SOURCE_DATE_EPOCH, so that the same commit gives the same bytes.
#
#   1. SOURCE_DATE_EPOCH, when set, wins;
#   2. in a tree made by `git archive` (a release tarball, a download of the
#      repository), packaging/source_date holds the commit's time, which
#      `git archive` writes in (.gitattributes: export-subst);
#   3. in a clone, the last commit's time from the history.
# When both 2 and 3 are there they must agree. Nothing here needs Git
# unless the tree is a clone.
#
# usage: scripts/source_date.sh [TREE]    (default: this script's tree)
set -euo pipefail
tree=${1:-$(dirname "$0")/..}

if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  [[ "$SOURCE_DATE_EPOCH" =~ ^[0-9]+$ ]] ||
    { echo "SOURCE_DATE_EPOCH is not a number of seconds: $SOURCE_DATE_EPOCH" >&2; exit 2; }
  echo "$SOURCE_DATE_EPOCH"
  exit 0
fi

stamped=""
stamp=$(cat "$tree/packaging/source_date" 2>/dev/null || true)
[[ "$stamp" =~ ^[0-9]+$ ]] && stamped=$stamp

history=""
if [ -e "$tree/.git" ] && command -v git >/dev/null; then
  history=$(git -C "$tree" log -1 --format=%ct 2>/dev/null || true)
fi

if [ -n "$stamped" ] && [ -n "$history" ] && [ "$stamped" != "$history" ]; then
  echo "packaging/source_date says $stamped but the last commit is of $history:" \
    "set SOURCE_DATE_EPOCH to the commit's time" >&2
  exit 2
fi
date=${stamped:-$history}
if [ -z "$date" ]; then
  echo "no date for this source: neither a tree made by git archive nor a clone;" \
    "set SOURCE_DATE_EPOCH to the commit's time" >&2
  exit 2
fi
echo "$date"
