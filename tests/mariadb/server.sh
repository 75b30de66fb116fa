#!/usr/bin/env bash
# Throwaway MariaDB servers for the tests, on 127.0.0.1 (main also on ::1
# where the host has it), with their data under /tmp:
#   main    offers TLS (a throwaway CA and server certificate made here), with
#           a test user by mysql_native_password, one by ed25519 and one
#           declared REQUIRE SSL;
#   secure  the same certificate, with require_secure_transport=ON;
#   plain   no TLS at all.
# secure and plain hold the same test user as main.
#   server.sh start   start them (does nothing when they already answer)
#   server.sh env     print the export lines that point the tests at them
#   server.sh stop    shut them down and remove their data
# WIKI_TEST_MYSQL_PORT picks main's port (default: the first free one from
# 33306; the others take the next free ones); WIKI_TEST_MYSQL_DIR the state
# directory.
set -euo pipefail

state_dir=${WIKI_TEST_MYSQL_DIR:-/tmp/wiki-test-mariadb}
lock_file="$state_dir.lock"
env_file="$state_dir/env"
tls_dir="$state_dir/tls"
instances=(main secure plain)
test_user=wiki_test
# The passwords hold the connection string's own separators on purpose, so
# that every MySQL test also proves they survive in a password.
test_password='t3st:P@ss/w0rd)'
ed25519_user=wiki_ed25519
ed25519_password='ed:25519@pw/x)'
tls_user=wiki_tls
tls_password='tls:only@pw/x)'
start_wait_seconds=30
stop_wait_seconds=30

socket() { echo "$state_dir/$1.sock"; }
pid_file() { echo "$state_dir/$1.pid"; }
admin() { mariadb-admin --no-defaults --socket="$(socket "$1")" -uroot "${@:2}"; }
client() { mariadb --no-defaults --socket="$(socket "$1")" -uroot "${@:2}"; }

answers() { [ -S "$(socket "$1")" ] && admin "$1" ping >/dev/null 2>&1; }

all_answer() {
  local instance
  for instance in "${instances[@]}"; do
    answers "$instance" || return 1
  done
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The first free port from $1 that is not among the rest of the arguments.
free_port() {
  local port
  for port in $(seq "$1" 33405); do
    case " ${*:2} " in *" $port "*) continue ;; esac
    port_in_use "$port" || { echo "$port"; return; }
  done
  echo "no free port from $1 to 33405" >&2
  exit 1
}

# Ends the server whose pid we wrote, waiting a bounded time.
stop_server() {
  local pid_path
  pid_path=$(pid_file "$1")
  [ -f "$pid_path" ] || return 0
  local pid
  pid=$(cat "$pid_path")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    for _ in $(seq $((stop_wait_seconds * 10))); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid"
  fi
  rm -f "$pid_path"
}

# A CA and a server certificate for 127.0.0.1, signed by it, valid a day.
# Its common name is not the address, so that a client checking the host
# must find the address among the certificate's alternative names. For the
# certificate checks (tests/e2e/mysql_tls_verify_test.cpp), with the same key:
#   other-ca.pem          another CA, which signed none of these
#   other-name-cert.pem   signed by the CA, for the name db.other.example only
#   expired-cert.pem      signed by the CA for 127.0.0.1, expired in 2020
#   ipv6-cert.pem         signed by the CA for ::1
make_certificates() {
  mkdir -p "$tls_dir"
  (
    cd "$tls_dir"
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=wiki test CA" \
      -keyout ca-key.pem -out ca.pem
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=another CA" \
      -keyout other-ca-key.pem -out other-ca.pem
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out server-key.pem
    sign() { # name, subject, alternative names, then openssl x509's dates
      openssl req -new -key server-key.pem -subj "$2" -out "$1.csr"
      printf 'subjectAltName=%s\n' "$3" >"$1.ext"
      openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca-key.pem -CAcreateserial \
        -extfile "$1.ext" -out "$1-cert.pem" "${@:4}"
    }
    sign server "/CN=wiki test server" "IP:127.0.0.1" -days 1
    sign other-name "/CN=db.other.example" "DNS:db.other.example" -days 1
    sign ipv6 "/CN=wiki test server" "IP:::1" -days 1
    # openssl x509 dates a certificate from now; openssl ca takes any dates.
    printf '%s\n' "[ca]" "default_ca = test" "[test]" "database = index.txt" \
      "new_certs_dir = ." "serial = ca.srl" "default_md = sha256" "policy = any" \
      "[any]" "commonName = supplied" >expired-ca.cnf
    : >index.txt
    openssl req -new -key server-key.pem -subj "/CN=wiki test server" -out expired.csr
    openssl ca -batch -notext -config expired-ca.cnf -cert ca.pem -keyfile ca-key.pem \
      -in expired.csr -extfile server.ext -startdate 20200101000000Z \
      -enddate 20200102000000Z -out expired-cert.pem
  ) >"$state_dir/tls.log" 2>&1 || { cat "$state_dir/tls.log" >&2; exit 1; }
}

# Starts one instance on its port with the extra server options given.
start_server() {
  local instance=$1 port=$2
  local as_root=()
  [ "$(id -u)" -ne 0 ] || as_root=(--user=root)
  setsid mariadbd --no-defaults "${as_root[@]}" --datadir="$state_dir/data-$instance" \
    --bind-address=127.0.0.1 --port="$port" --socket="$(socket "$instance")" \
    --pid-file="$(pid_file "$instance")" --log-error="$state_dir/$instance-error.log" \
    --skip-name-resolve --skip-log-bin \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    "${@:3}" </dev/null >/dev/null 2>&1 9>&- &
}

