#!/usr/bin/python3
"""A server that lies, for the tests: it relays a real session with the test
MariaDB and changes one server packet on purpose, or plays a broken greeting
or TLS start on its own.

Listens on 127.0.0.1 at a free port, printed as "port N" on the first line of
standard output. Each connection it serves ends with one line, a JSON object
of strings:
  altered   "1" once the change was made in this connection
  answer    what the client sent back to a file request, hex ("none": nothing)
  closed    "1" when the client closed the connection

Relay modes (--upstream PORT; the relay takes TLS out of the server's greeting,
and parses replies so that the change lands where it is meant to and sequence
numbers stay in order):
  prepare_error_format  the first prepare is answered with an ERR whose text
                        is a format string
  prepare_extra_eof, prepare_extra_ok, prepare_extra_err
                        an extra EOF, OK or ERR packet right after the first
                        prepare's OK
  prepare_damaged_param the first parameter definition cut to three bytes
  result_ok_injected    an OK packet after the first row of the first binary
                        result set
  text_result_malformed the session's first reply replaced by a text result
                        set claiming 2^32-1 columns with one definition
  local_file            the session's first query answered with a request for
                        the file --file (LOAD DATA LOCAL)
  order_CHANGE_PLACE    one packet out of order, all else as the server sent
                        it. CHANGE: duplicate (sent twice with one number),
                        drop (left out, the numbers of the rest kept), future
                        (its number 100 ahead). PLACE: rows (the first row of
                        the first binary result set), columns (the first column
                        definition of the first prepare reply that has one),
                        login (duplicate: the greeting; drop and future: the
                        answer to the login, numbered as if one packet before
                        it were lost, or 100 ahead)
  first_answer_err      the first command after the session's first ROLLBACK
                        (the next request of a co-process; a quit is let
                        through) answered with an ERR of code --code, then
                        the connection closed (--keep-open: kept open, and
                        nothing more answered)
  end_marker            an end marker (--marker eof: an EOF packet with the
                        result's own status; ok: the OK-form marker of
                        CLIENT_DEPRECATE_EOF) put in front of one packet of
                        the first binary result set that has rows (--place
                        column: the packet after the column count, where the
                        first definition is due, or the end of the skipped
                        ones; row: the first row; last_row: the last row;
                        end: its end) or of the first prepare reply with
                        columns (--place prepared_column: the first column
                        definition; prepared_param: the first parameter's),
                        the rest following as the server sent it, numbered
                        on; with --replace, the marker takes that packet's
                        place; with --late MS, the packets after the marker
                        are sent MS milliseconds later. Only
                        the first connection is changed: a request run again
                        on a fresh one meets the true answer
  prepare_id_reused     the first prepare reply after that ROLLBACK carries
                        the id of the session's first prepared statement
  prepare_id_in_use     the session's second prepare reply carries the first's
                        id, while that statement is still open
  stall_at_rollback     the first query that starts with ROLLBACK (the end of
                        a request's snapshot) and all after it are never
                        forwarded nor answered: a server that stopped there
  ok_after_rollback     the answer to that first ROLLBACK query sent in one
                        write with an OK packet after it, numbered as the
                        first answer to the client's next command
Own modes:
  greeting_progress     an ERR with code 65535 (a progress report) in place
                        of the greeting
  tls_garbage           offers TLS, then answers the client's hello with noise
  tls_close             offers TLS, then closes in the middle of its hello
  tls_big_certificate   offers TLS with a certificate of 1 MB
"""

import argparse
import datetime
import json
import os
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time

CLIENT_PROTOCOL_41 = 0x200
CLIENT_SSL = 0x800
CLIENT_SECURE_CONNECTION = 0x8000
CLIENT_PLUGIN_AUTH = 0x80000
CLIENT_DEPRECATE_EOF = 0x1000000
SERVER_MORE_RESULTS_EXIST = 0x8
COM_QUIT = 0x01
COM_QUERY = 0x03
COM_STMT_PREPARE = 0x16
COM_STMT_EXECUTE = 0x17

ORDER_MODES = tuple("order_%s_%s" % (change, place) for change in ("duplicate", "drop", "future")
                    for place in ("rows", "columns", "login"))
RELAY_MODES = ("prepare_error_format", "prepare_extra_eof", "prepare_extra_ok",
               "prepare_extra_err", "prepare_damaged_param", "result_ok_injected",
               "text_result_malformed", "local_file", "stall_at_rollback", "first_answer_err",
               "prepare_id_reused", "prepare_id_in_use", "ok_after_rollback", "end_marker") + ORDER_MODES
