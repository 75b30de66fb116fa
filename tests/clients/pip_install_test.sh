#!/usr/bin/env bash
# pip builds the client module from the source tree (clients/python: its
# pyproject.toml, setuptools) with no network, into a folder of its own,
# where Python then imports the same file at the version it declares.
#
# usage: tests/clients/pip_install_test.sh PYTHON
set -euo pipefail
python=$1
# Debian's python3-pip, python3-setuptools and python3-wheel (scripts/setup.sh
# quick); setuptools before 70.1 builds a wheel only with the wheel package.
if ! "$python" -c 'import importlib.util as u, sys
sys.exit(any(u.find_spec(name) is None for name in ("pip", "setuptools", "wheel")))'; then
  echo "skipped: $python lacks pip, setuptools or wheel"
  exit 77
fi
source=$(realpath "$(dirname "$0")/../../clients/python")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A copy: pip builds in the tree it is given and leaves build/ there.
cp -r "$source" "$work/source"
"$python" -m pip install --quiet --no-build-isolation --no-index --no-deps --root-user-action=ignore \
  --target "$work/site" "$work/source"
cmp "$source/wiki_query_client.py" "$work/site/wiki_query_client.py"
version=$(cd "$work" && PYTHONPATH="$work/site" "$python" -c \
  'import wiki_query_client; print(wiki_query_client.__file__, wiki_query_client.__version__)')
[ "$version" = "$work/site/wiki_query_client.py $(sed -n 's/^__version__ = "\(.*\)"$/\1/p' "$source/wiki_query_client.py")" ] ||
  { echo "imported: $version"; exit 1; }
metadata=("$work"/site/wiki_query_client-*.dist-info/METADATA)
grep -qx "Version: ${version##* }" "${metadata[0]}" || { echo "the metadata's version differs"; exit 1; }
echo "pip installs wiki_query_client ${version##* } from the source tree"