wait_until_answering() {
  local instance
  for _ in $(seq $((start_wait_seconds * 10))); do
    all_answer && return
    sleep 0.1
  done
  for instance in "${instances[@]}"; do
    answers "$instance" && continue
    echo "the test MariaDB server '$instance' did not answer within ${start_wait_seconds}s" >&2
    tail -n 20 "$state_dir/$instance-error.log" >&2 || true
  done
  exit 1
}

start() {
  if all_answer && [ -f "$env_file" ]; then
    echo "test MariaDB servers already running"
    return
  fi
  local instance
  for instance in "${instances[@]}"; do stop_server "$instance"; done
  rm -rf "$state_dir"
  mkdir -p "$state_dir"
  local main_port secure_port plain_port
  main_port=${WIKI_TEST_MYSQL_PORT:-$(free_port 33306)}
  secure_port=$(free_port 33306 "$main_port")
  plain_port=$(free_port 33306 "$main_port" "$secure_port")
  local as_root=()
  [ "$(id -u)" -ne 0 ] || as_root=(--user=root)

  make_certificates
  # One set of system tables, copied for each instance before any starts.
  # IP addresses only: the host may have no /etc/hosts.
  mariadb-install-db --no-defaults "${as_root[@]}" --datadir="$state_dir/data-main" \
    --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve \
    >"$state_dir/install.log" 2>&1 ||
    { cat "$state_dir/install.log" >&2; exit 1; }
  cp -a "$state_dir/data-main" "$state_dir/data-secure"
  cp -a "$state_dir/data-main" "$state_dir/data-plain"

  local tls=(--ssl-ca="$tls_dir/ca.pem" --ssl-cert="$tls_dir/server-cert.pem"
             --ssl-key="$tls_dir/server-key.pem")
  # ::1 too, for the bracketed IPv6 host, where the loopback device has it.
  local main_bind=127.0.0.1 ipv6=0
  if grep -qs '^0\{31\}1 .* lo$' /proc/net/if_inet6; then
    main_bind=127.0.0.1,::1
    ipv6=1
  fi
  start_server main "$main_port" "${tls[@]}" --bind-address="$main_bind" \
    --innodb-buffer-pool-size=64M --max-connections=500
  start_server secure "$secure_port" "${tls[@]}" --require-secure-transport=ON \
    --innodb-buffer-pool-size=16M --max-connections=100
  start_server plain "$plain_port" --skip-ssl --innodb-buffer-pool-size=16M --max-connections=100
  wait_until_answering

  local grant="GRANT ALL PRIVILEGES ON *.* TO"
  for instance in "${instances[@]}"; do
    client "$instance" -e "CREATE USER '$test_user'@'%' IDENTIFIED BY '$test_password';
                           $grant '$test_user'@'%' WITH GRANT OPTION;"
  done
  # On the server without TLS this account can never log in: the refused TLS
  # login that the diagnostics tests look for.
  client plain -e "CREATE USER '$tls_user'@'%' IDENTIFIED BY '$tls_password' REQUIRE SSL;"
  client main -e "INSTALL SONAME 'auth_ed25519';
    CREATE USER '$ed25519_user'@'%' IDENTIFIED VIA ed25519 USING PASSWORD('$ed25519_password');
    $grant '$ed25519_user'@'%';
    CREATE USER '$tls_user'@'%' IDENTIFIED BY '$tls_password' REQUIRE SSL;
    $grant '$tls_user'@'%';"

  cat >"$env_file" <<ENV
export WIKI_TEST_MYSQL_PORT=$main_port
export WIKI_TEST_MYSQL_USER=$test_user
export WIKI_TEST_MYSQL_PASSWORD='$test_password'
export WIKI_TEST_MYSQL_ED25519_USER=$ed25519_user
export WIKI_TEST_MYSQL_ED25519_PASSWORD='$ed25519_password'
export WIKI_TEST_MYSQL_TLS_USER=$tls_user
export WIKI_TEST_MYSQL_TLS_PASSWORD='$tls_password'
export WIKI_TEST_MYSQL_SECURE_PORT=$secure_port
export WIKI_TEST_MYSQL_PLAIN_PORT=$plain_port
export WIKI_TEST_MYSQL_TLS_DIR=$tls_dir
export WIKI_TEST_MYSQL_IPV6=$ipv6
ENV
  echo "test MariaDB servers on 127.0.0.1: main (TLS) $main_port," \
    "secure (TLS required) $secure_port, plain (no TLS) $plain_port"
}

stop() {
  local instance
  for instance in "${instances[@]}"; do stop_server "$instance"; done
  rm -rf "$state_dir"
  echo "test MariaDB servers stopped"
}

print_env() {
  if [ ! -f "$env_file" ]; then
    echo "no test MariaDB server runs; start it with: $0 start" >&2
    exit 1
  fi
  cat "$env_file"
}

# The lock guards start and stop against each other. stop removes the file
# while it holds the lock, so a waiter may wake up holding a lock on a file
# that is gone: it then locks the file at the path afresh.
take_lock() {
  while :; do
    exec 9>>"$lock_file"
    flock 9
    [ "$(stat -L -c %d:%i /dev/fd/9)" = "$(stat -c %d:%i "$lock_file" 2>/dev/null)" ] && return
    exec 9>&-
  done
}

take_lock
case "${1:-}" in
  start) start ;;
  stop)
    stop
    rm -f "$lock_file"
    ;;
  env) print_env ;;
  *)
    echo "usage: $0 start|stop|env" >&2
    exit 2
    ;;
esac
