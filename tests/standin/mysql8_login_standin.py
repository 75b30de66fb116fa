#!/usr/bin/python3
"""A stand-in for a MySQL 8 server's login, for the tests: no server on Debian
12 implements caching_sha2_password or sha256_password. It is not a server: it
answers no query.

Listens on 127.0.0.1 (or --host) at a free port, printed as "port N" on the
first line of standard output, takes one connection and plays the scenario
MODE:

  login      caching_sha2_fast, caching_sha2_rsa, caching_sha2_tls,
             sha256_rsa, sha256_tls
             MySQL 8's handshake for that method and path: the fast path
             (a scramble of the password's hashes), or the full
             authentication with the password RSA-encrypted with the
             stand-in's public key (which the client asks for, unless it
             holds the key already) or sent inside TLS. The client's proof is
             checked against the stand-in's own computation from --password;
             then OK or an access error, and after OK every command is
             refused with an error packet until the client quits.
  impostor   clear_initial, clear_switch, dialog_initial, dialog_switch
             asks for mysql_clear_password or dialog in the first handshake,
             or in an authentication switch after the client's first answer.
  broken     unknown_method, unknown_switch, truncated_close, truncated_stall,
             cut_handshake, close_in_tls, close_in_auth

Options for an impostor, or a server whose keys the client knows:
  --rsa-key FILE       the RSA private key (PEM) of the RSA exchange, instead of
                       a new one
  --certificate FILE   the TLS certificate chain (PEM) to present, with
  --certificate-key FILE  its private key, instead of a self-signed one

The last line of standard output is one JSON object of strings:
  login       "ok" (proof checked, OK sent), "refused" (proof wrong), "none"
  path        "fast", "rsa" or "tls" for the login modes
  asked_key   "1" when the client asked for the public key, "0" when it sent
              its RSA answer unasked, "" otherwise
  tls         "ok" when a TLS handshake completed, "failed" when the client
              broke it off, "" without TLS
  user        the user name the client sent
  commands    the command bytes received after the login, hex, comma-separated
  received    every byte received outside TLS, hex
  inside_tls  every byte received inside TLS, hex
  closed      "1" when the client closed the connection
"""

import argparse
import datetime
import hashlib
import json
import os
import secrets
import socket
import ssl
import struct
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import NameOID

CLIENT_LONG_PASSWORD = 0x1  # MySQL sets it; a MariaDB client reads it as "MySQL"
CLIENT_LONG_FLAG = 0x4
CLIENT_CONNECT_WITH_DB = 0x8
CLIENT_PROTOCOL_41 = 0x200
CLIENT_SSL = 0x800
CLIENT_TRANSACTIONS = 0x2000
CLIENT_SECURE_CONNECTION = 0x8000
CLIENT_MULTI_STATEMENTS = 0x10000
CLIENT_MULTI_RESULTS = 0x20000
CLIENT_PS_MULTI_RESULTS = 0x40000
CLIENT_PLUGIN_AUTH = 0x80000
CLIENT_CONNECT_ATTRS = 0x100000
CLIENT_PLUGIN_AUTH_LENENC_CLIENT_DATA = 0x200000
SERVER_CAPABILITIES = (CLIENT_LONG_PASSWORD | CLIENT_LONG_FLAG | CLIENT_CONNECT_WITH_DB
                       | CLIENT_PROTOCOL_41 | CLIENT_TRANSACTIONS | CLIENT_SECURE_CONNECTION
                       | CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS | CLIENT_PS_MULTI_RESULTS
                       | CLIENT_PLUGIN_AUTH | CLIENT_CONNECT_ATTRS
                       | CLIENT_PLUGIN_AUTH_LENENC_CLIENT_DATA)
SERVER_STATUS_AUTOCOMMIT = 0x2
UTF8MB4_0900_AI_CI = 255
COM_QUIT = 0x01

FAST_AUTH_SUCCESS = b"\x01\x03"
PERFORM_FULL_AUTHENTICATION = b"\x01\x04"
REQUEST_PUBLIC_KEY = b"\x02"  # caching_sha2_password
SHA256_REQUEST_PUBLIC_KEY = b"\x01"  # sha256_password

LOGIN_MODES = ("caching_sha2_fast", "caching_sha2_rsa", "caching_sha2_tls", "sha256_rsa",
               "sha256_tls")
IMPOSTOR_MODES = ("clear_initial", "clear_switch", "dialog_initial", "dialog_switch")
BROKEN_MODES = ("unknown_method", "unknown_switch", "truncated_close", "truncated_stall",
                "cut_handshake", "close_in_tls", "close_in_auth")