END_PLACES = ("column", "prepared_column", "prepared_param", "row", "last_row", "end")
OWN_MODES = ("greeting_progress", "tls_garbage", "tls_close", "tls_big_certificate")
WAIT_SECONDS = 15
# The client's query that starts with ROLLBACK, among the command bytes.
ROLLBACK_QUERY = 0x100
# Quit, a statement's long data and its close have no reply.
NO_REPLY = (0x01, 0x18, 0x19)

EOF_PACKET = b"\xfe\x00\x00\x02\x00"
OK_PACKET = b"\x00\x00\x00\x02\x00\x00\x00"
FORMAT_TEXT = b"%s%s%s%s%s%s%s%s%n"


class Closed(Exception):
    """The other side closed the connection."""


def error_packet(code, message):
    return b"\xff" + struct.pack("<H", code) + b"#42000" + message


def length_encoded(data, position):
    first = data[position]
    if first < 0xFB:
        return first, position + 1
    size = {0xFC: 2, 0xFD: 3, 0xFE: 8}.get(first, 0)
    return int.from_bytes(data[position + 1:position + 1 + size], "little"), position + 1 + size


class Packets:
    """MySQL packets over one socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = bytearray()

    def _receive(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Closed()
            self.buffer += chunk
        data = bytes(self.buffer[:count])
        del self.buffer[:count]
        return data

    def read(self):
        """(sequence number, payload)"""
        header = self._receive(4)
        length = header[0] | header[1] << 8 | header[2] << 16
        return header[3], self._receive(length)

    def write(self, sequence, payload):
        self.write_together([(sequence, payload)])

    def write_together(self, numbered):
        """[sequence, payload] pairs in one send, so that they arrive together."""
        self.sock.sendall(b"".join(struct.pack("<I", len(payload))[:3] + bytes([sequence & 0xFF])
                                   + payload for sequence, payload in numbered))


def is_eof(payload):
    return payload[:1] == b"\xfe" and len(payload) < 9


def status_of(payload):
    """The status flags of an EOF or OK packet."""
    if payload[:1] == b"\xfe" and len(payload) >= 5 and len(payload) < 9:
        return struct.unpack_from("<H", payload, 3)[0]
    position = 1
    _, position = length_encoded(payload, position)
    _, position = length_encoded(payload, position)
    return struct.unpack_from("<H", payload, position)[0] if position + 2 <= len(payload) else 0


class Relay:
    """One client's session with the real server, with one change made."""

    # end_marker changes the first connection only.
    marker_put = False

    def __init__(self, client, server, arguments):
        self.client = Packets(client)
        self.server = Packets(server)
        self.mode = arguments.mode
        self.file_name = arguments.file
        self.code = arguments.code
        self.keep_open = arguments.keep_open
        self.place = arguments.place
        self.marker = arguments.marker
        self.late = arguments.late / 1000.0
        self.replace = arguments.replace
        self.deprecate_eof = False
        self.report = {"altered": "", "answer": "none", "closed": ""}
        self.commands = []  # client commands whose replies are still due
        self.first_rows = []
        self.result_sets = []  # [column count, first row, end] indexes per result set
        self.first_column = 0  # of the last prepare reply; 0 when it has none
        self.first_parameter = 0  # likewise
        self.first_statement_id = None
        self.rolled_back = False  # the session's first ROLLBACK was sent
        self.lock = threading.Lock()

    def run(self):
        self.login()
        upward = threading.Thread(target=self.client_to_server, daemon=True)
        upward.start()
        try:
            while True:
                with self.lock:
                    command = self.commands.pop(0) if self.commands else None
                if command is None:
                    # Nothing is due: the client's next command comes first.
                    if not upward.is_alive():
                        return
                    upward.join(0.01)
                    continue
                self.relay_reply(command)
        except Closed:
            return

    def login(self):
        """Passes the handshake through until the server's OK or ERR, with TLS
        taken out of the greeting so that the session stays readable."""
        sequence, greeting = self.server.read()
        if greeting[:1] == b"\x0a":
            at = greeting.index(b"\x00", 1) + 1 + 4 + 8 + 1
            capabilities = struct.unpack_from("<H", greeting, at)[0] & ~CLIENT_SSL
            greeting = greeting[:at] + struct.pack("<H", capabilities) + greeting[at + 2:]
        self.client.write(sequence, greeting)
        if self.mode == "order_duplicate_login":
            self.client.write(sequence, greeting)
            self.report["altered"] = "1"
        while True:
            sequence, payload = self.client.read()
            if sequence == 1:
                self.deprecate_eof = bool(struct.unpack_from("<I", payload)[0] & CLIENT_DEPRECATE_EOF)
            self.server.write(sequence, payload)
            sequence, payload = self.server.read()
            if not self.report["altered"] and self.mode in ("order_drop_login", "order_future_login"):
                sequence += 1 if self.mode == "order_drop_login" else 100
                self.report["altered"] = "1"
            self.client.write(sequence, payload)
            if payload[:1] in (b"\x00", b"\xff"):
                return

    def client_to_server(self):
        try:
            while True:
                sequence, payload = self.client.read()
                command = payload[:1]
                if self.mode == "local_file" and command[0] == COM_QUERY and not self.report["altered"]:
                    self.ask_for_file()
                    continue
                if (self.mode == "first_answer_err" and self.rolled_back and command[0] != COM_QUIT
                        and not self.report["altered"]):
                    self.report["altered"] = "1"
                    self.client.write(1, error_packet(self.code, b"not serving"))
                    if not self.keep_open:
                        raise Closed()
                    while True:
                        self.client.read()
                rollback = payload.startswith(bytes([COM_QUERY]) + b"ROLLBACK")
                self.rolled_back = self.rolled_back or rollback
                if self.mode == "stall_at_rollback" and (
                        self.report["altered"] or payload[:9] == bytes([COM_QUERY]) + b"ROLLBACK"):
                    self.report["altered"] = "1"
                    continue
                with self.lock:
                    self.commands.append(ROLLBACK_QUERY if rollback else command[0] if command else -1)
                self.server.write(sequence, payload)
        except (Closed, OSError):
            self.report["closed"] = "1"
            try:
                self.server.sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def ask_for_file(self):
        """Answers a query with a file request; the real server never sees it."""
        self.report["altered"] = "1"
        self.client.write(1, b"\xfb" + self.file_name.encode())
        _, answer = self.client.read()
        self.report["answer"] = answer.hex()
        self.client.write(3, error_packet(1148, b"The used command is not allowed"))

    def relay_reply(self, command):
        rollback = command == ROLLBACK_QUERY
        if rollback:
            command = COM_QUERY
        if command == COM_STMT_PREPARE:
            packets = self.read_prepare_reply()
        elif command in (COM_QUERY, COM_STMT_EXECUTE):
            packets = self.read_result_reply()
        elif command in NO_REPLY:
            return
        else:
            packets = [self.server.read()[1]]
        packets, late_from = self.put_end_marker(command, packets)
        numbered = self.alter_order(command, [[index + 1, payload]
                                              for index, payload in enumerate(self.alter(command, packets))])
        if late_from is not None:
            # One write, so that the client reads the marker and the rest
            # together; or the rest after a pause.
            self.client.write_together(numbered[:late_from])
            if late_from < len(numbered):
                time.sleep(self.late)
                self.client.write_together(numbered[late_from:])
            return
        if rollback and self.mode == "ok_after_rollback" and not self.report["altered"]:
            self.report["altered"] = "1"
            self.client.write_together(numbered + [[1, OK_PACKET]])
            return
        for sequence, payload in numbered:
            self.client.write(sequence, payload)

    def read_prepare_reply(self):
        _, first = self.server.read()
        packets = [first]
        self.first_column = 0
        self.first_parameter = 0
        if first[:1] != b"\x00":
            return packets
        columns, parameters = struct.unpack_from("<HH", first, 5)
        for count, is_columns in ((parameters, False), (columns, True)):
            if count:
                if is_columns:
                    self.first_column = len(packets)
                else:
                    self.first_parameter = len(packets)
                packets += [self.server.read()[1] for _ in range(count)]
                if not self.deprecate_eof:
                    packets.append(self.server.read()[1])
        return packets

    def read_result_reply(self):
        """Every packet of the reply; self.first_rows holds where each result
        set's rows begin."""
        packets = []
        self.first_rows = []
        self.result_sets = []
        while True:
            _, first = self.server.read()
            count_at = len(packets)
            packets.append(first)
            if first[:1] in (b"\x00", b"\xff"):
                if first[:1] == b"\xff" or not status_of(first) & SERVER_MORE_RESULTS_EXIST:
                    return packets
                continue
            columns, position = length_encoded(first, 0)
            # With metadata caching, a flag says whether the definitions follow.
            if position >= len(first) or first[position]:
                packets += [self.server.read()[1] for _ in range(columns)]
            if not self.deprecate_eof:
                packets.append(self.server.read()[1])
            self.first_rows.append(len(packets))
            while True:
                _, row = self.server.read()
                packets.append(row)
                if row[:1] == b"\xff" or is_eof(row):
                    break
            self.result_sets.append([count_at, self.first_rows[-1], len(packets) - 1])
            if row[:1] == b"\xff" or not status_of(row) & SERVER_MORE_RESULTS_EXIST:
                return packets

    def put_end_marker(self, command, packets):
        """end_marker: the packets with the marker in place, and the index
        from which they go out late (None: all at once)."""
        if self.mode != "end_marker" or Relay.marker_put:
            return packets, None
        target = None
        status = struct.pack("<H", 2)
        if self.place.startswith("prepared_"):
            if command == COM_STMT_PREPARE:
                target = {"prepared_column": self.first_column,
                          "prepared_param": self.first_parameter}[self.place] or None
        elif command == COM_STMT_EXECUTE:
            for count_at, first_row, end in self.result_sets:
                if first_row < end and packets[end][:1] != b"\xff":
                    status = struct.pack("<H", status_of(packets[end]))
                    target = {"column": count_at + 1, "row": first_row, "last_row": end - 1,
                              "end": end}[self.place]
                    break
        if target is None:
            return packets, None
        self.report["altered"] = "1"
        Relay.marker_put = True
        if self.marker == "eof":
            marker = b"\xfe\x00\x00" + status
        else:
            marker = b"\xfe\x00\x00" + status + b"\x00\x00"
        packets = packets[:target] + [marker] + packets[target + 1 if self.replace else target:]
        return packets, (target + 1 if self.late else len(packets))

    def alter_order(self, command, numbered):
        """[sequence, payload] pairs with one packet out of order."""
        if self.report["altered"] or not self.mode.startswith("order_"):
            return numbered
        _, change, place = self.mode.split("_")
        target = None
        if place == "rows" and command == COM_STMT_EXECUTE:
            rows = [index for index in self.first_rows if numbered[index][1][:1] == b"\x00"]
            target = rows[0] if rows else None
        elif place == "columns" and command == COM_STMT_PREPARE and self.first_column:
            target = self.first_column
        if target is None:
            return numbered
        self.report["altered"] = "1"
        if change == "duplicate":
            return numbered[:target + 1] + [list(numbered[target])] + numbered[target + 1:]
        if change == "drop":
            return numbered[:target] + numbered[target + 1:]
        numbered[target][0] += 100
        return numbered

    def alter(self, command, packets):
        if command == COM_STMT_PREPARE and packets[0][:1] == b"\x00":
            packets = self.reuse_statement_id(packets)
        if self.report["altered"]:
            return packets
        mode = self.mode
        if command == COM_STMT_PREPARE and packets[0][:1] == b"\x00":
            if mode == "prepare_error_format":
                packets = [error_packet(1064, FORMAT_TEXT)]
            elif mode in ("prepare_extra_eof", "prepare_extra_ok", "prepare_extra_err"):
                extra = {"prepare_extra_eof": EOF_PACKET, "prepare_extra_ok": OK_PACKET,
                         "prepare_extra_err": error_packet(1064, b"extra")}[mode]
                packets = packets[:1] + [extra] + packets[1:]
            elif mode == "prepare_damaged_param" and struct.unpack_from("<H", packets[0], 7)[0]:
                packets[1] = packets[1][:3]
            else:
                return packets
        elif mode == "result_ok_injected" and command == COM_STMT_EXECUTE:
            rows = [index for index in self.first_rows if packets[index][:1] == b"\x00"]
            if not rows:
                return packets
            packets = packets[:rows[0] + 1] + [OK_PACKET] + packets[rows[0] + 1:]
        elif mode == "text_result_malformed" and command == COM_QUERY:
            definition = (b"\x03def\x00\x00\x00\x01a\x00\x0c\x21\x00\x04\x00\x00\x00\xfd\x00\x00"
                          b"\x00\x00\x00")
            packets = [b"\xfe\xff\xff\xff\xff\x00\x00\x00\x00", definition, EOF_PACKET,
                       EOF_PACKET]
        else:
            return packets
        self.report["altered"] = "1"
        return packets


    def reuse_statement_id(self, packets):
        """prepare_id_reused: the session's first id, in a later request."""
        statement_id = packets[0][1:5]
        if self.first_statement_id is None:
            self.first_statement_id = statement_id
        elif not self.report["altered"] and (
                self.mode == "prepare_id_in_use"
                or self.mode == "prepare_id_reused" and self.rolled_back):
            packets = [packets[0][:1] + self.first_statement_id + packets[0][5:]] + packets[1:]
            self.report["altered"] = "1"
        return packets


