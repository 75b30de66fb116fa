#!/usr/bin/env python3
"""The service's metrics as Prometheus gets them, the way the README sets it
up: `wiki_query --status SOCKET --format prometheus --output FILE` (what
wiki-query-metrics@.service runs) into the textfile collector's folder of a
real prometheus-node-exporter, scraped by a real Prometheus; both started
here on loopback ports with a temporary configuration. A query of
wiki_query_requests_total gives the counts sent; promtool finds the text
clean; no user name or password of a data source appears anywhere.

usage: tests/monitoring/prometheus_test.py WIKI_QUERY
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

PASSWORD = "Pw-of-the-prometheus-test-42"
USER = "user_of_the_prometheus_test"


def frame(items):
    data = [item.encode() for item in items]
    return (" ".join([str(len(data))] + [str(len(item)) for item in data]) + "\n").encode() + b"".join(data)


def ask(path, items):
    with socket.socket(socket.AF_UNIX) as connection:
        connection.settimeout(20)
        connection.connect(path)
        connection.sendall(frame(items))
        reply = b""
        while b"\n" not in reply or len(reply) < reply.index(b"\n") + 1 + int(reply.split(b"\n")[0].split()[1]):
            chunk = connection.recv(65536)
            if not chunk:
                raise RuntimeError("no reply")
            reply += chunk
        return reply


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def closed_port():
    return free_port()  # nothing listens once the probe is closed


def wait_for(check, timeout, what):
    give_up = time.monotonic() + timeout
    while time.monotonic() < give_up:
        result = check()
        if result:
            return result
        time.sleep(0.1)
    raise SystemExit(f"FAIL: {what} within {timeout} s")


def query(port, expression):
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expression})
    try:
        with urllib.request.urlopen(url, timeout=5) as answer:
            return json.load(answer)["data"]["result"]
    except OSError:
        return None


def main():
    program = os.path.abspath(sys.argv[1])
    for tool in ("prometheus", "prometheus-node-exporter", "promtool"):
        if shutil.which(tool) is None:
            print(f"SKIP: no {tool} (scripts/setup.sh quick installs it)")
            return 77
    work = tempfile.mkdtemp(prefix="wiki_prometheus.")
    started = []
    try:
        sock = os.path.join(work, "wiki.sock")
        started.append(subprocess.Popen([program, "--serve", sock, "--workers", "2"], cwd=work,
                                        stderr=subprocess.DEVNULL))
        wait_for(lambda: os.path.exists(sock), 10, "the service's socket")
        sent = {"api_func_sha224": 7, "other": 3, "api_w_random": 3}
        for count in range(7):
            ask(sock, ["api_func_sha224", f"text {count}"])
        for _ in range(3):
            ask(sock, ["no_such_route"])
        db_set = json.dumps({"type": "mysql", "name": "wikidb", "mysql_user": USER, "mysql_pw": PASSWORD,
                             "mysql_host": "127.0.0.1", "mysql_port": str(closed_port())})
        for _ in range(2):
            ask(sock, ["api_w_random", db_set])
        # An SQLite file whose name needs escaping in a label.
        ask(sock, ["api_w_random", json.dumps({"type": "sqlite", "name": 'odd "file"\\\nname'})])

        collector = os.path.join(work, "node-exporter")
        os.mkdir(collector)
        metrics = os.path.join(collector, "wiki-query-test.prom")
        subprocess.run([program, "--status", sock, "--format", "prometheus", "--output", metrics], check=True)
        text = open(metrics).read()
        lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
        if lint.returncode != 0 or lint.stdout or lint.stderr:
            raise SystemExit(f"FAIL: promtool check metrics: {lint.stdout}{lint.stderr}")
        for secret in (PASSWORD, USER):
            if secret in text:
                raise SystemExit(f"FAIL: {secret} in the metrics")

        exporter_port = free_port()
        started.append(subprocess.Popen(
            ["prometheus-node-exporter", f"--web.listen-address=127.0.0.1:{exporter_port}",
             "--collector.disable-defaults", "--collector.textfile",
             f"--collector.textfile.directory={collector}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        prometheus_port = free_port()
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as out:
            out.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: node\n"
                      f"    static_configs:\n      - targets: ['127.0.0.1:{exporter_port}']\n")
        started.append(subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={work}/data",
             f"--web.listen-address=127.0.0.1:{prometheus_port}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

        def counts():
            result = query(prometheus_port, "wiki_query_requests_total")
            if not result:
                return None
            return {series["metric"]["route"]: float(series["value"][1]) for series in result}

        got = wait_for(counts, 60, "Prometheus's first scrape of the metrics")
        for route, count in sent.items():
            if got.get(route) != count:
                raise SystemExit(f"FAIL: wiki_query_requests_total{{route={route!r}}} is {got.get(route)}, "
                                 f"{count} were sent; Prometheus has {got}")
        unsent = {route: count for route, count in got.items() if route not in sent and count != 0}
        if unsent:
            raise SystemExit(f"FAIL: requests counted that were not sent: {unsent}")
        everything = json.dumps(query(prometheus_port, '{__name__=~"wiki_query_.+"}'))
        for secret in (PASSWORD, USER):
            if secret in everything:
                raise SystemExit(f"FAIL: {secret} in what Prometheus scraped")
        if "127.0.0.1" not in everything:
            raise SystemExit("FAIL: the MySQL data source is not among the scraped series")
        odd = query(prometheus_port, "wiki_query_source_logins_total")
        if not any(series["metric"].get("source") == 'odd "file"\\\nname.db' for series in odd):
            raise SystemExit(f"FAIL: the oddly named SQLite file is not a source as named: {odd}")

        # A service that no longer answers: the file says so.
        started[0].terminate()
        started[0].wait(30)
        down = subprocess.run([program, "--status", sock, "--format", "prometheus", "--output", metrics])
        if down.returncode != 1 or "wiki_query_up 0" not in open(metrics).read():
            raise SystemExit("FAIL: a service that does not answer does not leave wiki_query_up 0")
        print(f"Prometheus scraped {got}; promtool check metrics is clean")
        return 0
    finally:
        for process in reversed(started):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(20)
                except subprocess.TimeoutExpired:
                    process.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
