#!/usr/bin/env bash
# The shipped systemd units: systemd-analyze verify accepts them (with the
# built program in place of the installed one), and the service's exposure
# as systemd-analyze security rates it offline is at most 1.5.
#
# usage: tests/systemd/units_test.sh UNIT_DIR WIKI_QUERY
set -euo pipefail
units=$1 program=$2
most_exposure=1.5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# An instance of each template, as "systemctl start wiki-query@example" makes.
sed "s|/usr/bin/wiki_query|$program|" "$units/wiki-query@.service" > "$work/wiki-query@example.service"
cp "$units/wiki-query@.socket" "$work/wiki-query@example.socket"
cd "$work"

if ! said=$(systemd-analyze verify --man=no ./wiki-query@example.socket \
      ./wiki-query@example.service 2>&1) || [ -n "$said" ]; then
  echo "systemd-analyze verify: $said"
  exit 1
fi

report=$(systemd-analyze security --offline=true --no-pager ./wiki-query@example.service 2>&1)
exposure=$(sed -n 's/.*Overall exposure level for wiki-query@example.service: \([0-9.]*\).*/\1/p' \
  <<<"$report")
if [ -z "$exposure" ]; then
  echo "no exposure level in:"
  echo "$report"
  exit 1
fi
if ! awk -v got="$exposure" -v most="$most_exposure" 'BEGIN { exit !(got <= most) }'; then
  echo "exposure $exposure, above $most_exposure:"
  grep '✗' <<<"$report"
  exit 1
fi
echo "units verify; exposure $exposure (at most $most_exposure)"