WAIT_SECONDS = 15


class Closed(Exception):
    """The client closed the connection."""


class TlsRefused(Exception):
    """The client broke the TLS handshake off."""


class Connection:
    """MySQL packets over one socket, recording what arrives outside TLS."""

    def __init__(self, sock):
        self.sock = sock
        self.sequence = 0
        self.tls = False
        self.received = bytearray()
        self.received_in_tls = bytearray()

    def _receive(self, count):
        data = bytearray()
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise Closed()
            data += chunk
            (self.received_in_tls if self.tls else self.received).extend(chunk)
        return bytes(data)

    def read_packet(self):
        header = self._receive(4)
        length = header[0] | header[1] << 8 | header[2] << 16
        self.sequence = (header[3] + 1) & 0xFF
        return self._receive(length)

    def write_packet(self, payload):
        self.sock.sendall(struct.pack("<I", len(payload))[:3] + bytes([self.sequence]) + payload)
        self.sequence = (self.sequence + 1) & 0xFF

    def write_raw(self, data):
        self.sock.sendall(data)

    def start_tls(self, context):
        try:
            self.sock = context.wrap_socket(self.sock, server_side=True)
        except (ssl.SSLError, ConnectionError) as error:
            raise TlsRefused() from error
        self.tls = True

    def drain(self):
        """Records whatever the client still sends, until it closes."""
        try:
            while self._receive(1):
                pass
        except (Closed, OSError):
            pass


def make_nonce():
    # Printable and NUL-free, as MySQL makes them.
    return bytes(0x21 + secrets.randbelow(0x7E - 0x21) for _ in range(20))


def handshake(nonce, method, offer_tls=False):
    capabilities = SERVER_CAPABILITIES | (CLIENT_SSL if offer_tls else 0)
    return (b"\x0a" + b"8.0.36-standin\x00" + struct.pack("<I", 7) + nonce[:8] + b"\x00"
            + struct.pack("<H", capabilities & 0xFFFF) + bytes([UTF8MB4_0900_AI_CI])
            + struct.pack("<H", SERVER_STATUS_AUTOCOMMIT) + struct.pack("<H", capabilities >> 16)
            + bytes([len(nonce) + 1]) + b"\x00" * 10 + nonce[8:] + b"\x00"
            + method.encode() + b"\x00")


def ok_packet():
    return b"\x00\x00\x00" + struct.pack("<HH", SERVER_STATUS_AUTOCOMMIT, 0)


def error_packet(code, state, message):
    return b"\xff" + struct.pack("<H", code) + b"#" + state + message


def length_encoded(data, position):
    first = data[position]
    if first < 0xFB:
        return first, position + 1
    size = {0xFC: 2, 0xFD: 3, 0xFE: 8}[first]
    return int.from_bytes(data[position + 1:position + 1 + size], "little"), position + 1 + size


def until_nul(data, position):
    end = data.index(b"\x00", position)
    return data[position:end], end + 1


class Response:
    """The client's handshake response."""

    def __init__(self, payload):
        self.capabilities = struct.unpack_from("<I", payload)[0]
        self.user, position = until_nul(payload, 32)
        if self.capabilities & CLIENT_PLUGIN_AUTH_LENENC_CLIENT_DATA:
            length, position = length_encoded(payload, position)
        else:
            length, position = payload[position], position + 1
        self.auth = payload[position:position + length]
        position += length
        if self.capabilities & CLIENT_CONNECT_WITH_DB:
            _, position = until_nul(payload, position)
        self.method = b""
        if self.capabilities & CLIENT_PLUGIN_AUTH:
            self.method, position = until_nul(payload, position)


def sha2_scramble(password, nonce):
    """caching_sha2_password's fast-path proof:
    SHA256(password) XOR SHA256(SHA256(SHA256(password)) + nonce)."""
    first = hashlib.sha256(password).digest()
    second = hashlib.sha256(first).digest()
    third = hashlib.sha256(second + nonce).digest()
    return bytes(a ^ b for a, b in zip(first, third))


def rsa_password(key, encrypted, nonce):
    """The full authentication's RSA answer: OAEP (SHA-1) over the password
    and its NUL, XORed with the nonce."""
    try:
        plain = key.decrypt(encrypted, padding.OAEP(mgf=padding.MGF1(hashes.SHA1()),
                                                    algorithm=hashes.SHA1(), label=None))
    except ValueError:
        return None
    return bytes(byte ^ nonce[index % len(nonce)] for index, byte in enumerate(plain))


