#!/usr/bin/env bash
# Renders the manual page as a reader sees it, with groff's man macros and,
# when it is installed, with mandoc, and looks for what went wrong before: a
# BSD header, spaces inside quoted JSON, typographic quotes where a command
# needs straight ones, roff escapes left over, a literal hyphenated across
# lines, and any warning of the formatter.
#
# usage: tests/doc/man_page_test.sh PAGE
set -euo pipefail
page=${1:?usage: tests/doc/man_page_test.sh PAGE}
failed=false
fail() {
  echo "$1: $2"
  failed=true
}

# Plain text at 80 columns: no colours, no overstrike.
render_groff() { groff -man -Tutf8 -ww -P-cbou -rLL=78n "$page"; }
render_mandoc() { mandoc -Tutf8 -Owidth=78 "$page" | sed 's/.\x08//g'; }

check() {
  local renderer=$1 text warnings
  warnings=$(mktemp)
  text=$("render_$renderer" 2>"$warnings")
  [ ! -s "$warnings" ] || fail "$renderer" "warnings: $(cat "$warnings")"
  rm -f "$warnings"

  grep -q '^WIKI_QUERY(1) .*General Commands Manual.* WIKI_QUERY(1)$' <<<"$text" ||
    fail "$renderer" "no 'General Commands Manual' header"
  ! grep -n 'BSD' <<<"$text" || fail "$renderer" "a BSD header"
  ! grep -nE '[{,:]"[[:space:]]|[[:space:]]"[,:}]' <<<"$text" ||
    fail "$renderer" "a space inside quoted JSON"
  # As UTF-8 bytes, which match in any locale (a "\u" escape needs a UTF-8 one).
  ! grep -nF -e $'\xe2\x80\x9c' -e $'\xe2\x80\x9d' -e $'\xe2\x80\x98' -e $'\xe2\x80\x99' <<<"$text" ||
    fail "$renderer" "typographic quotes"
  ! grep -nE '\\[(&%e]|\\f' <<<"$text" || fail "$renderer" "a roff escape left over"
  ! grep -nE $'"[^ ]*(-|\xe2\x80\x90)$' <<<"$text" ||
    fail "$renderer" "a literal hyphenated at a line's end"
  local literal
  for literal in \
    '{"data":"TEXT","title":"NAME"}' \
    '{"num":"2"}' \
    '{"exist":"1"}' \
    '{"data":[...],"language":{...}}' \
    "\$ db='{\"type\":\"sqlite\",\"name\":\"wiki\"}'" \
    "\$ wiki_query api_w_raw \"\$db\" '{\"name\":\"Main page\"}'" \
    '{"data":[...],"language":{"render":"","tool":""}}' \
    'open ./lang/en-US.json: no such file or directory' \
    'wiki_query -h | --help | --version'; do
    grep -qF -- "$literal" <<<"$text" || fail "$renderer" "missing or broken: $literal"
  done
}

check groff
if command -v mandoc >/dev/null; then
  check mandoc
else
  echo "mandoc not installed: rendered with groff only"
fi
if $failed; then exit 1; fi
echo "the manual page renders cleanly"
