#!/usr/bin/python3
"""Records a seed for mysql_client_fuzz from a real session: relays one client
connection to a MySQL/MariaDB server and writes what the server sent, packet
by packet, in the fuzzer's input format (fuzz/README.md).

  record_session.py --server HOST:PORT --request N --out FILE [--as-mysql]
                    -- COMMAND [ARGUMENT...]

Listens on a free port of 127.0.0.1, runs COMMAND with every "{port}" in its
arguments replaced by that port, relays the one connection COMMAND makes, and
writes FILE: the byte N (the fuzzer's request index, which must name the
request COMMAND sends), then one record per server packet, marked as a new
turn when the client wrote in between.

The greeting is changed on its way, as the fuzzer's transport changes it: it
never offers TLS (the session must be readable to be recorded). --as-mysql
also marks it as a MySQL server's, so that the client prepares each statement
in a request of its own before running it.
"""

import argparse
import selectors
import socket
import subprocess
import sys

RECORD_NEW_TURN = 0x01
RECORD_NEW_REPLY = 0x04
MAX_RECORD_PAYLOAD = 0xFFFF
GREETING_PROTOCOL = 10
CLIENT_MYSQL = 0x0001  # CLIENT_LONG_PASSWORD, which MariaDB servers leave clear
CLIENT_SSL = 0x0800
ACCEPT_SECONDS = 30
SESSION_SECONDS = 60


def change_greeting(payload, as_mysql):
    """The greeting with TLS no longer offered (and, with as_mysql, the
    server looking like MySQL)."""
    if not payload or payload[0] != GREETING_PROTOCOL:
        return payload
    version_end = payload.find(b"\0", 1)
    if version_end < 0:
        return payload
    at = version_end + 1 + 4 + 8 + 1
    if at + 2 > len(payload):
        return payload
    capabilities = int.from_bytes(payload[at:at + 2], "little") & ~CLIENT_SSL
    if as_mysql:
        capabilities |= CLIENT_MYSQL
    return payload[:at] + capabilities.to_bytes(2, "little") + payload[at + 2:]


class Recording:
    """The server's packets as records, each knowing whether the client wrote
    before it."""

    def __init__(self, as_mysql):
        self.as_mysql = as_mysql
        self.pending = b""
        self.records = bytearray()
        self.packets = 0
        self.sequence = 0
        self.client_wrote = False

    def from_server(self, data):
        """Whole packets of the server's bytes, changed where need be."""
        self.pending += data
        out = bytearray()
        while len(self.pending) >= 4:
            length = int.from_bytes(self.pending[:3], "little")
            if len(self.pending) < 4 + length:
                break
            header, payload = self.pending[:4], self.pending[4:4 + length]
            self.pending = self.pending[4 + length:]
            if self.packets == 0:
                payload = change_greeting(payload, self.as_mysql)
            self.record(header[3], payload)
            out += header + payload
        return bytes(out)

    def record(self, sequence, payload):
        if len(payload) > MAX_RECORD_PAYLOAD:
            sys.exit("record_session: a packet of %d bytes does not fit a record" % len(payload))
        flags = RECORD_NEW_TURN if self.client_wrote and self.packets > 0 else 0
        # In one turn, the numbers start again with the reply to the next
        # command that the client sent ahead (a prepare and its execute).
        if not flags and self.packets > 0 and sequence != (self.sequence + 1) & 0xFF:
            flags = RECORD_NEW_REPLY
        self.records += bytes([flags]) + len(payload).to_bytes(2, "little") + payload
        self.packets += 1
        self.sequence = sequence
        self.client_wrote = False


def relay(client, server, recording):
    selector = selectors.DefaultSelector()
    selector.register(client, selectors.EVENT_READ, server)
    selector.register(server, selectors.EVENT_READ, client)
    open_sides = 2
    while open_sides == 2:
        events = selector.select(timeout=SESSION_SECONDS)
        if not events:
            sys.exit("record_session: the session stalled")
        for key, _ in events:
            data = key.fileobj.recv(65536)
            if not data:
                open_sides -= 1
                break
            if key.fileobj is server:
                data = recording.from_server(data)
            else:
                recording.client_wrote = True
            if data:
                key.data.sendall(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", required=True, help="HOST:PORT of the real server")
    parser.add_argument("--request", required=True, type=int, help="the fuzzer's request index")
    parser.add_argument("--out", required=True, help="the seed file to write")
    parser.add_argument("--as-mysql", action="store_true")
    parser.add_argument("command", nargs="+")
    arguments = parser.parse_args()
    host, _, port = arguments.server.rpartition(":")

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(ACCEPT_SECONDS)
    relay_port = str(listener.getsockname()[1])
    command = [part.replace("{port}", relay_port) for part in arguments.command]
    program = subprocess.Popen(command, stdout=subprocess.PIPE)

    client, _ = listener.accept()
    server = socket.create_connection((host, int(port)), timeout=ACCEPT_SECONDS)
    recording = Recording(arguments.as_mysql)
    relay(client, server, recording)
    client.close()
    server.close()
    reply, _ = program.communicate(timeout=SESSION_SECONDS)

    with open(arguments.out, "wb") as seed:
        seed.write(bytes([arguments.request]) + recording.records)
    print("%s: %d packets, reply of %d bytes" % (arguments.out, recording.packets, len(reply)))


if __name__ == "__main__":
    main()