def play_own(sock, mode, directory):
    """Returns True when the connection is to be closed at once."""
    packets = Packets(sock)
    if mode == "greeting_progress":
        packets.write(0, b"\xff\xff\xff\x01\x01\x02\x00\x10\x00\x05stage")
        return False
    capabilities = CLIENT_PROTOCOL_41 | CLIENT_SECURE_CONNECTION | CLIENT_PLUGIN_AUTH | CLIENT_SSL
    greeting = (b"\x0a" + b"10.11.0-MariaDB-standin\x00" + struct.pack("<I", 7) + b"abcdefgh\x00"
                + struct.pack("<H", capabilities & 0xFFFF) + b"\x2d" + struct.pack("<H", 2)
                + struct.pack("<H", capabilities >> 16) + bytes([21]) + b"\x00" * 6
                + b"\x00" * 4 + b"ijklmnopqrst\x00" + b"mysql_native_password\x00")
    packets.write(0, greeting)
    packets.read()  # the request for TLS
    if mode == "tls_garbage":
        sock.recv(4096)
        sock.sendall(bytes(range(256)) * 64)
        return False
    if mode == "tls_close":
        sock.recv(16)
        return True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    certificate, key = big_certificate(directory)
    context.load_cert_chain(certificate, key)
    try:
        packets.sock = context.wrap_socket(sock, server_side=True)
        packets.read()
    except ssl.SSLError:
        pass  # the client gave up on the certificate, as it should
    return False


