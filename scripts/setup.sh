#!/usr/bin/env bash
# Installs the Debian 12 packages that building (and, with "test", testing)
# wiki_query needs, when they are missing.
set -euo pipefail

packages=(cmake g++ make file libsqlite3-dev libmariadb-dev nettle-dev libssl-dev zlib1g-dev sqlite3)
if [ "${1:-}" = test ]; then
  packages+=(libgtest-dev mariadb-server mariadb-client hyperfine time clang libclang-rt-14-dev)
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
