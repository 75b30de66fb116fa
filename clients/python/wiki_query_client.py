"""A client of wiki_query --serve for the wiki's web server.

    wiki = Client("/run/wiki-query/mywiki.sock")
    status, reply = wiki.ask("api_w_raw", db_set_json, request_json)

ask() takes the items a one-shot run gets after the program's name and gives
what that run would: its exit status and the bytes it would write. One Client
serves every thread of a process; each thread keeps a connection of its own.

A connection may be closed between requests (a reload, a worker replaced, the
keep-alive time): a request that got no byte of its reply is sent once more,
on a new connection. Requests only read the wiki, so sending one twice is
safe; a reply cut short is never mended, but raised as CutReplyError.
Standard library only.
"""

import errno
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time

__version__ = "1.1.0"
__all__ = [
    "Client",
    "CutReplyError",
    "Fallback",
    "NoReplyError",
    "ProtocolError",
    "ReplyTimeoutError",
    "WikiQueryError",
]

# The service's limits on one request; past them it closes the connection.
MOST_ITEMS = 64
MOST_REQUEST_BYTES = 64 * 1024 * 1024
# "STATUS LENGTH\n": a status of up to 3 digits and a length of up to 20.
_LONGEST_REPLY_HEADER = 25
# Reads of up to 64 KiB stay below malloc's mmap threshold; the rest of a
# long reply is read in larger pieces.
_FIRST_READ = 64 * 1024
_READ_SIZE = 256 * 1024
# A wait set on the socket is set again when the time left is shorter by
# more than this: a quick request costs no system call for it.
_WAIT_SLACK = 0.01
# Connecting finds no service there: nothing listens, or no socket file.
_NO_SERVICE = (errno.ENOENT, errno.ECONNREFUSED)


class WikiQueryError(Exception):
    """Anything that kept a request from its reply."""


class NoReplyError(WikiQueryError):
    """No byte of a reply came: the service could not be reached, or closed
    the connection before replying, on the request and on its resend."""


class CutReplyError(WikiQueryError):
    """The connection closed inside a reply: `received` of its bytes came,
    header included. The reply is lost; asking again is safe."""

    def __init__(self, received, expected=None):
        self.received = received
        self.expected = expected
        whole = "" if expected is None else f" of {expected}"
        super().__init__(f"the service closed the connection after {received}{whole} bytes of a reply")


class ReplyTimeoutError(WikiQueryError, TimeoutError):
    """The service took longer than the client's time-out; the connection
    was closed."""


class ProtocolError(WikiQueryError):
    """The service's bytes are not a reply frame; the connection was closed."""


class Fallback:
    """A one-shot run of `program`, with the items as its arguments, in the
    wiki's folder `cwd`: what the client does when the socket is missing, if
    it is given one."""

    def __init__(self, program="wiki_query", cwd=None):
        self.program = program
        self.cwd = cwd

    def ask(self, items, timeout):
        # An argument cannot hold a NUL byte: the service's answer to such a
        # request, status 2 and nothing, without running anything.
        if any(b"\0" in item for item in items):
            return 2, b""
        try:
            run = subprocess.run([self.program, *items], cwd=self.cwd, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, timeout=timeout, check=False)
        except subprocess.TimeoutExpired as error:
            raise ReplyTimeoutError(f"{self.program} did not end within {timeout} s") from error
        except OSError as error:
            raise NoReplyError(f"the fallback {self.program} could not run: {error}") from error
        return run.returncode, run.stdout


class _NothingReceived(Exception):
    """The connection ended before the reply's first byte."""


class Client:
    """Requests to the service on `socket_path`, from any number of threads.

    timeout: seconds from sending a request to its reply's last byte (None:
        no limit); a request runs at most 30 s in the service, and may wait
        for a worker.
    connect_timeout: seconds to wait for room in the socket's listen queue.
    retry_delay: the pause before the one retry when no service listens (a
        restart without systemd, which would keep the socket itself).
    fallback: a Fallback, run instead when no service listens at the path.
    """

    def __init__(self, socket_path, fallback=None, timeout=35.0, connect_timeout=5.0,
                 retry_delay=0.1):
        self.socket_path = socket_path
        self.fallback = fallback
        self.timeout = timeout
        self.connect_timeout = connect_timeout
        self.retry_delay = retry_delay
        self._local = threading.local()

    def ask(self, route, *args):
        """Sends one request; returns (status, reply bytes) as a one-shot run
        `wiki_query ROUTE ARGS...` would end. Items are str or bytes."""
        items = [_item_bytes(item) for item in (route, *args)]
        frame = _request_frame(items)
        cause = None
        for attempt in range(2):
            try:
                connection = self._connection()
            except OSError as error:
                if error.errno in _NO_SERVICE and self.fallback is not None:
                    return self.fallback.ask(items, self.timeout)
                if error.errno in _NO_SERVICE and attempt == 0:
                    cause = error
                    time.sleep(self.retry_delay)
                    continue
                if error.errno == errno.EAGAIN:
                    raise ReplyTimeoutError(
                        f"no room in {self.socket_path}'s queue within {self.connect_timeout} s"
                    ) from error
                raise NoReplyError(f"cannot connect to {self.socket_path}: {error}") from error
            try:
                return connection.exchange(frame, self.timeout)
            except _NothingReceived as error:
                cause = error
                self.close()
            except BaseException:
                # A time-out or a broken reply leaves the connection out of
                # step: it is not used again.
                self.close()
                raise
        raise NoReplyError(f"no reply from {self.socket_path}, twice: {cause}")

    def close(self):
        """Closes the calling thread's connection; its next request opens one."""
        connection = getattr(self._local, "connection", None)
        self._local.connection = None
        if connection is not None:
            connection.socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def _connection(self):
        """The thread's kept connection while it is open, else a new one."""
        connection = getattr(self._local, "connection", None)
        if connection is not None:
            # A child process forked from this one shares the socket: not its own.
            if connection.pid == os.getpid() and connection.open():
                return connection
            self.close()
        connection = _Connection(self.socket_path, self.timeout, self.connect_timeout)
        self._local.connection = connection
        return connection


