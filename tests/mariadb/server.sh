#!/usr/bin/env bash
# A throwaway MariaDB server for the tests, on 127.0.0.1 only, with its data
# under /tmp and a test user that logs in with a password.
#   server.sh start   start it (does nothing when it already answers)
#   server.sh env     print the export lines that point the tests at it
#   server.sh stop    shut it down and remove its data
# WIKI_TEST_MYSQL_PORT picks the port (default: the first free one from
# 33306); WIKI_TEST_MYSQL_DIR the state directory.
set -euo pipefail

state_dir=${WIKI_TEST_MYSQL_DIR:-/tmp/wiki-test-mariadb}
lock_file="$state_dir.lock"
env_file="$state_dir/env"
socket="$state_dir/sock"
pid_file="$state_dir/mariadbd.pid"
test_user=wiki_test
# Holds the connection string's own separators on purpose, so that every
# MySQL test also proves they survive in a password.
test_password='t3st:P@ss/w0rd)'
start_wait_seconds=30
stop_wait_seconds=30

admin() { mariadb-admin --no-defaults --socket="$socket" -uroot "$@"; }
client() { mariadb --no-defaults --socket="$socket" -uroot "$@"; }

answers() { [ -S "$socket" ] && admin ping >/dev/null 2>&1; }

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

pick_port() {
  if [ -n "${WIKI_TEST_MYSQL_PORT:-}" ]; then
    echo "$WIKI_TEST_MYSQL_PORT"
    return
  fi
  local port
  for port in $(seq 33306 33405); do
    port_in_use "$port" || { echo "$port"; return; }
  done
  echo "no free port from 33306 to 33405" >&2
  exit 1
}

# Ends the server whose pid we wrote, waiting a bounded time.
stop_server() {
  [ -f "$pid_file" ] || return 0
  local pid
  pid=$(cat "$pid_file")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    for _ in $(seq $((stop_wait_seconds * 10))); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid"
  fi
  rm -f "$pid_file"
}

start() {
  if answers && [ -f "$env_file" ]; then
    echo "test MariaDB server already running"
    return
  fi
  stop_server
  rm -rf "$state_dir"
  mkdir -p "$state_dir"
  local port
  port=$(pick_port)
  local as_root=()
  [ "$(id -u)" -ne 0 ] || as_root=(--user=root)

  mariadb-install-db --no-defaults "${as_root[@]}" --datadir="$state_dir/data" \
    --auth-root-authentication-method=normal --skip-test-db >"$state_dir/install.log" 2>&1 ||
    { cat "$state_dir/install.log" >&2; exit 1; }

  setsid mariadbd --no-defaults "${as_root[@]}" --datadir="$state_dir/data" \
    --bind-address=127.0.0.1 --port="$port" --socket="$socket" --pid-file="$pid_file" \
    --log-error="$state_dir/error.log" --skip-name-resolve --skip-log-bin \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --innodb-buffer-pool-size=64M --max-connections=500 </dev/null >/dev/null 2>&1 9>&- &

  for _ in $(seq $((start_wait_seconds * 10))); do
    answers && break
    sleep 0.1
  done
  if ! answers; then
    echo "the test MariaDB server did not answer within ${start_wait_seconds}s" >&2
    tail -n 20 "$state_dir/error.log" >&2 || true
    exit 1
  fi

  client -e "CREATE USER '$test_user'@'%' IDENTIFIED BY '$test_password';
             GRANT ALL PRIVILEGES ON *.* TO '$test_user'@'%' WITH GRANT OPTION;"

  cat >"$env_file" <<ENV
export WIKI_TEST_MYSQL_PORT=$port
export WIKI_TEST_MYSQL_USER=$test_user
export WIKI_TEST_MYSQL_PASSWORD='$test_password'
ENV
  echo "test MariaDB server on 127.0.0.1:$port"
}

stop() {
  stop_server
  rm -rf "$state_dir"
  echo "test MariaDB server stopped"
}

print_env() {
  if [ ! -f "$env_file" ]; then
    echo "no test MariaDB server runs; start it with: $0 start" >&2
    exit 1
  fi
  cat "$env_file"
}

exec 9>"$lock_file"
flock 9
case "${1:-}" in
  start) start ;;
  stop) stop ;;
  env) print_env ;;
  *)
    echo "usage: $0 start|stop|env" >&2
    exit 2
    ;;
esac
