#!/usr/bin/env bash
# What wiki_query --serve answers on the benchmark wiki (bench/sqlite_wiki.sh),
# with WORKERS workers (default 2), measured by bench/serve_load.cpp. PARTS
# picks the parts (default "callers table soak"):
#  0. callers: every caller served, on SQLite raw pages: kept connections at
#     64 and 1,000 callers and a connection per request at 64 (throughput,
#     mean, p50, p99 and largest latency, each caller's count against the
#     mean); one caller, kept and per request, against the build BEFORE (a
#     wiki_query to compare with, when set), alternated three times; 8
#     callers beside 200 connections sending a byte a second and 200 idle
#     ones, against 8 alone; 8 callers while a MariaDB raw page is held about
#     2 s by bench/delay_proxy; a 64 MiB request sent whole and in 4 KiB
#     pieces (the service's CPU time); the service's RSS with 4,096 idle
#     connections against none. With more than 2 CPUs the service runs on
#     SERVICE_CPUS (default 0,1) and the load on LOAD_CPUS (default the rest).
#  1. table: SQLite raw page at 1, 4, 16, 64 and 256 concurrent callers: requests per
#     second, p50 and p99, through the service with a connection per request
#     and with kept connections, against one co-process (--batch) per caller
#     and one-shot runs;
#  2. (with table) the same over TLS to the test MariaDB server (tests/mariadb/server.sh,
#     WIKI_TEST_MYSQL_DIR), and the server's connections at 256 callers
#     (Threads_connected, sampled, and Max_used_connections);
#  3. watch: the counting's cost, kept connections at 1 and 64 callers
#     against BEFORE, alternated three times; a status request (--status)
#     every 0.1 s while 64 callers load the service, its latency and theirs
#     against 64 callers alone;
#  4. soak: SOAK mixed requests (default 1000000) at 32 callers with the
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
parts=${PARTS:-callers table soak}
before=${BEFORE:-}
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

pin_service=() pin_load=()
if [ "$(nproc)" -gt 2 ]; then
  pin_service=(taskset -c "${SERVICE_CPUS:-0,1}")
  pin_load=(taskset -c "${LOAD_CPUS:-2-$(( $(nproc) - 1 ))}")
fi
has_part() { [[ " $parts " == *" $1 "* ]]; }

"$root/bench/sqlite_wiki.sh" "$work"
cd "$work"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs; $workers workers;" \
  "service on ${pin_service[*]:-any CPU}, load on ${pin_load[*]:-any CPU}"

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

