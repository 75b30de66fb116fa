#!/usr/bin/env bash
# Builds the Debian package from BUILD_DIR, checks it with lintian, unpacks it
# into a throwaway root and answers the demo requests with the executable from
# there: the transcript must match, byte for byte, the one of the build's own
# executable. Its units and log rotation are checked as installed
# (tests/systemd/units_test.sh).
#
# usage: scripts/check_package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build}")"

deb="$(scripts/package.sh "$build")"
echo "package: $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends

# Errors and warnings fail; the notes on the static executable are overridden
# in the package itself.
lintian --fail-on error,warning "$deb"

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
for path in usr/bin/wiki_query usr/share/man/man1/wiki_query.1.gz \
  usr/share/doc/wiki-query/copyright usr/share/doc/wiki-query/changelog.gz \
  usr/share/doc/wiki-query/licenses/sqlite-blessing.txt \
  usr/share/doc/wiki-query/examples/wiki-query.default etc/logrotate.d/wiki-query; do
  [ -f "$root/$path" ] || { echo "the package lacks /$path"; exit 1; }
done

scripts/demo_requests.sh --exact "$root/usr/bin/wiki_query" >"$root/from-package.txt"
scripts/demo_requests.sh --exact "$build/wiki_query" >"$root/from-build.txt"
diff -u "$root/from-build.txt" "$root/from-package.txt"
cmp <("$build/wiki_query" --version) <("$root/usr/bin/wiki_query" --version)
echo "the packaged executable answers the demo requests as the build's does"
tests/systemd/units_test.sh --deb "$deb"
