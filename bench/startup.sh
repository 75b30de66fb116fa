#!/usr/bin/env bash
# What one request's process costs, route by route, against the floors a
# fresh process cannot go below:
#   - noop: a static C program that does nothing (bench/noop.c);
#   - noop-pie: the same as a static PIE, for what position independence costs;
#   - sqlite-floor: a static C program that opens the same SQLite file and runs
#     the raw page's select with Debian's SQLite (bench/min_sqlite.c);
#   - mysql-floor: a static C program that logs in with the vendored MariaDB
#     client, with TLS as wiki_query does, and runs that select
#     (bench/min_mysql.c).
# Every route runs on the SQLite benchmark wiki (bench/bench_wiki.py: the
# discussion is the 1,000-post topic) and, when the test servers run
# (tests/mariadb/server.sh), on the same data in MariaDB.
#
#   bench/startup.sh [BUILD_DIR]     (default: build)
#   ROUNDS (default 5) hyperfine rounds of RUNS (default 100) runs each;
#   FAULT_RUNS (default 100) runs under perf stat for the page faults.
#
# Prints for each command: the median round's mean time, its ratio to the
# no-op and to its back end's floor (the topic also to the raw page), page
# faults per run and peak resident set. The goals are in doc/testing.md.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-build}
case $build_dir in /*) ;; *) build_dir=$source_dir/$build_dir ;; esac
wiki_query=$build_dir/wiki_query
[[ -x $wiki_query ]] || { echo "no $wiki_query: build it first" >&2; exit 1; }
for tool in hyperfine sqlite3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup.sh bench)" >&2; exit 1; }
done
rounds=${ROUNDS:-5}
runs=${RUNS:-100}
fault_runs=${FAULT_RUNS:-100}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The floors, built as plain static programs at -O2 (the linker's notes on
# the C library's name-service functions go to compiler.log).
compile() { gcc -O2 "$@" 2>>compiler.log || { cat compiler.log >&2; exit 1; }; }
compile -static -o noop "$source_dir/bench/noop.c"
compile -static-pie -fPIE -o noop_pie "$source_dir/bench/noop.c"
compile -static -o min_sqlite "$source_dir/bench/min_sqlite.c" -lsqlite3 -lm
# The client as the build patched and built it (cmake/vendored_source.cmake).
client=$build_dir/mariadb-connector-c-build
tls=$build_dir/aws-lc-build
compile -static -o min_mysql "$source_dir/bench/min_mysql.c" \
  -I"$build_dir/third_party/mariadb-connector-c/include" -I"$client/include" \
  "$client/libmariadb/libmariadbclient.a" "$tls/ssl/libssl.a" "$tls/crypto/libcrypto.a" \
  -lz -lstdc++ -lpthread -lm

"$source_dir/bench/sqlite_wiki.sh" .

names=(noop noop-pie)
commands=("$work/noop" "$work/noop_pie")
add() { names+=("$1"); commands+=("$2"); }

add hash "$wiki_query api_func_sha224 'some text'"
add easter-egg "$wiki_query main_func_easter_egg"
add sqlite-floor "$work/min_sqlite wiki.db 'Main page'"
routes() {  # BACK_END DB_SET
  add "$1:raw" "$wiki_query api_w_raw '$2' '{\"name\":\"Main page\"}'"
  add "$1:random" "$wiki_query api_w_random '$2'"
  add "$1:search" "$wiki_query api_search '$2' '{\"name\":\"Welcome\"}'"
  add "$1:contributor" "$wiki_query api_func_ip '$2' '{\"data\":\"User 3\",\"ip\":\"Boss\"}'"
  add "$1:recent-changes" \
    "$wiki_query api_recent_change '$2' '{\"set_type\":\"edit\",\"limit\":\"50\",\"ip\":\"Boss\"}'"
  add "$1:topic" "$wiki_query api_topic '$2' '{\"topic_num\":\"1\",\"ip\":\"Boss\"}'"
}
routes sqlite '{"type":"sqlite","name":"wiki"}'

if (cd "$source_dir" && tests/mariadb/server.sh env) >/dev/null 2>&1; then
  eval "$(cd "$source_dir" && tests/mariadb/server.sh env)"
  database=wiki_bench_startup
  "$source_dir/bench/mariadb_wiki.sh" load "$database" wiki.sql
  # Single quotes inside the shell words are written '\''.
  password=${WIKI_TEST_MYSQL_PASSWORD//\'/\'\\\'\'}
  add mysql-floor "$work/min_mysql 127.0.0.1 $WIKI_TEST_MYSQL_PORT $WIKI_TEST_MYSQL_USER '$password' $database 'Main page'"
  routes mysql "{\"type\":\"mysql\",\"name\":\"$database\",\"mysql_user\":\"$WIKI_TEST_MYSQL_USER\",\"mysql_pw\":\"$password\",\"mysql_host\":\"127.0.0.1\",\"mysql_port\":\"$WIKI_TEST_MYSQL_PORT\"}"
else
  echo "no test MariaDB servers (tests/mariadb/server.sh start): SQLite only" >&2
fi

# Every command must answer: a failing one would time its failure.
for index in "${!names[@]}"; do
  eval "${commands[$index]}" >/dev/null || { echo "${names[$index]} failed: ${commands[$index]}" >&2; exit 1; }
done

# The machine's own noise drifts over seconds, and hyperfine times one
# command's runs before the next one's: several rounds, each timing every
# command, give ratios per round, and the median round is the figure.
arguments=()
for index in "${!names[@]}"; do arguments+=(--command-name "${names[$index]}" "${commands[$index]}"); done
for round in $(seq "$rounds"); do
  hyperfine -N --warmup 10 --runs "$runs" --export-json "round$round.json" "${arguments[@]}" \
    >/dev/null 2>>hyperfine.log
done

# Page faults per run: perf stat where the kernel lets us count them, else the
# minor faults of getrusage (through /usr/bin/time), which miss those taken
# while exec maps the program. Peak resident set: /usr/bin/time.
if perf stat -x, -e page-faults true >/dev/null 2>&1; then fault_tool=perf; else fault_tool=time; fi
# The commands are shell words, as hyperfine -N reads them.
for index in "${!names[@]}"; do
  if [[ $fault_tool = perf ]]; then
    eval "perf stat -x, -r $fault_runs -e page-faults -o faults$index ${commands[$index]}" >/dev/null
  else
    : >"faults$index"
    for _ in $(seq "$fault_runs"); do
      eval "/usr/bin/time -a -o faults$index -f %R ${commands[$index]}" >/dev/null
    done
  fi
  : >"rss$index"
  for _ in $(seq 20); do eval "/usr/bin/time -a -o rss$index -f %M ${commands[$index]}" >/dev/null; done
done

python3 - "$rounds" "$fault_tool" "${names[@]}" <<'PY'
import json, statistics, sys
rounds, fault_tool, names = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
results = [json.load(open(f"round{i}.json"))["results"] for i in range(1, rounds + 1)]
means = [{r["command"]: r["mean"] for r in round} for round in results]
# CPU time (user + system) moves less than wall time on a machine shared with
# other work: the ratios are given in both.
cpus = [{r["command"]: r["user"] + r["system"] for r in round} for round in results]

def faults(index):
    lines = [l for l in open(f"faults{index}") if l.strip() and not l.startswith("#")]
    if fault_tool == "perf":
        return float(lines[0].split(",")[0])
    return statistics.median(float(l) for l in lines)

def rss(index):
    return statistics.median(int(l) for l in open(f"rss{index}") if l.strip())

def ratio(name, base, of=means):
    if name not in of[0] or base not in of[0]:
        return None
    return statistics.median(r[name] / r[base] for r in of)

def cell(value, digits=2):
    return "-" if value is None else f"{value:.{digits}f}"

print(f"{rounds} rounds of hyperfine -N; ms: the median round's mean wall time; each ratio the median "
      f"of the rounds' ratios, of wall time and (cpu) of user + system time; faults per run "
      f"({fault_tool}); peak RSS the median of 20 runs")
print(f"{'command':<22}{'ms':>8}{'/noop':>7}{'/floor':>7}{'/raw':>6}{'cpu/noop':>9}{'cpu/floor':>10}"
      f"{'cpu/raw':>8}{'faults':>7}{'RSS KiB':>8}")
for index, name in enumerate(names):
    back_end = name.split(":")[0]
    floor = {"sqlite": "sqlite-floor", "mysql": "mysql-floor"}.get(back_end) if ":" in name else None
    raw = f"{back_end}:raw" if name.endswith(":topic") else None
    mean = statistics.median(r[name] for r in means) * 1e3
    cells = [ratio(name, "noop"), floor and ratio(name, floor), raw and ratio(name, raw),
             ratio(name, "noop", cpus), floor and ratio(name, floor, cpus), raw and ratio(name, raw, cpus)]
    widths = [7, 7, 6, 9, 10, 8]
    print(f"{name:<22}{mean:>8.3f}" + "".join(f"{cell(c):>{w}}" for c, w in zip(cells, widths)) +
          f"{faults(index):>7.0f}{rss(index):>8.0f}")
print("goals: hash/noop <= 1.2 and <= 40 faults; sqlite:raw/floor <= 1.15 and <= 85 faults; "
      "sqlite:contributor/floor <= 1.3; sqlite:recent-changes/floor <= 1.6; topic/raw <= 2.5; "
      "mysql:raw/floor reported")
PY
