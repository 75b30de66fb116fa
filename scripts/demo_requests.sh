#!/usr/bin/env bash
# Answers the demo wiki's requests with one wiki_query executable and prints
# the transcript: each command line, then its reply.
#
# usage: scripts/demo_requests.sh [--exact] WIKI_QUERY [RUNNER...]
#   RUNNER, when given, starts the executable (e.g. qemu-aarch64-static).
#   --exact leaves out the two routes whose reply is random and adds digests
#   of awkward texts, so that two executables' transcripts can be compared
#   byte for byte.
# The wiki is built from demo/wiki.sql in a scratch copy of demo/, so the
# checkout is left as it was.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

exact=false
if [ "${1:-}" = --exact ]; then
  exact=true
  shift
fi
if [ $# -lt 1 ]; then
  echo "usage: scripts/demo_requests.sh [--exact] WIKI_QUERY [RUNNER...]" >&2
  exit 2
fi
program="$(realpath "$1")"
shift
runner=("$@")

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cp -r "$root/demo/lang" "$scratch/"
sqlite3 "$scratch/wiki.db" <"$root/db/schema.sql"
sqlite3 "$scratch/wiki.db" <"$root/demo/wiki.sql"

# An argument as a shell needs it, so that each transcript line can be copied
# and run: bare when it is safe, else in single quotes, else (a quote or a
# control byte inside) in bash's own quoting.
shell_word() {
  if [[ "$1" =~ ^[A-Za-z0-9_./:=,@%+-]+$ ]]; then
    printf '%s' "$1"
  elif [[ "$1" != *"'"* && ! "$1" =~ [[:cntrl:]] ]]; then
    printf "'%s'" "$1"
  else
    printf '%q' "$1"
  fi
}

run() {
  printf '\n$ wiki_query'
  for argument in "$@"; do printf ' %s' "$(shell_word "$argument")"; done
  printf '\n'
  (cd "$scratch" && "${runner[@]}" "$program" "$@")
  printf '\n'
}

db='{"type":"sqlite","name":"wiki"}'
run api_func_sha224 "Hello, wiki"
$exact || run main_func_easter_egg
run api_w_raw "$db" '{"name":"Main page"}'
run api_w_raw "$db" '{"name":"Main page","rev":"1"}'
run api_w_raw "$db" '{"name":"Sandbox","exist_check":"1"}'
$exact || run api_w_random "$db"
run api_search "$db" '{"search_type":"title","name":"a","num":"1"}'
run api_search "$db" '{"name":"sun"}'
run api_func_ip "$db" '{"data":"Alice","ip":"10.0.0.7"}'
run api_topic "$db" '{"tool":"length","topic_num":"1"}'
run api_topic "$db" '{"topic_num":"1","ip":"10.0.0.7"}'
run api_recent_change "$db" '{"set_type":"edit","limit":"10","ip":"Alice"}'
if $exact; then
  run api_func_sha224 ""
  run api_func_sha224 $'\xff\xfe\x80 not UTF-8, a tab\t and a newline\n'
  run api_func_sha224 "$(printf 'block%.0s' $(seq 40))"
  run api_w_raw '{"type":"mysql","name":"a/b"}' '{"name":"Main page"}'
  rm -r "$scratch/lang"
  run api_topic "$db" '{"topic_num":"1","ip":"10.0.0.7"}'
fi
