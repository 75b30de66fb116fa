#!/usr/bin/env bash
# Runs a command as on a machine without Git: PATH holds every command it
# held before but git (links in a scratch folder, removed afterwards).
#
# usage: scripts/without_git.sh COMMAND [ARGUMENT...]
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: scripts/without_git.sh COMMAND [ARGUMENT...]" >&2; exit 2; }
bin=$(mktemp -d /tmp/wiki-without-git.XXXXXX)
trap 'rm -rf "$bin"' EXIT
IFS=: read -r -a path_dirs <<<"$PATH"
for dir in "${path_dirs[@]}"; do
  for command in "$dir"/*; do
    name=$(basename "$command")
    [ "$name" = git ] || [ -e "$bin/$name" ] || ln -s "$command" "$bin/$name"
  done
done
PATH=$bin "$@"
