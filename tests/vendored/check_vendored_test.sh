#!/usr/bin/env bash
# scripts/check_vendored.sh on a small vendored tree of its own: it passes on
# a pristine tree whose README.vendored lists its patches, and fails, naming
# the fault, on a changed release file, an added file, a patch the README
# does not list, a listed patch that is not there, and a stray file in
# patches/.
#
# usage: tests/vendored/check_vendored_test.sh
set -euo pipefail
check=$(realpath "$(dirname "$0")/../../scripts/check_vendored.sh")
work=$(mktemp -d /tmp/wiki-check-vendored.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=false

# A fresh tree in $work/root: one release file, two patches, both listed.
fresh_tree() {
  rm -rf "$work/root"
  local tree=$work/root/third_party/lib
  mkdir -p "$tree/patches"
  echo 'int release;' >"$tree/lib.c"
  (cd "$tree" && sha256sum -- lib.c >UPSTREAM.sha256)
  printf 'Subject: one\n' >"$tree/patches/0001-one.patch"
  printf 'Subject: two\n' >"$tree/patches/0100-two.patch"
  printf 'Local patches:\n- 0001-one.patch: the first.\n- 0100-two.patch: the second,\n  on two lines.\n' \
    >"$tree/README.vendored"
  echo "$tree"
}

# CASE, then the words the check must print (empty: it must pass).
expect() {
  local name=$1 words=$2 output status=0
  output=$("$check" "$work/root" 2>&1) || status=$?
  if [ -z "$words" ]; then
    [ "$status" -eq 0 ] || { echo "FAIL $name: exit $status: $output"; failed=true; }
  elif [ "$status" -eq 0 ] || [[ "$output" != *"$words"* ]]; then
    echo "FAIL $name: exit $status, expected \"$words\" in: $output"
    failed=true
  fi
}

tree=$(fresh_tree)
expect "pristine" ""

tree=$(fresh_tree)
echo 'int changed;' >"$tree/lib.c"
expect "release file changed" "lib.c: FAILED"

tree=$(fresh_tree)
echo 'int added;' >"$tree/added.c"
expect "file added" "not in the release"

tree=$(fresh_tree)
sed -i '/0100-two.patch/d' "$tree/README.vendored"
expect "patch not listed" "does not list"

tree=$(fresh_tree)
rm "$tree/patches/0001-one.patch"
expect "listed patch missing" "does not hold"

tree=$(fresh_tree)
echo 'notes' >"$tree/patches/notes.txt"
expect "stray file in patches" "not a numbered patch"

$failed && exit 1
echo "check_vendored.sh: every case as expected"
