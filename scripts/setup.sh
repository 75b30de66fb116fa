#!/usr/bin/env bash
# Installs the Debian 12 packages that building (and, with "test", testing)
# wiki_query needs, when they are missing.
set -euo pipefail

# The MySQL client is built from third_party/ with OpenSSL (TLS, the login
# methods' hashing and RSA) and zlib.
packages=(cmake g++ make file libsqlite3-dev nettle-dev libssl-dev zlib1g-dev sqlite3)
if [ "${1:-}" = test ]; then
  # openssl makes the test servers' certificates; python3-cryptography runs
  # the MySQL 8 login stand-in; strace watches what the program opens.
  packages+=(libgtest-dev mariadb-server mariadb-client hyperfine clang libclang-rt-14-dev
             openssl python3 python3-cryptography strace)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