class Keys:
    """The RSA key of the RSA exchange and the TLS certificate: by default one
    new key for both, the certificate self-signed."""

    def __init__(self, directory, rsa_key_file=None, certificate_file=None,
                 certificate_key_file=None):
        if rsa_key_file:
            with open(rsa_key_file, "rb") as source:
                self.key = serialization.load_pem_private_key(source.read(), password=None)
        else:
            self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.public_pem = self.key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
        if certificate_file:
            self.certificate_file = certificate_file
            self.key_file = certificate_key_file
            return
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "mysql8 login stand-in")])
        now = datetime.datetime.now(datetime.timezone.utc)
        certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                       .public_key(self.key.public_key()).serial_number(x509.random_serial_number())
                       .not_valid_before(now - datetime.timedelta(minutes=5))
                       .not_valid_after(now + datetime.timedelta(days=1))
                       .sign(self.key, hashes.SHA256()))
        self.certificate_file = os.path.join(directory, "cert.pem")
        self.key_file = os.path.join(directory, "key.pem")
        with open(self.certificate_file, "wb") as out:
            out.write(certificate.public_bytes(serialization.Encoding.PEM))
        with open(self.key_file, "wb") as out:
            out.write(self.key.private_bytes(serialization.Encoding.PEM,
                                             serialization.PrivateFormat.PKCS8,
                                             serialization.NoEncryption()))

    def tls_context(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.certificate_file, self.key_file)
        return context


def read_response(connection, keys, offer_tls, report):
    """The client's handshake response, after switching to TLS when offered."""
    payload = connection.read_packet()
    if offer_tls:
        if len(payload) != 32 or not struct.unpack_from("<I", payload)[0] & CLIENT_SSL:
            raise RuntimeError("TLS offered, but the client did not ask for it")
        report["tls"] = "failed"
        connection.start_tls(keys.tls_context())
        report["tls"] = "ok"
        payload = connection.read_packet()
    return Response(payload)


def rsa_answer(connection, keys, first_answer, request, report):
    """The client's RSA-encrypted password, sending the public key first when
    the client asks for it."""
    report["asked_key"] = "1" if first_answer == request else "0"
    if first_answer != request:
        return first_answer
    connection.write_packet(b"\x01" + keys.public_pem)
    return connection.read_packet()


def caching_sha2_login(connection, keys, response, nonce, password, path, report):
    if path == "fast":  # the password's hashes are in the server's cache
        if response.auth != sha2_scramble(password, nonce):
            return False
        connection.write_packet(FAST_AUTH_SUCCESS)
        return True
    connection.write_packet(PERFORM_FULL_AUTHENTICATION)
    answer = connection.read_packet()
    if path == "tls":
        return connection.tls and answer == password + b"\x00"
    encrypted = rsa_answer(connection, keys, answer, REQUEST_PUBLIC_KEY, report)
    return rsa_password(keys.key, encrypted, nonce) == password + b"\x00"


def sha256_login(connection, keys, response, nonce, password, path, report):
    if path == "tls":
        return connection.tls and response.auth == password + b"\x00"
    encrypted = rsa_answer(connection, keys, response.auth, SHA256_REQUEST_PUBLIC_KEY, report)
    return rsa_password(keys.key, encrypted, nonce) == password + b"\x00"


def refuse_commands(connection, report):
    commands = []
    try:
        while True:
            payload = connection.read_packet()
            commands.append("%02x" % payload[0] if payload else "")
            if payload and payload[0] == COM_QUIT:
                break
            connection.write_packet(error_packet(1105, b"HY000", b"the stand-in answers no query"))
    finally:
        report["commands"] = ",".join(commands)


def play_login(connection, keys, mode, password, report):
    method, path = mode.rsplit("_", 1)
    method = "caching_sha2_password" if method == "caching_sha2" else "sha256_password"
    report["path"] = path
    nonce = make_nonce()
    connection.write_packet(handshake(nonce, method, offer_tls=path == "tls"))
    response = read_response(connection, keys, path == "tls", report)
    report["user"] = response.user.decode("utf-8", "replace")
    login = caching_sha2_login if method == "caching_sha2_password" else sha256_login
    if response.method.decode() != method or not login(connection, keys, response, nonce,
                                                       password, path, report):
        report["login"] = "refused"
        connection.write_packet(error_packet(1045, b"28000", b"Access denied"))
        return
    report["login"] = "ok"
    connection.write_packet(ok_packet())
    refuse_commands(connection, report)


