#!/usr/bin/env bash
# The source's date without Git: the steps that date a build (the bill of
# materials, scripts/release.sh's SOURCE_DATE_EPOCH) run in a tree as `git
# archive` exports it, with Git hidden from PATH, and give the commit's time.
# From a clone, HEAD is exported first; in an exported tree (a release
# tarball), that tree is the one checked.
#
# usage: tests/release/source_date_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:?usage: tests/release/source_date_test.sh BUILD_DIR}")
source_dir=$(realpath "$(dirname "$0")/../..")
unset SOURCE_DATE_EPOCH
work=$(mktemp -d /tmp/wiki-source-date.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=false
fail() {
  echo "FAIL: $1"
  failed=true
}

without_git() { "$source_dir/scripts/without_git.sh" "$@"; }

clone=false
if [ -e "$source_dir/.git" ] && command -v git >/dev/null; then clone=true; fi
if $clone; then
  tree="$work/export"
  mkdir "$tree"
  (umask 002 && git -C "$source_dir" archive HEAD | tar -x -C "$tree")
  expected=$(git -C "$source_dir" log -1 --format=%ct HEAD)
  # The clone itself: its history gives the same date.
  [ "$("$source_dir/scripts/source_date.sh")" = "$expected" ] || fail "the clone's date is not HEAD's"
else
  tree=$source_dir
  expected=$(cat "$tree/packaging/source_date")
fi
[[ "$expected" =~ ^[0-9]+$ ]] || fail "packaging/source_date of an exported tree holds '$expected'"

# The release's date step.
got=$(without_git "$tree/scripts/source_date.sh") || fail "source_date.sh failed without Git"
[ "$got" = "$expected" ] || fail "source_date.sh gave '$got', not the commit's $expected"
got=$(SOURCE_DATE_EPOCH=86400 without_git "$tree/scripts/source_date.sh")
[ "$got" = 86400 ] || fail "SOURCE_DATE_EPOCH set by hand did not win: '$got'"

# The bill of materials, dated the same way.
if without_git "$tree/scripts/sbom.py" "$build/wiki_query" "$build/wiki_query.map" "$tree" "$build" \
  "$work/wiki_query.spdx.json"; then
  created=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["creationInfo"]["created"])' \
    "$work/wiki_query.spdx.json")
  want=$(date -u -d "@$expected" +%Y-%m-%dT%H:%M:%SZ)
  [ "$created" = "$want" ] || fail "the bill of materials is dated $created, not $want"
else
  fail "sbom.py failed without Git"
fi

# No date at all is an error that says what to do, not a made-up date.
mkdir -p "$work/undated/packaging"
printf '$Format:%%ct$\n' >"$work/undated/packaging/source_date"
if message=$(without_git "$tree/scripts/source_date.sh" "$work/undated" 2>&1); then
  fail "a tree without a date got one: $message"
elif [[ "$message" != *SOURCE_DATE_EPOCH* ]]; then
  fail "no date, and no word of SOURCE_DATE_EPOCH: $message"
fi

# A stamp and a history that disagree are refused.
if $clone; then
  disagree="$work/disagree"
  mkdir -p "$disagree/packaging"
  echo 1000000000 >"$disagree/packaging/source_date"
  git -C "$disagree" init -q
  git -C "$disagree" add packaging/source_date
  GIT_COMMITTER_DATE=@1500000000 git -C "$disagree" -c user.name=test -c user.email=test@invalid \
    commit -q -m stamp
  if "$tree/scripts/source_date.sh" "$disagree" >/dev/null 2>&1; then
    fail "a stamp that disagrees with the history was taken"
  fi
fi

$failed && exit 1
echo "source date $expected, with and without Git"
