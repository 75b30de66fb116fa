#!/usr/bin/env python3
"""Requests lost through reloads: CALLERS threads ask for an SQLite raw page
in a loop through wiki_query --serve (2 workers) while it gets RELOADS
SIGHUPs, one each time the callers got EVERY more answers. For the shipped
client (clients/python, kept connections) and for a client that connects
for each request and never sends a request again (the README's earlier
one), prints the requests sent and those lost: an error, or a reply that is
not the one-shot run's.

usage: bench/client_reloads.py WIKI_QUERY [RELOADS [EVERY [CALLERS]]]
"""
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

SOURCE_DIR = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "clients", "python"))
from wiki_query_client import Client  # noqa: E402

ITEMS = ["api_w_raw", '{"type":"sqlite","name":"wiki"}', '{"name":"Main"}']


def ask_per_request(socket_path, *items):
    """A connection per request, no resend."""
    data = [item.encode() for item in items]
    header = " ".join([str(len(data))] + [str(len(d)) for d in data]) + "\n"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.connect(socket_path)
        connection.sendall(header.encode() + b"".join(data))
        replies = connection.makefile("rb")
        status, length = replies.readline().split()
        reply = replies.read(int(length))
    return int(status), reply


def run(program, folder, ask, reloads, every, callers):
    socket_path = os.path.join(folder, "wiki.sock")
    expected = subprocess.run([program, *ITEMS], cwd=folder, stdout=subprocess.PIPE).stdout
    service = subprocess.Popen([program, "--serve", socket_path, "--workers", "2"], cwd=folder,
                               stderr=subprocess.DEVNULL)
    while not os.path.exists(socket_path):
        time.sleep(0.01)
    # Each caller counts in its own slot.
    answered, lost, stopping = [0] * callers, [0] * callers, threading.Event()

    def caller(index):
        while not stopping.is_set():
            try:
                ok = ask(socket_path, *ITEMS) == (0, expected)
            except Exception:
                ok = False
            if ok:
                answered[index] += 1
            else:
                lost[index] += 1

    threads = [threading.Thread(target=caller, args=(index,)) for index in range(callers)]
    for thread in threads:
        thread.start()
    for _ in range(reloads):
        target = sum(answered) + every
        while sum(answered) < target:
            time.sleep(0.001)
        service.send_signal(signal.SIGHUP)
    stopping.set()
    for thread in threads:
        thread.join()
    service.send_signal(signal.SIGTERM)
    service.wait()
    return sum(answered) + sum(lost), sum(lost)


def main():
    program = os.path.realpath(sys.argv[1])
    given = [int(arg) for arg in sys.argv[2:5]]
    reloads, every, callers = given + [100, 500, 8][len(given):]
    with tempfile.TemporaryDirectory() as folder:
        with sqlite3.connect(os.path.join(folder, "wiki.db")) as wiki, \
                open(os.path.join(SOURCE_DIR, "db", "schema.sql")) as schema:
            wiki.executescript(schema.read())
            wiki.execute("insert into data (title, data) values ('Main', 'Hello, <wiki>')")
        wiki.close()
        shipped = Client(os.path.join(folder, "wiki.sock"))
        for name, ask in [("shipped client, kept connections", lambda path, *items: shipped.ask(*items)),
                          ("a connection per request, no resend", ask_per_request)]:
            sent, lost = run(program, folder, ask, reloads, every, callers)
            print(f"{name}: {sent} requests through {reloads} reloads, {callers} callers, {lost} lost")


if __name__ == "__main__":
    main()
