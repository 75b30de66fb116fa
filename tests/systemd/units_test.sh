#!/usr/bin/env bash
# The shipped systemd units and log rotation, as installed: for the prefixes
# /usr (the package's) and /usr/local (a source install), into scratch roots
# by cmake --install, or from the package itself. In each root
# systemd-analyze verify loads the units by name, as systemd would find them,
# and accepts them (they start the program installed there); the service's
# exposure as systemd-analyze security rates it offline is at most 1.5. The
# logrotate file rotates a log in the service's layout and then signals the
# services through systemctl (a stand-in that records what it is asked).
#
# usage: tests/systemd/units_test.sh BUILD_DIR
#        tests/systemd/units_test.sh --deb PACKAGE
set -euo pipefail
most_exposure=1.5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "$1"
  shift
  [ $# -eq 0 ] || printf '%s\n' "$@"
  exit 1
}

# What a Debian 12 system has beside the package: systemd's own units (the
# targets ours are ordered against) and kill (ExecReload=).
add_system() {
  local root=$1
  mkdir -p "$root/usr/lib/systemd/system" "$root/usr/bin"
  cp -rn /lib/systemd/system/. "$root/usr/lib/systemd/system/"
  cp "$(type -P kill)" "$root/usr/bin/kill"
}

check_units() {
  local root=$1 prefix=$2
  local units="$root$prefix/lib/systemd/system"
  [ -f "$units/wiki-query@.service" ] || fail "no $prefix/lib/systemd/system/wiki-query@.service"
  local start
  start=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$units/wiki-query@.service")
  [ "$start" = "$prefix/bin/wiki_query" ] || fail "$prefix: ExecStart names '$start'"
  [ -x "$root$start" ] || fail "$prefix: $start is not installed"
  add_system "$root"
  # An instance of each template, as "systemctl start wiki-query@example" makes.
  local said
  local metrics
  metrics=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$units/wiki-query-metrics@.service")
  [ "$metrics" = "$prefix/bin/wiki_query" ] || fail "$prefix: the metrics' ExecStart names '$metrics'"
  if ! said=$(systemd-analyze verify --man=no --root="$root" wiki-query@example.socket \
        wiki-query@example.service wiki-query-metrics@example.service \
        wiki-query-metrics@example.timer 2>&1) || [ -n "$said" ]; then
    fail "$prefix: systemd-analyze verify:" "$said"
  fi
  local unit report exposure exposures=""
  for unit in wiki-query@example.service wiki-query-metrics@example.service; do
    report=$(systemd-analyze security --offline=true --root="$root" --no-pager "$unit" 2>&1)
    exposure=$(sed -n "s/.*Overall exposure level for $unit: \([0-9.]*\).*/\1/p" <<<"$report")
    [ -n "$exposure" ] || fail "$prefix: no exposure level for $unit in:" "$report"
    if ! awk -v got="$exposure" -v most="$most_exposure" 'BEGIN { exit !(got <= most) }'; then
      fail "$prefix: $unit's exposure $exposure, above $most_exposure:" "$(grep '✗' <<<"$report")"
    fi
    exposures+=" $unit $exposure"
  done
  echo "$prefix: the units verify and start $start; exposure (at most $most_exposure):$exposures"
}

# The rotation itself, on a copy whose path is a scratch folder laid out as
# the service's: /var/log/wiki-query/NAME/, owned by the service's user.
check_rotation() {
  local config=$1 label=$2
  command -v logrotate >/dev/null || { echo "$label: no logrotate, rotation unchecked"; return; }
  local logs="$work/$label-logs" stand_in="$work/$label-bin"
  mkdir -p "$logs/mywiki" "$stand_in"
  echo "a line" >"$logs/mywiki/query.log"
  chown -R 33:33 "$logs/mywiki" 2>/dev/null || true
  chmod 0750 "$logs/mywiki"
  sed "s|/var/log/wiki-query/|$logs/|" "$config" >"$work/$label.conf"
  printf '#!/bin/sh\necho "$@" >>%s\n' "$work/$label-asked" >"$stand_in/systemctl"
  chmod +x "$stand_in/systemctl"
  local said
  said=$(PATH="$stand_in:$PATH" logrotate --force --state "$work/$label.state" \
    "$work/$label.conf" 2>&1) || fail "$label: logrotate failed:" "$said"
  [ -n "$said" ] && fail "$label: logrotate said:" "$said"
  [ "$(cat "$logs/mywiki/query.log.1")" = "a line" ] || fail "$label: query.log not rotated"
  local asked
  asked=$(cat "$work/$label-asked")
  [ "$asked" = "kill --kill-whom=main --signal=USR1 wiki-query@*.service" ] ||
    fail "$label: systemctl asked: $asked"
  echo "$label: logrotate rotates the log and sends SIGUSR1 to the services"
}

if [ "${1:-}" = "--deb" ]; then
  root="$work/package"
  dpkg-deb -x "$2" "$root"
  check_units "$root" /usr
  check_rotation "$root/etc/logrotate.d/wiki-query" package
  exit 0
fi

build=${1:?usage: tests/systemd/units_test.sh BUILD_DIR | --deb PACKAGE}
for prefix in /usr /usr/local; do
  root="$work/root${prefix//\//-}"
  DESTDIR="$root" cmake --install "$build" --prefix "$prefix" >/dev/null
  check_units "$root" "$prefix"
done
check_rotation "$work/root-usr/etc/logrotate.d/wiki-query" installed
[ -f "$work/root-usr-local/usr/local/etc/logrotate.d/wiki-query" ] ||
  fail "/usr/local: no etc/logrotate.d/wiki-query"
