#!/usr/bin/env python3
"""How evenly the random page route picks, as the program runs it (seeded by
the kernel): 100 requests per ordinary page of the 1,000-page wiki of
bench/large_wiki.py through one co-process, and the chi-square of the counts
against the 99 % point for as many degrees of freedom. A benchmark's check,
not a test: its outcome varies from run to run.

  random_page_check.py [BUILD_DIR]      (default: build; the wiki is kept in
                                         LARGE_WIKI_DIR, /tmp/large-wiki-bench)
"""
import collections
import json
import os
import sqlite3
import subprocess
import sys
from statistics import NormalDist

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import large_wiki  # noqa: E402


def main():
    program = os.path.join(os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build"),
                           "wiki_query")
    directory = os.environ.get("LARGE_WIKI_DIR", "/tmp/large-wiki-bench")
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "random-check-1000.db")
    large_wiki.write_sqlite(1000, path)
    with sqlite3.connect(path) as db:
        ordinary = [title for (title,) in db.execute(
            "select title from data where title not like 'user:%' and title not like "
            "'category:%' and title not like 'file:%'")]
    items = [b"api_w_random", json.dumps({"type": "sqlite", "name": path[:-3]}).encode()]
    frame = (" ".join([str(len(items))] + [str(len(item)) for item in items]) + "\n").encode()
    frame += b"".join(items)
    draws = 100 * len(ordinary)
    co_process = subprocess.Popen([program, "--batch"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
    counts = collections.Counter()
    for _ in range(draws):
        co_process.stdin.write(frame)
        co_process.stdin.flush()
        _, length = co_process.stdout.readline().split()
        counts[json.loads(co_process.stdout.read(int(length)))["data"]] += 1
    co_process.stdin.close()
    co_process.wait()
    strays = set(counts) - set(ordinary)
    if strays:
        sys.exit(f"pages that are not ordinary came out: {sorted(strays)[:5]}")
    expected = draws / len(ordinary)
    chi_square = sum((counts[title] - expected) ** 2 / expected for title in ordinary)
    freedom = len(ordinary) - 1
    # The Wilson-Hilferty approximation of the chi-square distribution's point.
    z = NormalDist().inv_cdf(0.99)
    bound = freedom * (1 - 2 / (9 * freedom) + z * (2 / (9 * freedom)) ** 0.5) ** 3
    print(f"{draws} draws over {len(ordinary)} ordinary pages, {len(counts)} of them drawn; "
          f"chi-square {chi_square:.1f}, 99 % point {bound:.1f} ({freedom} degrees of freedom)")
    os.remove(path)


if __name__ == "__main__":
    main()
