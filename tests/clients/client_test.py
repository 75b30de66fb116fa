#!/usr/bin/env python3
"""The shipped Python client (clients/python/wiki_query_client.py) against a
real wiki_query --serve on SQLite wikis, and against a stand-in service for
the faults a real one does not show on demand: a reply cut short, bytes that
are no reply, no reply at all.

The main case is a web server's load: 8 threads, each on its kept
connection, through ten reloads and a worker killed in the middle of a
request; every reply must be a one-shot run's, byte for byte, and none lost.

usage: tests/clients/client_test.py WIKI_QUERY SCHEMA [unittest options]
"""
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

RELOAD_STARTED = re.compile(r"event=reload(?![-\w])")

SOURCE_DIR = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "clients", "python"))
from wiki_query_client import (Client, CutReplyError, Fallback, NoReplyError,  # noqa: E402
                               ProtocolError, ReplyTimeoutError)

PROGRAM = os.path.realpath(sys.argv.pop(1))
SCHEMA = os.path.realpath(sys.argv.pop(1))
DB = '{"type":"sqlite","name":"wiki"}'
SLOW_DB = '{"type":"sqlite","name":"slow"}'


def raw(title, db=DB):
    return ["api_w_raw", db, '{"name":"%s"}' % title]


def one_shot(items, cwd):
    run = subprocess.run([PROGRAM, *items], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return run.returncode, run.stdout


def make_wiki(path, pages):
    with sqlite3.connect(path) as wiki, open(SCHEMA) as schema:
        wiki.executescript(schema.read())
        wiki.executemany("insert into data (title, data) values (?, ?)", pages.items())
    wiki.close()


def eventually(done, timeout=20):
    give_up = time.monotonic() + timeout
    while not done():
        if time.monotonic() > give_up:
            return False
        time.sleep(0.005)
    return True


class Service:
    """wiki_query --serve in `folder` on a socket there, until stopped."""

    def __init__(self, folder, socket_path, workers=2):
        self.folder = folder
        self.socket_path = socket_path
        self.log_path = socket_path + ".log"
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(
                [PROGRAM, "--serve", socket_path, "--workers", str(workers)], cwd=folder,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        # Callers wait in the socket's queue from its bind on.
        if not eventually(lambda: os.path.exists(socket_path) or self.process.poll() is not None):
            raise RuntimeError("the service made no socket")
        if self.process.poll() is not None:
            raise RuntimeError("the service ended: " + self.log())

    def workers(self):
        pid = self.process.pid
        with open(f"/proc/{pid}/task/{pid}/children") as children:
            return [int(worker) for worker in children.read().split()]

    def worker_with_file_open(self, path):
        for worker in self.workers():
            try:
                descriptors = os.listdir(f"/proc/{worker}/fd")
                if any(os.readlink(f"/proc/{worker}/fd/{fd}") == path for fd in descriptors):
                    return worker
            except OSError:  # it ended meanwhile
                pass
        return None

    def log(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


class WikiFolder(unittest.TestCase):
    """A wiki in a folder of its own: a small page, one of some hundred KiB
    (a reply that takes several reads), and a second file, slow.db, for the
    request that a test holds up."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.folder = self.scratch.name
        self.socket_path = os.path.join(self.folder, "wiki.sock")
        make_wiki(os.path.join(self.folder, "wiki.db"),
                  {"Main": "Hello, <wiki>", "Big": "0123456789abcdef" * 20000})
        make_wiki(os.path.join(self.folder, "slow.db"), {"Main": "held up"})
        self.services = []

    def tearDown(self):
        for service in self.services:
            if service.process.poll() is None:
                service.stop()
        self.scratch.cleanup()

    def start_service(self, workers=2):
        service = Service(self.folder, self.socket_path, workers)
        self.services.append(service)
        return service

    def expected(self, items):
        return one_shot(items, self.folder)

    def client(self, *args, **kwargs):
        """A Client whose connection in this thread is closed at the end."""
        client = Client(*args, **kwargs)
        self.addCleanup(client.close)
        return client


class Load:
    """Threads that ask in a loop through one Client, each thread on its own
    kept connection, each with its own requests."""

    def __init__(self, client, requests_of_thread, expected):
        self.client = client
        self.expected = expected
        self.answered = [0] * len(requests_of_thread)
        self.failures = []
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.ask_until_stopped, args=(index, requests),
                                         daemon=True)
                        for index, requests in enumerate(requests_of_thread)]
        for thread in self.threads:
            thread.start()

    def ask_until_stopped(self, index, requests):
        turn = 0
        while not self.stopping.is_set():
            items = requests[turn % len(requests)]
            turn += 1
            try:
                reply = self.client.ask(*items)
            except Exception as error:  # each is a lost request
                self.failures.append(f"thread {index}: {items[0]}: {error!r}")
                continue
            if reply != self.expected[tuple(items)]:
                self.failures.append(f"thread {index}: {items}: got {reply[0]}, {reply[1][:80]!r}")
            else:
                self.answered[index] += 1
        self.client.close()

    def total(self):
        return sum(self.answered)

    def progressed(self, by):
        start = self.total()
        return eventually(lambda: self.total() >= start + by)

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join()


class UnderLoad(WikiFolder):
    def test_eight_threads_through_ten_reloads_and_a_killed_worker(self):
        service = self.start_service(workers=2)
        client = self.client(self.socket_path)
        # Each thread its own hash, beside the pages all ask.
        requests_of_thread = [[raw("Main"), raw("Big"), ["api_func_sha224", f"thread {index}"]]
                              for index in range(8)]
        expected = {tuple(items): self.expected(items)
                    for requests in requests_of_thread for items in requests}
        victim_items = raw("Main", SLOW_DB)
        victim_expected = self.expected(victim_items)
        victim_reply = []

        # The victim's request waits on the write lock, in a worker of its
        # own (asked before the load, so that a worker takes it at once),
        # and that worker is killed while the threads ask.
        slow_path = os.path.join(self.folder, "slow.db")
        writer = sqlite3.connect(slow_path, isolation_level=None)
        writer.execute("begin exclusive")
        victim = threading.Thread(target=lambda: victim_reply.append(client.ask(*victim_items)),
                                  daemon=True)
        victim.start()
        self.assertTrue(eventually(lambda: service.worker_with_file_open(slow_path)))
        busy = service.worker_with_file_open(slow_path)
        self.assertIsNotNone(busy)
        load = Load(client, requests_of_thread, expected)
        self.addCleanup(load.stop)
        # Well inside the 5 s that a read waits for a writer.
        eventually(lambda: load.total() >= 20, timeout=2)
        os.kill(busy, signal.SIGKILL)
        writer.execute("commit")
        writer.close()

        workers_before = set(service.workers())
        for reload in range(1, 11):
            self.assertTrue(load.progressed(200), "the service answers between reloads")
            service.process.send_signal(signal.SIGHUP)
            # Taken before the next, so that no two signals merge into one.
            # "event=reloaded" and "event=reload-failed" end a reload; this one starts it.
            self.assertTrue(
                eventually(lambda: len(RELOAD_STARTED.findall(service.log())) == reload))
        self.assertTrue(load.progressed(200), "the new workers answer")
        self.assertTrue(eventually(lambda: not workers_before & set(service.workers())),
                        "the reloads replaced the workers")
        load.stop()
        victim.join(60)

        sent = load.total() + len(load.failures) + 1
        print(f"\n{sent} requests, {len(load.failures)} lost or wrong, through 10 reloads and a "
              f"worker killed; answers per thread {load.answered}", file=sys.stderr)
        self.assertEqual(load.failures, [])
        self.assertEqual(victim_reply, [victim_expected], "the killed worker's request, sent again")
        self.assertIn("signal 9", service.log())
        self.assertEqual(service.stop(), 0)


class ThroughTheService(WikiFolder):
    def test_replies_are_one_shot_runs(self):
        self.start_service(workers=1)
        client = self.client(self.socket_path)
        for items in [raw("Main"), raw("Big"), raw("No such page"), ["api_w_raw", "{}"], ["--version"],
                      [b"api_func_sha224", "caf\u00e9".encode("latin-1")]]:
            self.assertEqual(client.ask(*items), self.expected(items), items)
        # No run can take a NUL byte in an argument: the service's answer.
        nul = ["api_func_sha224", "a\0b"]
        self.assertEqual(client.ask(*nul), (2, b""))
        self.assertEqual(Fallback(PROGRAM, self.folder).ask([item.encode() for item in nul], 5), (2, b""))

    def test_a_forked_child_does_not_share_the_parents_connection(self):
        # A web server that forks its workers after making the client.
        self.start_service(workers=2)
        client = self.client(self.socket_path)
        theirs, ours = ["api_func_sha224", "child"], ["api_func_sha224", "parent"]
        expected_theirs, expected_ours = self.expected(theirs), self.expected(ours)
        self.assertEqual(client.ask(*ours), expected_ours)
        child = os.fork()
        if child == 0:
            status = 0
            try:
                for _ in range(300):
                    status |= client.ask(*theirs) != expected_theirs
            except BaseException:
                status = 1
            os._exit(status)
        replies = [client.ask(*ours) for _ in range(300)]
        _, status = os.waitpid(child, 0)
        self.assertEqual(replies, [expected_ours] * 300)
        self.assertEqual(status, 0, "the child got its own replies")


class WhenTheSocketIsMissing(WikiFolder):
    def test_the_fallback_runs_the_program_until_the_service_is_back(self):
        runs = os.path.join(self.folder, "runs")
        counting = os.path.join(self.folder, "counting_wiki_query")
        with open(counting, "w") as script:
            script.write(f'#!/bin/sh\necho run >> "{runs}"\nexec "{PROGRAM}" "$@"\n')
        os.chmod(counting, 0o755)
        client = self.client(self.socket_path, fallback=Fallback(counting, cwd=self.folder))

        self.assertEqual(client.ask(*raw("Main")), self.expected(raw("Main")), "no socket file")
        stale = socket.socket(socket.AF_UNIX)
        stale.bind(self.socket_path)
        stale.close()
        self.assertEqual(client.ask(*raw("Big")), self.expected(raw("Big")), "nothing listening")
        os.unlink(self.socket_path)
        self.start_service()
        self.assertEqual(client.ask(*raw("Main")), self.expected(raw("Main")), "the service")
        with open(runs) as file:
            self.assertEqual(len(file.readlines()), 2, "the fallback ran only while the socket was missing")

    def test_without_a_fallback_it_tries_once_more_then_raises(self):
        client = self.client(self.socket_path, retry_delay=0.2)
        started = time.monotonic()
        with self.assertRaises(NoReplyError):
            client.ask(*raw("Main"))
        self.assertGreaterEqual(time.monotonic() - started, 0.2)


# A stand-in service's actions, one per request it reads: bytes to send, a
# tuple of pieces to send a moment apart, or one of these.
OK = b"0 5\nhello"
CLOSE = "close"  # no byte, and the connection closed
HANG = "hang"  # no byte, and the connection kept open


class StandIn:
    """A listening socket whose connections act out a script: one list of
    actions per connection, in the order they are accepted."""

    def __init__(self, path, scripts):
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(path)
        self.listener.listen(8)
        self.scripts = list(scripts)
        self.accepted = 0
        self.closed = 0
        self.held = []
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        for actions in self.scripts:
            try:
                connection, _ = self.listener.accept()
            except OSError:  # closed: the test is over
                return
            self.accepted += 1
            for action in actions:
                if not read_request(connection):
                    break
                if action == CLOSE:
                    break
                if action == HANG:
                    self.held.append(connection)
                    break
                for piece in action if isinstance(action, tuple) else (action,):
                    connection.sendall(piece)
                    time.sleep(0.02)
            if connection not in self.held:
                connection.close()
                self.closed += 1

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.thread.join()
        self.listener.close()
        for connection in self.held:
            connection.close()


def read_request(connection):
    """Reads one whole request frame; False when the caller closed first."""
    data = b""
    while b"\n" not in data:
        more = connection.recv(4096)
        if not more:
            return False
        data += more
    header, data = data.split(b"\n", 1)
    needed = sum(int(length) for length in header.split()[1:])
    while len(data) < needed:
        more = connection.recv(4096)
        if not more:
            return False
        data += more
    return True


class WhenTheServiceMisbehaves(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.socket_path = os.path.join(self.scratch.name, "stand-in.sock")

    def tearDown(self):
        self.scratch.cleanup()

    def stand_in(self, scripts):
        stand_in = StandIn(self.socket_path, scripts)
        self.addCleanup(stand_in.close)
        return stand_in

    def client(self, *args, **kwargs):
        client = Client(self.socket_path, *args, **kwargs)
        self.addCleanup(client.close)
        return client

    def test_what_each_reply_gives(self):
        cases = [
            ("no byte: sent again, once", [[CLOSE], [OK]], (0, b"hello"), 2),
            ("no byte twice: not a third time", [[CLOSE], [CLOSE], [OK]], NoReplyError, 2),
            ("a cut reply is not sent again", [[b"0 10\nabc"], [OK]], CutReplyError, 1),
            ("a cut header", [[b"0 1"], [OK]], CutReplyError, 1),
            ("not a reply", [[b"HTTP/1.1 400 Bad Request\r\n\r\n"]], ProtocolError, 1),
            ("a status past 255", [[b"256 0\n"]], ProtocolError, 1),
            ("bytes past the reply", [[b"0 2\nabcd"]], ProtocolError, 1),
            ("a reply in pieces", [[(b"0", b" 5\nhe", b"llo")]], (0, b"hello"), 1),
            ("an empty reply", [[b"0 0\n"]], (0, b""), 1),
        ]
        for name, scripts, outcome, connections in cases:
            with self.subTest(name):
                stand_in = StandIn(self.socket_path, scripts)
                try:
                    client = Client(self.socket_path, timeout=5)
                    if isinstance(outcome, tuple):
                        self.assertEqual(client.ask("api_func_sha224", "x"), outcome)
                    else:
                        with self.assertRaises(outcome):
                            client.ask("api_func_sha224", "x")
                    self.assertEqual(stand_in.accepted, connections)
                    client.close()
                finally:
                    stand_in.close()
                    os.unlink(self.socket_path)

    def test_a_cut_reply_says_how_much_came(self):
        self.stand_in([[b"0 10\nabc"]])
        with self.assertRaises(CutReplyError) as raised:
            self.client().ask("api_func_sha224", "x")
        self.assertEqual((raised.exception.received, raised.exception.expected), (8, 15))
        self.assertIn("after 8 of 15 bytes", str(raised.exception))

    def test_a_connection_closed_while_idle_does_not_use_up_the_resend(self):
        # The first connection answers and is closed (a reload); the next
        # one closes without a byte (a worker killed): the request is still
        # answered, on the third.
        stand_in = self.stand_in([[OK], [CLOSE], [OK]])
        client = self.client()
        self.assertEqual(client.ask("api_func_sha224", "x"), (0, b"hello"))
        self.assertTrue(eventually(lambda: stand_in.closed >= 1))
        self.assertEqual(client.ask("api_func_sha224", "x"), (0, b"hello"))
        self.assertEqual(stand_in.accepted, 3)

    def test_a_reply_late_past_the_timeout_raises_and_the_next_request_connects_anew(self):
        stand_in = self.stand_in([[HANG], [OK]])
        client = self.client(timeout=0.3)
        started = time.monotonic()
        with self.assertRaises(ReplyTimeoutError):
            client.ask("api_func_sha224", "x")
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertEqual(client.ask("api_func_sha224", "x"), (0, b"hello"))
        self.assertEqual(stand_in.accepted, 2)

    def test_requests_past_the_services_limits_are_refused_here(self):
        client = self.client()
        with self.assertRaises(ValueError):
            client.ask("api_func_sha224", *["x"] * 64)
        with self.assertRaises(ValueError):
            client.ask("api_func_sha224", b"x" * (64 * 1024 * 1024))
        with self.assertRaises(TypeError):
            client.ask("api_func_sha224", 17)


if __name__ == "__main__":
    unittest.main()
