#!/usr/bin/env bash
# Installs the Debian 12 packages that building wiki_query needs, when they
# are missing. Modes add more:
#   quick    scripts/test.sh: the release build's suite, its MariaDB servers
#            and the manual page checks
#   test     scripts/test.sh --all: quick, plus fuzzing (clang), the 64-bit
#            ARM check and the package check (lintian)
#   arm64    cross-building for 64-bit ARM and running it under qemu-user
#   release  scripts/release.sh: arm64, the package check, the hardening
#            check and the bill of materials
#   bench    the benchmarks of bench/ and the profile of scripts/startup_order.sh
#   galera   the three-node cluster of tests/galera
set -euo pipefail
mode=${1:-}

# The MySQL client and its TLS library (AWS-LC: TLS, the login methods'
# hashing and RSA, SHA-224) are built from third_party/, with their local
# patches applied by patch and their start-up tables rewritten by Python
# (scripts/relocation_free/), which the release's checks run too (the
# hardening check, the bills of materials); zlib comes from here.
packages=(cmake g++ make file patch python3 libsqlite3-dev zlib1g-dev sqlite3)
# The suite: openssl makes the test servers' certificates; python3-cryptography
# runs the MySQL 8 login stand-in; strace watches what the program opens;
# time (/usr/bin/time) measures peak memory; groff-base and mandoc render and
# lint the manual page; ccache keeps compiled objects for the next run;
# systemd gives systemd-analyze (the units' checks) and systemd-socket-activate
# (the service started by socket activation), and needs no running systemd;
# logrotate runs the shipped log rotation on a scratch log; pip, setuptools
# and wheel build the Python client from its pyproject.toml; prometheus (with
# promtool) and prometheus-node-exporter scrape the service's metrics.
quick=(libgtest-dev mariadb-server mariadb-client openssl python3 python3-cryptography strace time
       groff-base mandoc ccache systemd logrotate python3-pip python3-setuptools python3-wheel
       prometheus prometheus-node-exporter)
# libFuzzer comes with clang; lintian checks the package.
fuzz=(clang libclang-rt-14-dev)
package_check=(lintian)
arm64=(crossbuild-essential-arm64 qemu-user-static
       libsqlite3-dev:arm64 zlib1g-dev:arm64)
case "$mode" in
  "") ;;
  quick) packages+=("${quick[@]}") ;;
  test) packages+=("${quick[@]}" "${fuzz[@]}" "${package_check[@]}" "${arm64[@]}") ;;
  arm64) packages+=("${arm64[@]}") ;;
  release) packages+=(mandoc "${package_check[@]}" "${arm64[@]}") ;;
  # -DWIKI_BENCHMARKS=ON, whole-process timing and peak memory.
  bench) packages+=("${quick[@]}" libbenchmark-dev hyperfine linux-perf valgrind) ;;
  # The replication library, and the full state transfer by mariabackup,
  # whose script streams through socat and checks ports with ss.
  galera) packages+=(mariadb-server mariadb-client galera-4 mariadb-backup socat iproute2 python3) ;;
  *)
    echo "usage: scripts/setup.sh [quick|test|arm64|release|bench|galera]" >&2
    exit 2
    ;;
esac

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
# The :arm64 libraries come through multiarch, which must know the
# architecture before apt-get update.
if [[ " ${packages[*]} " == *":arm64 "* ]] &&
  ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
