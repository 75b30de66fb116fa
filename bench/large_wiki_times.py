#!/usr/bin/env python3
"""Every route's time on the large wiki (bench/large_wiki.py) at 1,000 pages
and at PAGES pages, without the indexes of src/route/tool/wiki_indexes.h and
with them, one-shot (the median of hyperfine's runs) and through one
`wiki_query --batch` co-process (the median of the requests after a first),
on SQLite and, when the test server runs (tests/mariadb/server.sh), on
MariaDB. Prints each figure as it comes, then a table: ms per route and
size, and the ratio of PAGES to 1,000 pages with the indexes.

  large_wiki_times.py [BUILD_DIR] [PAGES]     (default: build, 100000)

The wikis are made once and kept in LARGE_WIKI_DIR (default
/tmp/large-wiki-bench): the SQLite files wiki-N.db, the MariaDB databases
large_wiki_N. RUNS (default 20) caps the runs of each figure; BACKENDS
(default "sqlite mariadb") picks the back ends, INDEXES (default "without
with") the states, and the table then shows "-" for the others. The MariaDB server's buffer
pool is set to 2 GiB for the run, as a server for a wiki this size would
have it.
"""
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import large_wiki  # noqa: E402

GENERATOR_STAMP = large_wiki.VERSION
MOST_RUNS = int(os.environ.get("RUNS", "20"))
BATCH_SECONDS = 3.0


def frame(items):
    data = [item.encode() for item in items]
    return (" ".join([str(len(data))] + [str(len(d)) for d in data]) + "\n").encode() + b"".join(
        data)


def items_of(request, db_set):
    _, route, other_set = request
    items = [route, json.dumps(db_set)]
    if other_set is not None:
        items.append(json.dumps(other_set))
    return items


