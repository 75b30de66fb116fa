#!/usr/bin/env bash
# The version's readers agree: CHANGELOG.md's releases and the Debian
# changelog's entries name the same versions, newest first, on the same days,
# and the newest is what `wiki_query --version` prints and what the Python
# client module (and so its pip package) declares.
#
# usage: tests/release/changelog_test.sh WIKI_QUERY [SOURCE_DIR]
set -euo pipefail
program=${1:?usage: tests/release/changelog_test.sh WIKI_QUERY [SOURCE_DIR]}
source_dir=${2:-$(dirname "$0")/../..}
failed=false
fail() {
  echo "FAIL: $1"
  failed=true
}

# "VERSION DATE" a line, newest first. "## [1.1.0] - 2026-12-16"
releases=$(sed -n 's/^## \[\([0-9][0-9.]*\)\] - \([0-9-]*\)$/\1 \2/p' "$source_dir/CHANGELOG.md")
# "wiki-query (1.1.0) unstable; ..." then " -- NAME  Wed, 16 Dec 2026 12:00:00 +0000"
debian=$(awk '/^wiki-query \(/ { version = substr($2, 2, length($2) - 2) }
              /^ -- / { split($0, signed, "  "); print version, signed[2] }' \
  "$source_dir/packaging/changelog.in" |
  while read -r version date; do echo "$version $(date -u -d "$date" +%F)"; done)

[ -n "$releases" ] || fail "CHANGELOG.md lists no release (## [VERSION] - YYYY-MM-DD)"
[ "$releases" = "$debian" ] ||
  fail "CHANGELOG.md and packaging/changelog.in differ:"$'\n'"$(diff <(echo "$releases") <(echo "$debian"))"
versions=$(cut -d' ' -f1 <<<"$releases")
[ "$versions" = "$(sort -u -r -V <<<"$versions")" ] ||
  fail "CHANGELOG.md's versions are not newest first, each once: $(echo $versions)"
dates=$(cut -d' ' -f2 <<<"$releases")
[ "$dates" = "$(sort -r <<<"$dates")" ] || fail "a release is dated before an older one: $(echo $dates)"

newest=$(head -n 1 <<<"$versions")
printed=$("$program" --version | head -n 1)
[ "$printed" = "wiki_query $newest" ] ||
  fail "--version says '$printed', the newest release is $newest"

module=$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' "$source_dir/clients/python/wiki_query_client.py")
[ "$module" = "$newest" ] ||
  fail "clients/python/wiki_query_client.py says __version__ '$module', the newest release is $newest"

$failed && exit 1
echo "CHANGELOG.md, the Debian changelog, --version and the client module agree: $(echo $versions)"
