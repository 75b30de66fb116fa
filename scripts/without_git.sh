#!/usr/bin/env bash
# Runs a command as on a machine without Git: the folders of PATH that hold
# no git stay as they are; each one that does is replaced by a scratch
# folder of links to everything in it but git (removed afterwards).
#
# usage: scripts/without_git.sh COMMAND [ARGUMENT...]
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: scripts/without_git.sh COMMAND [ARGUMENT...]" >&2; exit 2; }
scratch=$(mktemp -d /tmp/wiki-without-git.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
IFS=: read -r -a path_dirs <<<"$PATH"
new_path=()
for dir in "${path_dirs[@]}"; do
  if [ -e "$dir/git" ]; then
    copy="$scratch/${#new_path[@]}"
    mkdir "$copy"
    ln -s "$dir"/* "$copy"/
    rm -f "$copy/git"
    dir=$copy
  fi
  new_path+=("$dir")
done
PATH=$(IFS=:; echo "${new_path[*]}") "$@"
