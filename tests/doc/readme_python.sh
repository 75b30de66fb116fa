#!/usr/bin/env bash
# Prints the first Python block of the README after the heading that starts
# with HEADING: the client a test then runs as the README gives it. Fails
# when there is none.
#
# usage: tests/doc/readme_python.sh README HEADING
set -euo pipefail
block=$(awk -v heading="## $2" 'index($0, heading) == 1 { section = 1 }
     section && /^```python$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$1")
[ -n "$block" ] || { echo "no Python block after '## $2' in $1" >&2; exit 1; }
echo "$block"
