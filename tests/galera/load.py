#!/usr/bin/env python3
"""Requests read node 1 of the Galera cluster (tests/galera/cluster.sh) while a
writer commits through node 2: new posts in the big topic, new changes with
their revisions, changed experience. Every reply must parse and be whole:
the topic lists every post from 1 up without a gap, every listed change has
its revision (both are written in one transaction, so a reply that read
them at different moments would show a change without one).

    tests/galera/load.py [BUILD_DIR] [SECONDS]

Prints, per route, the requests made, the failures and the median time, and
the writer's commits. Exits 1 on any failure.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATABASE = "wiki_galera_load"


def cluster_env():
    lines = subprocess.run([os.path.join(ROOT, "tests/galera/cluster.sh"), "env"], check=True,
                           capture_output=True, text=True).stdout
    env = {}
    for line in lines.splitlines():
        name, value = line.removeprefix("export ").split("=", 1)
        env[name] = value.strip("'")
    return env


def client_command(env, node, database=None):
    command = ["mariadb", "--no-defaults", "--protocol=tcp", "-h127.0.0.1",
               f"-P{env[f'WIKI_GALERA_PORT_{node}']}", f"-u{env['WIKI_GALERA_USER']}",
               f"-p{env['WIKI_GALERA_PASSWORD']}"]
    return command + ([database] if database else [])


def load_wiki(env):
    subprocess.run(client_command(env, 1) + ["-e", f"drop database if exists {DATABASE}; "
                                             f"create database {DATABASE} character set utf8mb4"],
                   check=True)
    with open(os.path.join(ROOT, "db/schema.sql"), "rb") as schema:
        subprocess.run(client_command(env, 1, DATABASE), stdin=schema, check=True)
    data = subprocess.run([sys.executable, os.path.join(ROOT, "bench/bench_wiki.py")],
                          check=True, capture_output=True).stdout
    subprocess.run(client_command(env, 1, DATABASE), input=data, check=True)


def written_posts(env, node):
    # Waits for the node to apply what the cluster has committed so far.
    query = ("set session wsrep_sync_wait = 1; "
             "select count(*) from topic where data = 'written'")
    return int(subprocess.run(client_command(env, node, DATABASE) + ["-N", "-e", query],
                              check=True, capture_output=True, text=True).stdout)


class Writer(threading.Thread):
    """One connection to node 2 that commits a transaction every few ms."""

    def __init__(self, env):
        super().__init__(daemon=True)
        self.process = subprocess.Popen(client_command(env, 2, DATABASE), stdin=subprocess.PIPE,
                                        text=True)
        self.stopping = threading.Event()

    def run(self):
        post = 1000
        while not self.stopping.is_set():
            post += 1
            title = f"Written page {post}"
            date = f"2026-12-02 {post:08d}"
            self.process.stdin.write(
                "begin;"
                f"insert into topic values ('1', '{post}', 'written', 'd', 'User {post % 50}', '', '');"
                f"insert into history (id, title, data, date, ip, send, leng, hide, type) values "
                f"('1', '{title}', 'text', '{date}', 'User {post % 50}', 'new', '+1', '', '');"
                f"insert into rc (id, title, date, type) values ('1', '{title}', '{date}', '');"
                f"update user_set set data = '{post}' where id = 'User 3' and name = 'experience';"
                "commit;\n")
            self.process.stdin.flush()
            time.sleep(0.005)

    def stop(self):
        self.stopping.set()
        self.join()
        self.process.stdin.write("quit\n")
        self.process.stdin.close()
        if self.process.wait() != 0:
            raise RuntimeError("the writer failed")


def check_topic(reply):
    posts = reply["data"]
    ids = [int(post["id"]) for post in posts]
    assert len(ids) >= 1000 and ids == list(range(1, len(ids) + 1)), "posts missing"
    assert all(set(post) == {"blind", "data", "date", "id", "ip", "ip_render"} for post in posts)
    assert all(post["ip_render"] for post in posts), "a contributor not rendered"
    assert reply["language"] == {"render": "render", "tool": "tool"}


def check_changes(reply):
    assert len(reply) == 50, f"{len(reply)} changes"
    for change in reply:
        assert len(change) == 9 and all(isinstance(item, str) for item in change)
        assert change[2] and change[7], f"change {change[1]} without its revision"


def check_raw(reply):
    assert reply == {"data": "Welcome to the wiki.", "title": "Main page"}


def check_contributor(reply):
    assert "User 3" in reply["data"] and "(tool)" in reply["data"]


ROUTES = [
    ("topic", "api_topic", {"topic_num": "1", "ip": "Boss"}, check_topic),
    ("recent_change", "api_recent_change", {"set_type": "edit", "limit": "50", "ip": "Boss"},
     check_changes),
    ("raw", "api_w_raw", {"name": "Main page"}, check_raw),
    ("contributor", "api_func_ip", {"data": "User 3", "ip": "Boss"}, check_contributor),
]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60
    env = cluster_env()
    load_wiki(env)
    db_set = json.dumps({"type": "mysql", "name": DATABASE, "mysql_user": env["WIKI_GALERA_USER"],
                         "mysql_pw": env["WIKI_GALERA_PASSWORD"], "mysql_host": "127.0.0.1",
                         "mysql_port": env["WIKI_GALERA_PORT_1"]})
    times = {name: [] for name, *_ in ROUTES}
    failures = {name: [] for name, *_ in ROUTES}

    with tempfile.TemporaryDirectory() as work:
        os.mkdir(os.path.join(work, "lang"))
        with open(os.path.join(work, "lang/en-US.json"), "w") as language:
            json.dump({"tool": "tool", "render": "render"}, language)
        writer = Writer(env)
        writer.start()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for name, route, request, check in ROUTES:
                start = time.monotonic()
                run = subprocess.run([os.path.join(build, "wiki_query"), route, db_set,
                                      json.dumps(request)], cwd=work, capture_output=True)
                times[name].append(time.monotonic() - start)
                try:
                    assert run.returncode == 0, f"exit status {run.returncode}"
                    check(json.loads(run.stdout.decode("utf-8")))
                except (AssertionError, ValueError, KeyError, TypeError) as error:
                    failures[name].append(f"{error}: {run.stdout[:200]!r}")
        writer.stop()
    written = [written_posts(env, node) for node in (1, 2, 3)]

    print(f"{'route':<14} {'requests':>8} {'failures':>8} {'median':>9}")
    for name, *_ in ROUTES:
        print(f"{name:<14} {len(times[name]):>8} {len(failures[name]):>8} "
              f"{statistics.median(times[name]) * 1e3:>7.1f}ms")
        for failure in failures[name][:3]:
            print(f"  {failure}")
    print(f"writer: {written[1]} transactions committed through node 2 in {seconds:.0f} s; "
          f"posts written as seen by nodes 1, 2, 3: {written}")
    return 1 if any(failures.values()) or len(set(written)) != 1 else 0


if __name__ == "__main__":
    sys.exit(main())
