#!/usr/bin/env bash
# What wiki_query --batch saves, on the benchmark wiki (bench/bench_wiki.py):
#  1. SQLite raw page: 2,000 requests through one co-process against 2,000
#     one-shot runs, and against the bare query in a C++ loop (bare_query.cpp);
#     then each heavy route per request through a co-process (the 1,000-post
#     topic, 50 recent changes, one contributor) with its page faults;
#  2. raw pages per second with two co-processes against two one-shot callers;
#  3. peak and resting memory and open descriptors over many mixed requests
#     (MIXED, default 100000);
#  4. with the test MariaDB server (tests/mariadb/server.sh, WIKI_TEST_MYSQL_DIR):
#     the server waits of each route on a kept connection, through
#     bench/delay_proxy, a one-shot raw page over TLS (with BEFORE=WIKI_QUERY,
#     another build's executable, both in one hyperfine run: what a change
#     costs a run), and raw pages per second over TLS as in 2.
#   [BEFORE=WIKI_QUERY] bench/batch.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath "${1:-build}")
mixed=${MIXED:-100000}
work=$(mktemp -d)
proxy_pid=""
cleanup() {
  [ -z "$proxy_pid" ] || kill "$proxy_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
wq=$build/wiki_query

sqlite3 "$work/wiki.db" < db/schema.sql
python3 bench/bench_wiki.py | sqlite3 "$work/wiki.db"
mkdir "$work/lang"
python3 bench/bench_wiki.py --language > "$work/lang/en-US.json"
g++ -std=c++20 -O2 bench/bare_query.cpp -lsqlite3 -o "$work/bare_query"

# frames FILE COUNT ITEM...: COUNT copies of one request's frame.
frames() {
  python3 - "$@" <<'PY'
import sys
out, count, items = sys.argv[1], int(sys.argv[2]), [a.encode() for a in sys.argv[3:]]
frame = (" ".join([str(len(items))] + [str(len(i)) for i in items]) + "\n").encode() + b"".join(items)
open(out, "wb").write(frame * count)
PY
}
mean_ms() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"] * 1e3)' "$1"; }

cd "$work"
sqlite_db='{"type":"sqlite","name":"wiki"}'
raw='{"name":"Main page"}'
frames raw.frames 2000 api_w_raw "$sqlite_db" "$raw"

echo "== SQLite raw page"
hyperfine -N --warmup 20 --runs 2000 --export-json one_shot.json "$wq api_w_raw '$sqlite_db' '$raw'" >/dev/null
hyperfine --warmup 2 --runs 10 --export-json batch.json "$wq --batch < raw.frames > /dev/null" >/dev/null
one_shot=$(mean_ms one_shot.json)
batch=$(python3 -c "print($(mean_ms batch.json) / 2000)")
bare=$("$work/bare_query" wiki.db 200000 | awk '{print $1}')
printf 'one-shot run      %8.3f ms per request (mean of 2000 runs)\n' "$one_shot"
printf 'co-process        %8.3f ms per request (2000 requests, mean of 10 co-processes)\n' "$batch"
printf 'bare query        %8.3f ms (prepare, bind, step, finalize)\n' "$(python3 -c "print($bare / 1000)")"
printf 'one-shot / co-process %.1fx (goal >= 30); co-process / bare query %.1fx (goal <= 3)\n' \
  "$(python3 -c "print($one_shot / $batch)")" "$(python3 -c "print($batch * 1000 / $bare)")"

# Per request through one co-process: COUNT copies of a request after one
# warm-up request, timed by hyperfine, less the co-process that answers the
# warm-up alone; page faults the same way, by perf stat.
echo "== per request through a co-process (SQLite), load $(cut -d' ' -f1-3 /proc/loadavg)"
per_request() {  # LABEL COUNT ITEM...
  local label=$1 count=$2
  shift 2
  frames one.frames 1 "$@"
  frames many.frames $((count + 1)) "$@"
  hyperfine --warmup 2 --runs 10 --export-json one.json "$wq --batch < one.frames > /dev/null" \
    >/dev/null
  hyperfine --warmup 1 --runs 10 --export-json many.json "$wq --batch < many.frames > /dev/null" \
    >/dev/null
  local faults_one faults_many reply_bytes
  faults_one=$(perf stat -x, -e page-faults -r 5 sh -c "$wq --batch < one.frames > /dev/null" 2>&1 |
    awk -F, '/page-faults/ { print $1 }')
  faults_many=$(perf stat -x, -e page-faults -r 5 sh -c "$wq --batch < many.frames > /dev/null" 2>&1 |
    awk -F, '/page-faults/ { print $1 }')
  reply_bytes=$("$wq" "$@" | wc -c)
  python3 - "$label" "$count" "$reply_bytes" "$faults_one" "$faults_many" <<'PY'
import json, sys
label, count, reply_bytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
faults_one, faults_many = float(sys.argv[4]), float(sys.argv[5])
mean = lambda f: json.load(open(f))["results"][0]["mean"]
per = (mean("many.json") - mean("one.json")) / count
faults = (faults_many - faults_one) / count
pages = reply_bytes / 4096
print(f"{label:<16} {per * 1e3:8.3f} ms per request ({count} requests), reply {reply_bytes} bytes, "
      f"{faults:6.1f} page faults per request ({100 * faults / pages:.1f} % of the reply's pages)")
PY
}
per_request "raw page" 2000 api_w_raw "$sqlite_db" "$raw"
per_request "topic" 200 api_topic "$sqlite_db" '{"topic_num":"1","ip":"Boss"}'
per_request "recent changes" 1000 api_recent_change "$sqlite_db" \
  '{"set_type":"edit","limit":"50","ip":"Boss"}'
per_request "contributor" 5000 api_func_ip "$sqlite_db" '{"data":"User 3","ip":"Boss"}'

# two_callers LABEL CMD: requests per second of two CMDs side by side, each
# answering `per_caller` requests.
two_callers() {
  local label=$1 per_caller=$2
  shift 2
  local start end
  start=$(date +%s.%N)
  bash -c "$*" & bash -c "$*" & wait
  end=$(date +%s.%N)
  printf '%-34s %8.0f requests/s\n' "$label" "$(python3 -c "print(2 * $per_caller / ($end - $start))")"
}

echo "== throughput, SQLite raw page, two callers"
two_callers "two co-processes" 2000 "$wq --batch < raw.frames > /dev/null"
two_callers "two one-shot callers" 300 \
  "for i in \$(seq 300); do $wq api_w_raw '$sqlite_db' '$raw' > /dev/null; done"

echo "== memory and descriptors over $mixed mixed requests (SQLite)"
python3 "$root/bench/batch_client.py" "$wq" "$mixed" "$(python3 -c "
import json
db = '$sqlite_db'
print(json.dumps([
  ['api_w_raw', db, '{\"name\":\"Main page\"}'],
  ['api_topic', db, '{\"topic_num\":\"1\",\"ip\":\"Boss\"}'],
  ['api_search', db, '{\"name\":\"Page\",\"search_type\":\"title\"}'],
  ['api_recent_change', db, '{\"set_type\":\"edit\",\"limit\":\"50\",\"ip\":\"Boss\"}'],
  ['api_func_ip', db, '{\"data\":\"User 3\",\"ip\":\"Boss\"}'],
  ['api_w_random', db],
  ['api_func_sha224', 'text'],
  ['api_w_raw', db, '{\"name\":\"No such page\"}'],
]))")" $((mixed / 10))

if ! (cd "$root" && tests/mariadb/server.sh env >/dev/null 2>&1); then
  echo "no test MariaDB server (tests/mariadb/server.sh start): the MariaDB figures are skipped"
  exit 0
fi
eval "$(cd "$root" && tests/mariadb/server.sh env)"
database=wiki_bench_batch
"$root/bench/mariadb_wiki.sh" load "$database"
mysql_db() {
  echo "{\"type\":\"mysql\",\"name\":\"$database\",\"mysql_user\":\"$WIKI_TEST_MYSQL_USER\",\"mysql_pw\":\"$WIKI_TEST_MYSQL_PASSWORD\",\"mysql_host\":\"127.0.0.1\",\"mysql_port\":\"$1\"}"
}

echo "== server waits per request on a kept connection (delay_proxy, 0.25 ms each way)"
"$build/delay_proxy" "$WIKI_TEST_MYSQL_PORT" 250 > proxy.log &
proxy_pid=$!
for _ in $(seq 100); do [ -s proxy.log ] && break; sleep 0.05; done
proxy_port=$(awk 'NR == 1 { print $2 }' proxy.log)
db=$(mysql_db "$proxy_port")
declare -A requests=(
  [raw]='["api_w_raw", DB, "{\"name\":\"Main page\"}"]'
  [search]='["api_search", DB, "{\"name\":\"Page\",\"search_type\":\"title\"}"]'
  [random]='["api_w_random", DB]'
  [contributor]='["api_func_ip", DB, "{\"data\":\"User 3\",\"ip\":\"Boss\"}"]'
  [topic]='["api_topic", DB, "{\"topic_num\":\"1\",\"ip\":\"Boss\"}"]'
  [recent_change]='["api_recent_change", DB, "{\"set_type\":\"edit\",\"limit\":\"50\",\"ip\":\"Boss\"}"]'
)
# The turns of a co-process that answers 1 request and of one that answers
# 21: the difference over 20 is what each request on the kept connection
# costs, the login and TLS set-up being paid once.
turns_of() {
  local before
  before=$(wc -l < proxy.log)
  python3 "$root/bench/batch_client.py" "$wq" "$1" "[$2]" > /dev/null
  for _ in $(seq 200); do [ "$(wc -l < proxy.log)" -gt "$before" ] && break; sleep 0.01; done
  tail -n +"$((before + 1))" proxy.log | sed -n 's/^turns=\([0-9]*\) tls_turns=\([0-9]*\).*/\1 \2/p' | head -1
}
for route in raw search random contributor topic recent_change; do
  request=${requests[$route]/DB/$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$db")}
  read -r one one_tls <<< "$(turns_of 1 "$request")"
  read -r many many_tls <<< "$(turns_of 21 "$request")"
  printf '%-14s first request %2d turns (+%d TLS); each later one %s turns\n' "$route" "$one" "$one_tls" \
    "$(python3 -c "print(($many - $one) / 20)")"
done
kill "$proxy_pid"; wait "$proxy_pid" 2>/dev/null || true; proxy_pid=""

tls_db=$(mysql_db "$WIKI_TEST_MYSQL_PORT")
echo "== one-shot raw page, MariaDB over TLS (127.0.0.1)${BEFORE:+: $BEFORE, then this build}"
# Named, so that the settings (and the test password) stay out of the output.
one_shot_runs=(-n "this build" "$wq api_w_raw '$tls_db' '$raw'")
[ -z "${BEFORE:-}" ] ||
  one_shot_runs=(-n before "$BEFORE api_w_raw '$tls_db' '$raw'" "${one_shot_runs[@]}")
hyperfine -N --warmup 20 --runs 1000 "${one_shot_runs[@]}"

echo "== throughput, MariaDB over TLS (127.0.0.1), raw page, two callers"
frames tls.frames 2000 api_w_raw "$tls_db" "$raw"
two_callers "two co-processes" 2000 "$wq --batch < tls.frames > /dev/null"
two_callers "two one-shot callers" 200 \
  "for i in \$(seq 200); do $wq api_w_raw '$tls_db' '$raw' > /dev/null; done"
"$root/bench/mariadb_wiki.sh" drop "$database"
