#!/usr/bin/env bash
# Builds build/wiki_query and answers one request of each route on the demo
# wiki (an SQLite file made from demo/wiki.sql; no server needed). Leaves
# demo/wiki.db behind for trying requests by hand inside demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# A build/ that came along with a copy of the checkout belongs to the other
# checkout, and CMake refuses it: start it afresh.
cache=build/CMakeCache.txt
if [ -f "$cache" ] && ! grep -qxF "CMAKE_CACHEFILE_DIR:INTERNAL=$PWD/build" "$cache" &&
  ! grep -qxF "CMAKE_CACHEFILE_DIR:INTERNAL=$(pwd -P)/build" "$cache"; then
  echo "build/ was configured in another directory; building it afresh"
  rm -rf build
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target wiki_query -j2 >/dev/null
file build/wiki_query

rm -f demo/wiki.db
sqlite3 demo/wiki.db <db/schema.sql
sqlite3 demo/wiki.db <demo/wiki.sql

scripts/demo_requests.sh build/wiki_query