# start_service [OPTION...]: the service on $work/wiki.sock, answering;
# SERVICE_PROGRAM runs instead of the build's.
start_service() {
  "${pin_service[@]}" "${SERVICE_PROGRAM:-$wq}" --serve "$work/wiki.sock" --workers "$workers" \
    "$@" 2>>"$work/service.log" &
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

# load ARGUMENT...: serve_load against the service, on the load's CPUs.
load() {
  "${pin_load[@]}" "$load" --program "$wq" --socket "$work/wiki.sock" --cwd "$work" "$@"
}

# The service's processes: the front and its workers.
service_pids() {
  echo "$service_pid" $(cat "/proc/$service_pid/task/$service_pid/children" 2>/dev/null)
}
# Their CPU time so far, in clock ticks, and their RSS now, in KiB.
service_cpu_ticks() {
  local pid total=0
  for pid in $(service_pids); do
    total=$(( total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat") ))
  done
  echo "$total"
}
service_rss_kib() {
  local pid total=0
  for pid in $(service_pids); do
    total=$(( total + $(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status") ))
  done
  echo "$total"
}
ticks=$(getconf CLK_TCK)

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
      # Co-processes and one-shot runs are the service's rivals: on its CPUs.
      local pin=("${pin_load[@]}")
      if [ "$way" = batch ] || [ "$way" = oneshot ]; then pin=("${pin_service[@]}"); fi
      "${pin[@]}" "$load" --way "$way" --callers "$callers" --requests "$count" \
        --frames "$frames_file" --program "$wq" --socket "$work/wiki.sock" --cwd "$work"
    done
  done
}

sqlite_db='{"type":"sqlite","name":"wiki"}'
frames raw.frames "$sqlite_db" '[["api_w_raw", "DB", "{\"name\":\"Main page\"}"]]'

if has_part callers; then
  echo "== every caller served: SQLite raw page, $workers workers"
  start_service
  load --way kept --callers 64 --seconds 5 --frames raw.frames
  load --way kept --callers 1000 --seconds 5 --frames raw.frames
  load --way connect --callers 64 --seconds 5 --frames raw.frames
  stop_service

  echo "== one caller: this build${before:+ against $before}, alternated"
  for round in 1 2 3; do
    for program in ${before:+"$before"} "$wq"; do
      SERVICE_PROGRAM=$program start_service
      echo "-- $program"
      load --way kept --callers 1 --seconds 3 --frames raw.frames
      load --way connect --callers 1 --seconds 3 --frames raw.frames
      stop_service
    done
  done

  echo "== 8 callers alone, then beside 200 slow (a byte a second) and 200 idle connections"
  start_service
  load --way kept --callers 8 --seconds 12 --frames raw.frames
  load --way kept --callers 8 --seconds 12 --frames raw.frames --slow 200 --idle 200
  stop_service

  # kMostRequestBytes of items: a route name that matches none, so that the
  # cost is the request's reading.
  python3 - big.frames <<'PY'
import sys
name = b"no_such_route"
data = b"x" * (64 * 1024 * 1024 - len(name))
with open(sys.argv[1], "wb") as file:
    file.write(b"2 %d %d\n" % (len(name), len(data)) + name + data)
PY
  echo "== a 64 MiB request, the service's CPU time"
  for program in ${before:+"$before"} "$wq"; do
    SERVICE_PROGRAM=$program start_service
    for piece in 0 4096; do
      cpu_before=$(service_cpu_ticks)
      load --way kept --callers 1 --requests 1 --frames big.frames --piece "$piece" >/dev/null
      printf '%s, %s: %s s of service CPU\n' "$program" \
        "$([ "$piece" = 0 ] && echo "sent whole" || echo "in $piece-byte pieces")" \
        "$(awk -v t=$(( $(service_cpu_ticks) - cpu_before )) -v hz="$ticks" 'BEGIN { printf "%.2f", t / hz }')"
    done
    stop_service
  done
  rm -f big.frames

  echo "== RSS of the service's processes with 4,096 idle connections against none"
  start_service
  sleep 1
  rss_none=$(service_rss_kib)
  load --way hold --callers 4096 --seconds 3 --frames raw.frames &
  hold_pid=$!
  sleep 2
  rss_held=$(service_rss_kib)
  wait "$hold_pid" || true
  echo "none: $rss_none KiB; 4,096 idle: $rss_held KiB;" \
    "$(( (rss_held - rss_none) * 1024 / 4096 )) bytes per connection"
  stop_service
fi

if has_part callers && (cd "$root" && tests/mariadb/server.sh env >/dev/null 2>&1) &&
  [ -x "$build/delay_proxy" ]; then
  eval "$(cd "$root" && tests/mariadb/server.sh env)"
  database=wiki_bench_serve_slow
  "$root/bench/mariadb_wiki.sh" load "$database"
  # Every chunk held DELAY_US each way: a raw page on a fresh connection
  # takes some turns of that.
  coproc proxy { exec "$build/delay_proxy" "$WIKI_TEST_MYSQL_PLAIN_PORT" "${DELAY_US:-650000}"; }
  read -r _ proxy_port <&"${proxy[0]}"
  slow_db="{\"type\":\"mysql\",\"name\":\"$database\",\"mysql_user\":\"$WIKI_TEST_MYSQL_USER\",\"mysql_pw\":\"$WIKI_TEST_MYSQL_PASSWORD\",\"mysql_host\":\"127.0.0.1\",\"mysql_port\":\"$proxy_port\"}"
  frames slow.frames "$slow_db" '[["api_w_raw", "DB", "{\"name\":\"Main page\"}"]]'
  echo "== 8 callers on SQLite while a MariaDB raw page is held by a slow link"
  start_service
  load --way connect --callers 1 --requests 3 --frames slow.frames > slow.result &
  slow_pid=$!
  sleep 0.2
  load --way kept --callers 8 --seconds 5 --frames raw.frames
  wait "$slow_pid" || true
  echo "the slow requests: $(cat slow.result)"
  stop_service
  kill "$proxy_PID" 2>/dev/null || true
  "$root/bench/mariadb_wiki.sh" drop "$database"
fi

if has_part watch; then
  # The counting's cost: the same load on this build and on BEFORE (a build
  # without it), alternated so that the machine's drift falls on both.
  echo "== the cost of counting: kept connections at 1 and 64 callers, this build${before:+ against $before}, alternated"
  for round in $(seq "${ROUNDS:-3}"); do
    for program in ${before:+"$before"} "$wq"; do
      SERVICE_PROGRAM=$program start_service
      echo "-- $program"
      for callers in 1 64; do
        cpu_before=$(service_cpu_ticks)
        load --way kept --callers "$callers" --seconds 3 --frames raw.frames | tee one.result
        requests=$(sed -n 's/.*requests=\([0-9]*\).*/\1/p' one.result)
        echo "   the service's CPU: $(awk -v t=$(( $(service_cpu_ticks) - cpu_before )) -v hz="$ticks" \
          -v n="$requests" 'BEGIN { printf "%.2f", t / hz * 1e6 / n }') µs a request"
      done
      stop_service
    done
  done
  # A status request while 64 callers load the service, against the same
  # callers without: its latency (the client's whole run, process start
  # included) and theirs.
  echo "== a status request every 0.1 s while 64 callers load the service, against none"
  start_service
  load --way kept --callers 64 --seconds 6 --frames raw.frames
  load --way kept --callers 64 --seconds 6 --frames raw.frames > loaded.result &
  load_pid=$!
  sleep 0.5
  python3 - "$wq" "$work/wiki.sock" <<'PY'
import socket, subprocess, sys, time
# The status request on a socket (the front's part), then the client's whole
# run (its process start included), alternated.
request = b"2 7 4\n\0statustext"
on_socket, by_client = [], []
for _ in range(40):
    began = time.monotonic()
    with socket.socket(socket.AF_UNIX) as connection:
        connection.connect(sys.argv[2])
        connection.sendall(request)
        reply = b""
        while b"\n" not in reply or len(reply) < reply.index(b"\n") + 1 + int(reply.split(b"\n")[0].split()[1]):
            reply += connection.recv(1 << 20)
    on_socket.append((time.monotonic() - began) * 1e6)
    began = time.monotonic()
    subprocess.run([sys.argv[1], "--status", sys.argv[2]], check=True, stdout=subprocess.DEVNULL)
    by_client.append((time.monotonic() - began) * 1e6)
    time.sleep(0.1)
for name, latencies in (("status on the socket", on_socket), ("status by --status", by_client)):
    latencies.sort()
    print("%s: requests=%d mean_us=%.0f p50_us=%.0f max_us=%.0f" % (
        name, len(latencies), sum(latencies) / len(latencies), latencies[len(latencies) // 2],
        latencies[-1]))
PY
  wait "$load_pid" || true
  echo "$(cat loaded.result) (beside the status requests)"
  stop_service
fi

if has_part table; then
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

fi

if has_part soak; then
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
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
