#!/usr/bin/env bash
# What wiki_query --serve answers on the benchmark wiki (bench/sqlite_wiki.sh),
# with WORKERS workers (default 2), measured by bench/serve_load.cpp:
#  1. SQLite raw page at 1, 4, 16, 64 and 256 concurrent callers: requests per
#     second, p50 and p99, through the service with a connection per request
#     and with kept connections, against one co-process (--batch) per caller
#     and one-shot runs;
#  2. the same over TLS to the test MariaDB server (tests/mariadb/server.sh,
#     WIKI_TEST_MYSQL_DIR), and the server's connections at 256 callers
#     (Threads_connected, sampled, and Max_used_connections);
#  3. a soak: SOAK mixed requests (default 1000000) at 32 callers with the
#     workers recycled every SOAK/10, every reply compared with a one-shot
#     run's, the RSS and descriptors of every process of the service sampled.
# Needs a build with -DWIKI_BENCHMARKS=ON (the load client, serve_load).
#   bench/serve.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath "${1:-build}")
workers=${WORKERS:-2}
soak=${SOAK:-1000000}
work=$(mktemp -d)
service_pid=""
stop_service() {
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=""
  fi
}
cleanup() {
  stop_service
  rm -rf "$work"
}
trap cleanup EXIT
wq=$build/wiki_query
load=$build/serve_load
[ -x "$load" ] || { echo "no $load: configure with -DWIKI_BENCHMARKS=ON and build serve_load" >&2; exit 1; }

"$root/bench/sqlite_wiki.sh" "$work"
cd "$work"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs; $workers workers"

# frames FILE DB_SET REQUESTS_JSON: one frame per request of the JSON list of
# requests, each item "DB" replaced by DB_SET.
frames() {
  python3 - "$@" <<'PY'
import json, sys
out, db, requests = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
with open(out, "wb") as file:
    for items in requests:
        data = [(db if item == "DB" else item).encode() for item in items]
        file.write((" ".join([str(len(data))] + [str(len(d)) for d in data]) + "\n").encode())
        file.write(b"".join(data))
PY
}

# start_service [OPTION...]: the service on $work/wiki.sock, answering.
start_service() {
  "$wq" --serve "$work/wiki.sock" --workers "$workers" "$@" 2>>"$work/service.log" &
  service_pid=$!
  for _ in $(seq 200); do
    "$load" --way connect --callers 1 --requests 1 --frames raw.frames --program "$wq" \
      --socket "$work/wiki.sock" >/dev/null 2>&1 && return
    sleep 0.05
  done
  echo "the service did not start:" >&2
  cat "$work/service.log" >&2
  exit 1
}

# table FRAMES SERVICE_REQUESTS BATCH_REQUESTS ONE_SHOT_REQUESTS: every way
# at every number of callers.
table() {
  local frames_file=$1 many=$2 batch_many=$3 few=$4 callers way count
  for callers in 1 4 16 64 256; do
    for way in connect kept batch oneshot; do
      case $way in
        connect | kept) count=$many ;;
        batch) count=$batch_many ;;
        oneshot) count=$few ;;
      esac
      count=$(( count < callers ? callers : count ))
      "$load" --way "$way" --callers "$callers" --requests "$count" --frames "$frames_file" \
        --program "$wq" --socket "$work/wiki.sock" --cwd "$work"
    done
  done
}

sqlite_db='{"type":"sqlite","name":"wiki"}'
frames raw.frames "$sqlite_db" '[["api_w_raw", "DB", "{\"name\":\"Main page\"}"]]'

echo "== SQLite raw page"
start_service
table raw.frames 40000 40000 1000
stop_service

