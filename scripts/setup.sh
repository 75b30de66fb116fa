#!/usr/bin/env bash
# Installs the Debian 12 packages that building wiki_query needs, when they
# are missing. Modes add more:
#   test     testing, packaging and the 64-bit ARM check (all of the below)
#   arm64    cross-building for 64-bit ARM and running it under qemu-user
#   release  scripts/release.sh: arm64 and the package check
set -euo pipefail

# The MySQL client and its TLS library (AWS-LC: TLS, the login methods'
# hashing and RSA, SHA-224) are built from third_party/; zlib comes from here.
packages=(cmake g++ make file libsqlite3-dev zlib1g-dev sqlite3)
if [ "${1:-}" = test ]; then
  # openssl makes the test servers' certificates; python3-cryptography runs
  # the MySQL 8 login stand-in; strace watches what the program opens.
  packages+=(libgtest-dev mariadb-server mariadb-client hyperfine time clang libclang-rt-14-dev
             openssl python3 python3-cryptography strace)
fi
mode=${1:-}
# libbenchmark-dev for -DWIKI_BENCHMARKS=ON; lintian and mandoc check the
# package and the manual page.
case "$mode" in test) packages+=(libbenchmark-dev) ;; esac
case "$mode" in test | release) packages+=(lintian mandoc) ;; esac
arm64=false
case "$mode" in
  test | arm64 | release)
    arm64=true
    packages+=(crossbuild-essential-arm64 qemu-user-static
               libsqlite3-dev:arm64 zlib1g-dev:arm64)
    ;;
esac

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
# The :arm64 libraries come through multiarch, which must know the
# architecture before apt-get update.
if $arm64 && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
fi
# The Galera cluster of tests/galera: the replication library, and the full
# state transfer by mariabackup, whose script streams through socat.
if [ "${1:-}" = galera ]; then
  packages+=(mariadb-server mariadb-client galera-4 mariadb-backup socat iproute2 python3)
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