def one_shot(program, items, work):
    """Median ms of hyperfine's runs and the reply's length; for a request
    that gets no reply, the time of one run."""
    before = time.perf_counter()
    reply = subprocess.run([program] + items, cwd=work, capture_output=True, timeout=120)
    if not reply.stdout:
        return (time.perf_counter() - before) * 1e3, 0
    command = " ".join(shlex.quote(item) for item in [program, items[0]] + items[1:])
    with tempfile.NamedTemporaryFile(suffix=".json") as export:
        subprocess.run(["hyperfine", "-N", "--warmup", "1", "--min-runs", "3", "--max-runs",
                        str(MOST_RUNS), "--export-json", export.name, command],
                       cwd=work, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        result = json.load(open(export.name))["results"][0]
    return result["median"] * 1e3, len(reply.stdout)


class Co_process:
    def __init__(self, program, work):
        self.process = subprocess.Popen([program, "--batch"], cwd=work, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)

    def ask(self, request_frame):
        self.process.stdin.write(request_frame)
        self.process.stdin.flush()
        status, length = self.process.stdout.readline().split()
        reply = self.process.stdout.read(int(length))
        if status != b"0":
            sys.exit(f"--batch answered status {status!r}")
        return reply

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def through_batch(co_process, items):
    """Median ms of the requests after a first, and the reply's length; for
    a request that gets no reply, the time of the first."""
    request_frame = frame(items)
    before = time.perf_counter()
    reply = co_process.ask(request_frame)
    if not reply:
        return (time.perf_counter() - before) * 1e3, 0
    times = []
    started = time.monotonic()
    while len(times) < 3 or (len(times) < MOST_RUNS and time.monotonic() - started < BATCH_SECONDS):
        before = time.perf_counter()
        co_process.ask(request_frame)
        times.append((time.perf_counter() - before) * 1e3)
    return statistics.median(times), len(reply)


def shown(ms, length):
    """The figure in ms, or the time after which no reply came."""
    if length == 0:
        return f"empty ({ms / 1e3:.1f} s)"
    return f"{ms:.1f}" if ms >= 10 else f"{ms:.2f}"


class Sqlite_wiki:
    name = "SQLite"

    def end_leftovers(self):
        pass

    def __init__(self, directory, pages):
        self.path = os.path.join(directory, f"wiki-{pages}.db")
        stamp = self.path + ".made"
        if not (os.path.exists(self.path) and os.path.exists(stamp)
                and open(stamp).read() == GENERATOR_STAMP):
            print(f"making {self.path}", flush=True)
            large_wiki.write_sqlite(pages, self.path)
            open(stamp, "w").write(GENERATOR_STAMP)
        self.db_set = {"type": "sqlite", "name": self.path[:-3]}

    def indexes(self, action):
        large_wiki.change_indexes(action, "sqlite", self.path)


class Mariadb_wiki:
    name = "MariaDB"

    def __init__(self, directory, pages):
        self.database = f"large_wiki_{pages}"
        stamp = os.path.join(directory, self.database + ".made")
        if not (os.path.exists(stamp) and open(stamp).read() == GENERATOR_STAMP):
            print(f"loading {self.database}", flush=True)
            large_wiki.load_mariadb(pages, self.database)
            open(stamp, "w").write(GENERATOR_STAMP)
        self.db_set = {"type": "mysql", "name": self.database,
                       "mysql_user": os.environ["WIKI_TEST_MYSQL_USER"],
                       "mysql_pw": os.environ["WIKI_TEST_MYSQL_PASSWORD"],
                       "mysql_host": "127.0.0.1", "mysql_port": os.environ["WIKI_TEST_MYSQL_PORT"]}

    def indexes(self, action):
        large_wiki.change_indexes(action, "mysql", self.database)

    def end_leftovers(self):
        """A statement the client gave up on runs on in the server and would
        slow the requests timed after it: each is cancelled."""
        found = subprocess.run(large_wiki.mariadb_client(
            None, "-N", "-e", "select id from information_schema.processlist where db = "
            f"'{self.database}' and command in ('Query', 'Execute') and id <> connection_id()"),
            capture_output=True, text=True, check=True)
        for thread in found.stdout.split():
            subprocess.run(large_wiki.mariadb_client(None, "-e", f"kill query {int(thread)}"),
                           stderr=subprocess.DEVNULL)


def mariadb_running():
    source = large_wiki.SOURCE_DIR
    found = subprocess.run(["tests/mariadb/server.sh", "env"], cwd=source, capture_output=True,
                           text=True)
    if found.returncode != 0:
        return False
    for line in found.stdout.splitlines():
        if line.startswith("export "):
            name, value = line[len("export "):].split("=", 1)
            os.environ[name] = shlex.split(value)[0]
    subprocess.run(large_wiki.mariadb_client(
        None, "-e", "set global innodb_buffer_pool_size = 2147483648"), check=True)
    return True


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    pages = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    program = os.path.join(build, "wiki_query")
    directory = os.environ.get("LARGE_WIKI_DIR", "/tmp/large-wiki-bench")
    os.makedirs(os.path.join(directory, "lang"), exist_ok=True)
    with open(os.path.join(directory, "lang", "en-US.json"), "w") as language:
        language.write('{"tool": "tool", "render": "render"}')
    backends = os.environ.get("BACKENDS", "sqlite mariadb").split()
    kinds = [Sqlite_wiki] if "sqlite" in backends else []
    if "mariadb" in backends:
        if mariadb_running():
            kinds.append(Mariadb_wiki)
        else:
            print("no test MariaDB server (tests/mariadb/server.sh start): SQLite only")
    sizes = [1000] if pages == 1000 else [1000, pages]
    states = [{"without": False, "with": True}[state]
              for state in os.environ.get("INDEXES", "without with").split()]

    figures = {}  # (back end, pages, indexed, label) -> (one-shot, batch)
    for kind in kinds:
        for size in sizes:
            wiki = kind(directory, size)
            for indexed in states:
                wiki.indexes("add" if indexed else "drop")
                co_process = Co_process(program, directory)
                for request in large_wiki.requests(size):
                    items = items_of(request, wiki.db_set)
                    alone = one_shot(program, items, directory)
                    if alone[1] == 0:
                        wiki.end_leftovers()
                    batch = through_batch(co_process, items)
                    if batch[1] == 0:
                        wiki.end_leftovers()
                    figures[(kind.name, size, indexed, request[0])] = (alone, batch)
                    print(f"{kind.name} {size} {'with' if indexed else 'without'} indexes, "
                          f"{request[0]}: one-shot {shown(*alone)}, --batch {shown(*batch)} (ms)",
                          flush=True)
                co_process.close()

    largest = sizes[-1]
    for kind in kinds:
        print(f"\n{kind.name}: median ms, (a) without indexes, (b) with; "
              f"ratio {largest:,} (b) / 1,000 (b)")
        header = ["request"]
        for mode in ("one-shot", "--batch"):
            header += [f"{mode} {size:,} {mark}" for size in sizes for mark in ("(a)", "(b)")]
            header.append(f"{mode} ratio")
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
        for request in large_wiki.requests(largest):
            row = [request[0]]
            for mode in (0, 1):
                for size in sizes:
                    for indexed in (False, True):
                        figure = figures.get((kind.name, size, indexed, request[0]))
                        row.append(shown(*figure[mode]) if figure else "-")
                small = figures.get((kind.name, 1000, True, request[0]))
                large = figures.get((kind.name, largest, True, request[0]))
                ratio = (large[mode][0] / small[mode][0]
                         if small and large and small[mode][1] and large[mode][1] else None)
                row.append(f"{ratio:.2f}" if ratio is not None else "-")
            print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