def play_impostor(connection, mode):
    method, when = mode.rsplit("_", 1)
    method = "mysql_clear_password" if method == "clear" else "dialog"
    nonce = make_nonce()
    if when == "initial":
        connection.write_packet(handshake(nonce, method))
    else:
        connection.write_packet(handshake(nonce, "mysql_native_password"))
        connection.read_packet()
        question = nonce + b"\x00" if method == "mysql_clear_password" else b"\x04Password: "
        connection.write_packet(b"\xfe" + method.encode() + b"\x00" + question)
    # Whatever answers the client still gives are recorded; each is refused.
    while True:
        connection.read_packet()
        connection.write_packet(error_packet(1045, b"28000", b"Access denied"))


def play_broken(connection, mode):
    """Returns True when the stand-in is to close the connection at once."""
    nonce = make_nonce()
    if mode == "unknown_method":
        connection.write_packet(handshake(nonce, "no_such_login"))
    elif mode == "unknown_switch":
        connection.write_packet(handshake(nonce, "mysql_native_password"))
        connection.read_packet()
        connection.write_packet(b"\xfe" + b"no_such_login\x00" + nonce + b"\x00")
    elif mode in ("truncated_close", "truncated_stall"):
        # The header promises the whole handshake; a third of it follows.
        whole = handshake(nonce, "caching_sha2_password")
        connection.write_raw(struct.pack("<I", len(whole))[:3] + b"\x00" + whole[:len(whole) // 3])
        if mode == "truncated_close":
            return True
    elif mode == "cut_handshake":
        # A whole packet whose content stops inside the server version.
        connection.write_packet(b"\x0a" + b"8.0.3")
        return True
    elif mode == "close_in_tls":
        connection.write_packet(handshake(nonce, "caching_sha2_password", offer_tls=True))
        connection.read_packet()  # the request for TLS
        connection.sock.recv(64)  # the start of its TLS hello
        return True
    elif mode == "close_in_auth":
        connection.write_packet(handshake(nonce, "caching_sha2_password"))
        connection.read_packet()
        connection.write_packet(PERFORM_FULL_AUTHENTICATION)
        connection.read_packet()  # the request for the public key
        return True
    return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mode", choices=LOGIN_MODES + IMPOSTOR_MODES + BROKEN_MODES)
    parser.add_argument("--password", default="", help="the password a login must prove")
    parser.add_argument("--host", default="127.0.0.1", help="the address to listen on")
    parser.add_argument("--rsa-key", help="PEM private key of the RSA exchange")
    parser.add_argument("--certificate", help="PEM certificate chain presented in TLS")
    parser.add_argument("--certificate-key", help="PEM private key of --certificate")
    arguments = parser.parse_args()
    if bool(arguments.certificate) != bool(arguments.certificate_key):
        parser.error("--certificate and --certificate-key go together")

    with tempfile.TemporaryDirectory() as directory:
        keys = None
        if arguments.mode in LOGIN_MODES:
            keys = Keys(directory, arguments.rsa_key, arguments.certificate,
                        arguments.certificate_key)
        family = socket.AF_INET6 if ":" in arguments.host else socket.AF_INET
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.bind((arguments.host, 0))
        listener.listen(1)
        listener.settimeout(WAIT_SECONDS * 2)
        print("port %d" % listener.getsockname()[1], flush=True)

        report = {"login": "none", "path": "", "asked_key": "", "tls": "", "user": "",
                  "commands": "", "received": "", "inside_tls": "", "closed": ""}
        sock, _ = listener.accept()
        sock.settimeout(WAIT_SECONDS)
        connection = Connection(sock)
        close_now = False
        try:
            if arguments.mode in LOGIN_MODES:
                play_login(connection, keys, arguments.mode, arguments.password.encode(), report)
            elif arguments.mode in IMPOSTOR_MODES:
                play_impostor(connection, arguments.mode)
            else:
                close_now = play_broken(connection, arguments.mode)
            if not close_now:
                connection.drain()
                report["closed"] = "1"
        except (Closed, TlsRefused):
            report["closed"] = "1"
        except (OSError, ssl.SSLError, ValueError, RuntimeError) as error:
            report["error"] = str(error)
        connection.sock.close()
        report["received"] = connection.received.hex()
        report["inside_tls"] = connection.received_in_tls.hex()
        print(json.dumps(report), flush=True)


if __name__ == "__main__":
    sys.exit(main())
