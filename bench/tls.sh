#!/usr/bin/env bash
# A raw-page request over TLS against the same request without TLS, in one
# hyperfine run: the same account and data on the two test servers that
# tests/mariadb/server.sh starts (main offers TLS, plain does not).
#
#   bench/tls.sh [BUILD_DIR...]   (default: build; the servers must be running)
#
# Several build directories (another TLS library, an older tree) are timed in
# the same run, each over TLS and without.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dirs=("$@")
[[ ${#build_dirs[@]} -gt 0 ]] || build_dirs=(build)
executables=()
for build_dir in "${build_dirs[@]}"; do
  case $build_dir in /*) ;; *) build_dir=$source_dir/$build_dir ;; esac
  [[ -x $build_dir/wiki_query ]] || { echo "no $build_dir/wiki_query: build it first" >&2; exit 1; }
  executables+=("$build_dir/wiki_query")
done
command -v hyperfine >/dev/null || { echo "hyperfine is missing (apt-get install hyperfine)" >&2; exit 1; }
eval "$("$source_dir/tests/mariadb/server.sh" env)"

database=bench_tls
settings() {
  printf '{"type":"mysql","name":"%s","mysql_user":"%s","mysql_pw":"%s","mysql_host":"127.0.0.1","mysql_port":"%s"}' \
    "$database" "$WIKI_TEST_MYSQL_USER" "$WIKI_TEST_MYSQL_PASSWORD" "$1"
}
for port in "$WIKI_TEST_MYSQL_PORT" "$WIKI_TEST_MYSQL_PLAIN_PORT"; do
  mariadb --no-defaults -h127.0.0.1 -P"$port" -u"$WIKI_TEST_MYSQL_USER" \
    -p"$WIKI_TEST_MYSQL_PASSWORD" -e "DROP DATABASE IF EXISTS $database;
      CREATE DATABASE $database CHARACTER SET utf8mb4; USE $database;
      SOURCE $source_dir/db/schema.sql; SOURCE $source_dir/demo/wiki.sql;"
done

request='{"name":"Main page"}'
commands=()
for wiki_query in "${executables[@]}"; do
  label=""
  [[ ${#executables[@]} -eq 1 ]] || label=" ($wiki_query)"
  commands+=(--command-name "raw page, TLS$label"
             "$wiki_query api_w_raw '$(settings "$WIKI_TEST_MYSQL_PORT")' '$request'"
             --command-name "raw page, no TLS$label"
             "$wiki_query api_w_raw '$(settings "$WIKI_TEST_MYSQL_PLAIN_PORT")' '$request'")
done
hyperfine -N --warmup 20 --runs "${RUNS:-200}" "${commands[@]}" ${HYPERFINE_OPTIONS:-}
