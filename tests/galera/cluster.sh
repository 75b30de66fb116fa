#!/usr/bin/env bash
# A throwaway three-node MariaDB Galera cluster on 127.0.0.1, for runs that
# read one node while another is written (tests/galera/load.sh).
#   cluster.sh start   bootstrap node 1, then join nodes 2 and 3 (full state
#                      transfer by mariabackup; rsync transfer fails here)
#   cluster.sh env     print the export lines that name the nodes' ports
#   cluster.sh stop    shut the nodes down and remove their data
# WIKI_GALERA_DIR picks the state directory (default /tmp/wiki-galera),
# WIKI_GALERA_PORT the first of the twelve ports (default: the first free run
# of twelve from 34400): node N listens for clients on PORT + 4(N-1), for group
# communication on the next port, for incremental state transfer on the one
# after and for full state transfer on the last.
set -euo pipefail
cd "$(dirname "$0")/../.."

state_dir=${WIKI_GALERA_DIR:-/tmp/wiki-galera}
env_file="$state_dir/env"
nodes=(1 2 3)
test_user=wiki_test
test_password='t3st:P@ss/w0rd)'
join_wait_seconds=300

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

pick_base_port() {
  if [ -n "${WIKI_GALERA_PORT:-}" ]; then
    echo "$WIKI_GALERA_PORT"
    return
  fi
  local base offset
  for base in $(seq 34400 12 34700); do
    for offset in $(seq 0 11); do
      port_in_use $((base + offset)) && continue 2
    done
    echo "$base"
    return
  done
  echo "no run of twelve free ports from 34400" >&2
  exit 1
}

node_dir() { echo "$state_dir/node$1"; }
client_port() { echo $((base_port + 4 * ($1 - 1))); }
gcomm_port() { echo $((base_port + 4 * ($1 - 1) + 1)); }
ist_port() { echo $((base_port + 4 * ($1 - 1) + 2)); }
sst_port() { echo $((base_port + 4 * ($1 - 1) + 3)); }
admin() { mariadb-admin --no-defaults --socket="$(node_dir "$1")/sock" -uroot "${@:2}"; }
client() { mariadb --no-defaults --socket="$(node_dir "$1")/sock" -uroot "${@:2}"; }

# The settings file of node $1; the state transfer scripts read it too.
write_config() {
  local node=$1 dir members=() other
  dir=$(node_dir "$node")
  for other in "${nodes[@]}"; do members+=("127.0.0.1:$(gcomm_port "$other")"); done
  local as_root=""
  [ "$(id -u)" -ne 0 ] || as_root="user=root"
  cat >"$dir/my.cnf" <<CNF
[mysqld]
$as_root
datadir=$dir/data
socket=$dir/sock
pid-file=$dir/mariadbd.pid
log-error=$dir/error.log
port=$(client_port "$node")
bind-address=127.0.0.1
skip-name-resolve
character-set-server=utf8mb4
collation-server=utf8mb4_general_ci
innodb-buffer-pool-size=64M
max-connections=300
binlog-format=ROW
innodb-autoinc-lock-mode=2
wsrep-on=ON
wsrep-provider=/usr/lib/galera/libgalera_smm.so
wsrep-cluster-name=wiki_galera_test
wsrep-cluster-address=gcomm://$(IFS=,; echo "${members[*]}")
wsrep-node-name=node$node
wsrep-node-address=127.0.0.1:$(gcomm_port "$node")
wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$(gcomm_port "$node");ist.recv_addr=127.0.0.1:$(ist_port "$node");gcache.size=64M"
wsrep-sst-method=mariabackup
wsrep-sst-receive-address=127.0.0.1:$(sst_port "$node")
wsrep-sst-auth=root:

[mariabackup]
socket=$dir/sock
CNF
}

start_node() {
  local node=$1 dir
  dir=$(node_dir "$node")
  setsid mariadbd --defaults-file="$dir/my.cnf" "${@:2}" </dev/null >/dev/null 2>&1 9>&- &
  echo $! >"$dir/group.pid"
}

# Waits until node $1 answers and has joined the cluster as a synced member.
wait_synced() {
  local node=$1 state=""
  for _ in $(seq $((join_wait_seconds * 2))); do
    state=$(client "$node" -N -e "show status like 'wsrep_local_state_comment'" 2>/dev/null |
      awk '{ print $2 }') || true
    [ "$state" = Synced ] && return 0
    sleep 0.5
  done
  echo "node $node did not reach Synced within ${join_wait_seconds}s (state: ${state:-none})" >&2
  tail -n 30 "$(node_dir "$node")/error.log" >&2 || true
  return 1
}

# Each node runs in a process group of its own (setsid), so the state
# transfer's helpers that it starts (the transfer script, socat, mbstream)
# end with it, even when they outlived a node that failed.
stop_node() {
  local node=$1 pid_file pid
  pid_file="$(node_dir "$node")/group.pid"
  [ -f "$pid_file" ] || return 0
  pid=$(cat "$pid_file")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    for _ in $(seq 600); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid"
  fi
  kill -- -"$pid" 2>/dev/null || true
  rm -f "$pid_file"
}

stop_nodes() {
  local node
  # The last to leave shuts the cluster down; order does not matter here.
  for node in 3 2 1; do stop_node "$node"; done
}

start() {
  if [ -f "$env_file" ]; then
    echo "the Galera cluster already runs (or was left behind: $0 stop)"
    return
  fi
  scripts/setup.sh galera
  [ ! -d "$state_dir" ] || stop_nodes
  rm -rf "$state_dir"
  mkdir -p "$state_dir"
  base_port=$(pick_base_port)
  local node
  for node in "${nodes[@]}"; do
    mkdir -p "$(node_dir "$node")"
    write_config "$node"
    mariadb-install-db --defaults-file="$(node_dir "$node")/my.cnf" --wsrep-on=OFF \
      --auth-root-authentication-method=normal --skip-test-db \
      >"$(node_dir "$node")/install.log" 2>&1 ||
      { cat "$(node_dir "$node")/install.log" >&2; exit 1; }
  done

  # A node that does not join leaves nothing running behind.
  start_node 1 --wsrep-new-cluster
  wait_synced 1 || { stop_nodes; exit 1; }
  client 1 -e "CREATE USER '$test_user'@'%' IDENTIFIED BY '$test_password';
               GRANT ALL PRIVILEGES ON *.* TO '$test_user'@'%' WITH GRANT OPTION;"
  # One joiner at a time: each takes a full copy from a donor.
  for node in 2 3; do
    start_node "$node"
    wait_synced "$node" || { stop_nodes; exit 1; }
  done

  {
    echo "export WIKI_GALERA_USER=$test_user"
    echo "export WIKI_GALERA_PASSWORD='$test_password'"
    for node in "${nodes[@]}"; do echo "export WIKI_GALERA_PORT_$node=$(client_port "$node")"; done
  } >"$env_file"
  echo "Galera cluster of $(client 1 -N -e "show status like 'wsrep_cluster_size'" | awk '{ print $2 }')" \
    "nodes on 127.0.0.1 ports $(client_port 1), $(client_port 2), $(client_port 3)"
}

stop() {
  stop_nodes
  rm -rf "$state_dir"
  echo "Galera cluster stopped"
}

print_env() {
  if [ ! -f "$env_file" ]; then
    echo "no Galera cluster runs; start it with: $0 start" >&2
    exit 1
  fi
  cat "$env_file"
}

mkdir -p "$(dirname "$state_dir")"
exec 9>"$state_dir.lock"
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