def big_certificate(directory):
    """A self-signed certificate that carries 1 MB in an extension."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID, ObjectIdentifier
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "hostile stand-in")])
    now = datetime.datetime.now(datetime.timezone.utc)
    padding = x509.UnrecognizedExtension(ObjectIdentifier("1.3.6.1.4.1.55555.1"), b"\x00" * (1 << 20))
    certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                   .public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(minutes=5))
                   .not_valid_after(now + datetime.timedelta(days=1))
                   .add_extension(padding, critical=False)
                   .sign(key, hashes.SHA256()))
    certificate_file = os.path.join(directory, "cert.pem")
    key_file = os.path.join(directory, "key.pem")
    with open(certificate_file, "wb") as out:
        out.write(certificate.public_bytes(serialization.Encoding.PEM))
    with open(key_file, "wb") as out:
        out.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption()))
    return certificate_file, key_file


def serve(sock, arguments, directory):
    sock.settimeout(WAIT_SECONDS)
    report = {"altered": "", "answer": "none", "closed": ""}
    relay = None
    try:
        if arguments.mode in OWN_MODES:
            report["altered"] = "1"
            if not play_own(sock, arguments.mode, directory):
                while sock.recv(4096):
                    pass
                report["closed"] = "1"
        else:
            server = socket.create_connection(("127.0.0.1", arguments.upstream), WAIT_SECONDS)
            relay = Relay(sock, server, arguments)
            report = relay.report
            try:
                relay.run()
            finally:
                server.close()
    except (Closed, BrokenPipeError, ConnectionResetError):
        report["closed"] = "1"
    except (OSError, ssl.SSLError, ValueError, struct.error) as error:
        report["error"] = str(error)
    sock.close()
    print(json.dumps(report), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mode", choices=RELAY_MODES + OWN_MODES)
    parser.add_argument("--upstream", type=int, default=0, help="the real server's port")
    parser.add_argument("--file", default="/etc/hostname", help="the file to ask for")
    parser.add_argument("--code", type=int, default=4031, help="first_answer_err's error code")
    parser.add_argument("--keep-open", action="store_true",
                        help="first_answer_err: keep the connection open after the ERR")
    parser.add_argument("--place", choices=END_PLACES, default="row", help="end_marker's place")
    parser.add_argument("--marker", choices=("eof", "ok"), default="eof", help="end_marker's form")
    parser.add_argument("--replace", action="store_true",
                        help="end_marker: in place of the packet, not in front of it")
    parser.add_argument("--late", type=int, default=0,
                        help="end_marker: milliseconds before the packets after the marker")
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        print("port %d" % listener.getsockname()[1], flush=True)
        while True:
            sock, _ = listener.accept()
            serve(sock, arguments, directory)


if __name__ == "__main__":
    sys.exit(main())
