#!/usr/bin/env bash
# Requests against a database server on another host, played on one machine:
# the test MariaDB server (tests/mariadb/server.sh, WIKI_TEST_MYSQL_DIR) behind
# bench/delay_proxy, which holds every chunk 0.25 ms each way (0.5 ms round
# trip) and counts the client's turns. For the topic (1,000 posts by 50
# contributors), recent changes (50 listed), raw page and contributor routes
# it prints the turns of one request (counted at 0.5 ms, where bytes the
# client sends at once cannot pass for two turns; TLS set-up apart) and the
# mean wall time at 0 ms and at 0.5 ms round trip (both through the proxy, so
# both pay its own cost).
#   bench/remote.sh [BUILD_DIR]       RUNS (default 30) sets hyperfine's runs
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath "${1:-build}")
runs=${RUNS:-30}
work=$(mktemp -d)
proxy_pid=""
started_server=""
cleanup() {
  [ -z "$proxy_pid" ] || kill "$proxy_pid" 2>/dev/null || true
  [ -z "$started_server" ] || tests/mariadb/server.sh stop >/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if ! tests/mariadb/server.sh env >/dev/null 2>&1; then
  tests/mariadb/server.sh start >/dev/null
  started_server=1
fi
eval "$(tests/mariadb/server.sh env)"

database=wiki_bench_remote
bench/mariadb_wiki.sh load "$database"
mkdir "$work/lang"
python3 bench/bench_wiki.py --language > "$work/lang/en-US.json"

# Built with the tests; a build without them gets its own copy.
proxy=$build/delay_proxy
if [ ! -x "$proxy" ]; then
  proxy=$work/delay_proxy
  g++ -std=c++20 -O2 -pthread -Isrc bench/delay_proxy.cpp -o "$proxy"
fi

routes=(topic recent_change raw contributor)
declare -A arguments=(
  [topic]='api_topic|{"topic_num":"1","ip":"Boss"}'
  [recent_change]='api_recent_change|{"set_type":"edit","limit":"50","ip":"Boss"}'
  [raw]='api_w_raw|{"name":"Main page"}'
  [contributor]='api_func_ip|{"data":"User 3","ip":"Boss"}'
)
declare -A turns mean

# Starts the proxy with a one-way delay; sets proxy_port and proxy_log.
start_proxy() {
  proxy_log="$work/proxy-$1.log"
  "$proxy" "$WIKI_TEST_MYSQL_PORT" "$1" >"$proxy_log" &
  proxy_pid=$!
  for _ in $(seq 100); do
    [ -s "$proxy_log" ] && break
    sleep 0.05
  done
  proxy_port=$(awk 'NR == 1 { print $2 }' "$proxy_log")
}

stop_proxy() {
  kill "$proxy_pid"
  wait "$proxy_pid" 2>/dev/null || true
  proxy_pid=""
}

cd "$work"
for delay_us in 0 250; do
  start_proxy "$delay_us"
  db="{\"type\":\"mysql\",\"name\":\"$database\",\"mysql_user\":\"$WIKI_TEST_MYSQL_USER\",\"mysql_pw\":\"$WIKI_TEST_MYSQL_PASSWORD\",\"mysql_host\":\"127.0.0.1\",\"mysql_port\":\"$proxy_port\"}"
  for route in "${routes[@]}"; do
    name=${arguments[$route]%%|*}
    request=${arguments[$route]#*|}
    before=$(wc -l <"$proxy_log")
    reply=$("$build/wiki_query" "$name" "$db" "$request")
    [ -n "$reply" ] || { echo "$route: empty reply" >&2; exit 1; }
    # The connection's line is written once the proxy has seen both sides close.
    for _ in $(seq 100); do
      [ "$(wc -l <"$proxy_log")" -gt "$before" ] && break
      sleep 0.01
    done
    turns[$route,$delay_us]=$(tail -n +"$((before + 1))" "$proxy_log" |
      sed -n 's/^turns=\([0-9]*\) tls_turns=\([0-9]*\).*/\1 (+\2 TLS)/p' | paste -sd' ')
    # hyperfine reads single quotes as shell quoting, so quote each argument.
    hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/$route-$delay_us.json" \
      "$build/wiki_query $name '$db' '$request'" >/dev/null
    mean[$route,$delay_us]=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"] * 1e3)' \
      "$work/$route-$delay_us.json")
  done
  stop_proxy
done

printf '%-14s %-18s %10s %12s %7s\n' route turns "0 ms" "0.5 ms RTT" ratio
for route in "${routes[@]}"; do
  printf '%-14s %-18s %8.2fms %10.2fms %6.2fx\n' "$route" "${turns[$route,250]}" \
    "${mean[$route,0]}" "${mean[$route,250]}" \
    "$(python3 -c "print(${mean[$route,250]} / ${mean[$route,0]})")"
done
echo "goals: at most 6 turns per route; topic at 0.5 ms RTT at most 1.5x its 0 ms time"