class _Connection:
    """One connection, blocking: its waits are bounded by the socket's own
    SO_RCVTIMEO and SO_SNDTIMEO rather than by Python's time-out, which
    costs a poll() before every send() and recv()."""

    def __init__(self, path, timeout, connect_timeout):
        self.pid = os.getpid()
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        # Blocking whatever socket.setdefaulttimeout() says.
        self.socket.settimeout(None)
        self._wait = None
        self._readable = select.poll()
        self._readable.register(self.socket, select.POLLIN)
        try:
            # With Python's time-out, connect() would fail at once with
            # EAGAIN when the listen queue is full; blocking, it waits for
            # room, up to SO_SNDTIMEO.
            self._set_wait(connect_timeout)
            self.socket.connect(path)
            self._set_wait(timeout)
        except BaseException:
            self.socket.close()
            raise

    def open(self):
        """False when the service closed the connection while it was idle (or
        sent bytes unasked, which puts it out of step)."""
        return not self._readable.poll(0)

    def exchange(self, frame, timeout):
        """Sends one request frame and reads its reply within `timeout`."""
        deadline = None if timeout is None else time.monotonic() + timeout
        if self._wait != timeout:
            self._set_wait(timeout)
        self._send(frame, deadline, timeout)
        received = self._receive(0, deadline, timeout)
        while (end := received.find(b"\n")) < 0:
            if len(received) >= _LONGEST_REPLY_HEADER:
                raise ProtocolError(f"not a reply header: {received!r}")
            received += self._receive(len(received), deadline, timeout)
        status, length = _reply_header(received[:end])
        whole = end + 1 + length
        if len(received) > whole:
            raise ProtocolError(f"{len(received) - whole} bytes past a reply of {length}")
        if len(received) == whole:
            return status, received[end + 1:]
        parts = [received[end + 1:]]
        have = len(received)
        while have < whole:
            parts.append(self._receive(have, deadline, timeout, whole, min(whole - have, _READ_SIZE)))
            have += len(parts[-1])
        return status, b"".join(parts)

    def _send(self, frame, deadline, timeout):
        view = memoryview(frame)
        sent = 0
        while sent < len(frame):
            self._wait_until(deadline, timeout)
            try:
                sent += self.socket.send(view[sent:])
            except BlockingIOError as error:
                raise ReplyTimeoutError(f"the request was not taken within {timeout} s") from error
            except (BrokenPipeError, ConnectionResetError) as error:
                raise _NothingReceived(error) from error

    def _receive(self, received, deadline, timeout, expected=None, size=_FIRST_READ):
        """The next bytes of a reply of which `received` bytes came already."""
        self._wait_until(deadline, timeout)
        try:
            chunk = self.socket.recv(size)
        except BlockingIOError as error:
            raise ReplyTimeoutError(f"no whole reply within {timeout} s") from error
        except ConnectionResetError:
            chunk = b""
        if chunk:
            return chunk
        if received == 0:
            raise _NothingReceived("the service closed the connection before replying")
        raise CutReplyError(received, expected)

    def _wait_until(self, deadline, timeout):
        if deadline is None:
            return
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise ReplyTimeoutError(f"no whole reply within {timeout} s")
        if self._wait - remaining > _WAIT_SLACK:
            self._set_wait(remaining)

    def _set_wait(self, seconds):
        # A zero timeval waits for ever: None, or a wait too short to tell
        # from it, is told apart.
        if seconds is None:
            wait = struct.pack("ll", 0, 0)
        else:
            whole, fraction = divmod(seconds, 1)
            wait = struct.pack("ll", int(whole), max(int(fraction * 1e6), 0 if whole else 1))
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, wait)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, wait)
        self._wait = seconds


_FILE_NAME_ENCODING = (sys.getfilesystemencoding(), sys.getfilesystemencodeerrors())


def _item_bytes(item):
    # A str as a one-shot run would get it from subprocess (os.fsencode).
    if isinstance(item, str):
        return item.encode(*_FILE_NAME_ENCODING)
    if isinstance(item, (bytes, bytearray, memoryview)):
        return bytes(item)
    raise TypeError(f"an item is str or bytes, not {type(item).__name__}")


def _request_frame(items):
    if len(items) > MOST_ITEMS:
        raise ValueError(f"{len(items)} items: the service takes at most {MOST_ITEMS}")
    lengths = [len(item) for item in items]
    if sum(lengths) > MOST_REQUEST_BYTES:
        raise ValueError("the items pass the service's 64 MiB")
    header = " ".join(map(str, [len(items), *lengths])) + "\n"
    return header.encode("ascii") + b"".join(items)


def _reply_header(line):
    status, space, length = line.partition(b" ")
    # isdigit() of bytes takes ASCII digits only.
    if not (space and status.isdigit() and length.isdigit() and int(status) <= 255):
        raise ProtocolError(f"not a reply header: {line!r}")
    return int(status), int(length)