if (cd "$root" && tests/mariadb/server.sh env >/dev/null 2>&1); then
  eval "$(cd "$root" && tests/mariadb/server.sh env)"
  database=wiki_bench_serve
  "$root/bench/mariadb_wiki.sh" load "$database"
  client() {
    mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P"$WIKI_TEST_MYSQL_PORT" \
      -u"$WIKI_TEST_MYSQL_USER" -p"$WIKI_TEST_MYSQL_PASSWORD" -N -B "$@"
  }
  tls_db="{\"type\":\"mysql\",\"name\":\"$database\",\"mysql_user\":\"$WIKI_TEST_MYSQL_USER\",\"mysql_pw\":\"$WIKI_TEST_MYSQL_PASSWORD\",\"mysql_host\":\"127.0.0.1\",\"mysql_port\":\"$WIKI_TEST_MYSQL_PORT\"}"
  frames tls.frames "$tls_db" '[["api_w_raw", "DB", "{\"name\":\"Main page\"}"]]'
  echo "== MariaDB raw page over TLS (127.0.0.1)"
  start_service
  table tls.frames 20000 20000 600

  # The server's connections while 256 callers ask, less the sampling one.
  connections_at_256() {
    local way=$1 count=$2 most=0 now
    client -e "flush status" >/dev/null
    "$load" --way "$way" --callers 256 --requests "$count" --frames tls.frames --program "$wq" \
      --socket "$work/wiki.sock" --cwd "$work" >/dev/null &
    local load_pid=$!
    while kill -0 "$load_pid" 2>/dev/null; do
      now=$(client -e "show status like 'Threads_connected'" | awk '{ print $2 - 1 }')
      [ "$now" -le "$most" ] || most=$now
      sleep 0.05
    done
    wait "$load_pid" || true
    printf '%-8s at 256 callers: at most %d server connections seen; Max_used_connections %s\n' \
      "$way" "$most" "$(client -e "show status like 'Max_used_connections'" | awk '{ print $2 }')"
  }
  echo "== MariaDB server connections at 256 callers ($workers workers)"
  connections_at_256 connect 20000
  connections_at_256 kept 20000
  connections_at_256 oneshot 1000
  stop_service
  "$root/bench/mariadb_wiki.sh" drop "$database"
else
  echo "no test MariaDB server (tests/mariadb/server.sh start): the MariaDB figures are skipped"
fi

echo "== soak: $soak mixed SQLite requests at 32 callers, workers recycled every $((soak / 10))"
frames mixed.frames "$sqlite_db" '[
  ["api_w_raw", "DB", "{\"name\":\"Main page\"}"],
  ["api_topic", "DB", "{\"topic_num\":\"1\",\"ip\":\"Boss\"}"],
  ["api_search", "DB", "{\"name\":\"Page\",\"search_type\":\"title\"}"],
  ["api_recent_change", "DB", "{\"set_type\":\"edit\",\"limit\":\"50\",\"ip\":\"Boss\"}"],
  ["api_func_ip", "DB", "{\"data\":\"User 3\",\"ip\":\"Boss\"}"],
  ["api_w_random", "DB"],
  ["api_func_sha224", "text"],
  ["api_w_raw", "DB", "{\"name\":\"No such page\"}"]
]'
start_service --max-requests "$(( soak / 10 ))"
# sample: each process of the service, its RSS (KiB) and open descriptors.
sample() {
  local pid
  for pid in "$service_pid" $(cat "/proc/$service_pid/task/$service_pid/children" 2>/dev/null); do
    [ -r "/proc/$pid/status" ] || continue
    printf '%s %s rss_kib=%s fds=%s\n' "$(date +%s)" "$pid" \
      "$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")" "$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)"
  done
}
"$load" --way kept --callers 32 --requests "$soak" --frames mixed.frames --program "$wq" \
  --socket "$work/wiki.sock" --cwd "$work" --check > soak.result &
load_pid=$!
while kill -0 "$load_pid" 2>/dev/null; do sample >> soak.samples; sleep 2; done
wait "$load_pid" || true
cat soak.result
python3 - soak.samples "$service_pid" <<'PY'
import sys
rows = [line.split() for line in open(sys.argv[1])]
supervisor = sys.argv[2]
def values(pid_filter):
    picked = [r for r in rows if pid_filter(r[1])]
    return [int(r[2].split("=")[1]) for r in picked], [int(r[3].split("=")[1]) for r in picked]
rss, fds = values(lambda pid: pid == supervisor)
print(f"supervisor: RSS {rss[0]} -> {rss[-1]} KiB (max {max(rss)}), descriptors {fds[0]} -> {fds[-1]}")
workers = sorted({r[1] for r in rows if r[1] != supervisor}, key=int)
print(f"workers seen: {len(workers)} (recycled)")
for pid in workers:
    rss, fds = values(lambda p, pid=pid: p == pid)
    print(f"  worker {pid}: {len(rss)} samples, RSS {rss[0]} -> {rss[-1]} KiB (max {max(rss)}), "
          f"descriptors {min(fds)}..{max(fds)}")
PY
grep -c "event=recycle" service.log | sed 's/^/recycle log lines: /'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
