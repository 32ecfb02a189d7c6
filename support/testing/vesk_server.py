"""Starts the vesk stand-in server (veskdb/tests/server) for Python tests and
talks to it with a minimal RESP client. The server reads our end of a pipe
as its stdin and stops when it closes, so it never outlives the tests."""

import os
import socket
import subprocess
import sys
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "veskdb" / "tests" / "server" / "vesk_test_server.py"


class RespConnection:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, *args):
        parts = [a if isinstance(a, bytes) else str(a).encode() for a in args]
        self.sock.sendall(b"*%d\r\n" % len(parts) + b"".join(b"$%d\r\n%s\r\n" % (len(p), p) for p in parts))

    def call(self, *args):
        """One command; an error reply is returned as a RespError value."""
        self.send(*args)
        return self.read()

    def _line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("connection closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _exact(self, n):
        while len(self.buf) < n + 2:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("connection closed")
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return data

    def read(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            return RespError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            return None if n < 0 else self._exact(n)
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self.read() for _ in range(n)]
        raise ValueError("unexpected reply %r" % line)


class RespError(str):
    pass


USER = "quorvel"
PASSWORD = "vesk-test-secret"


class VeskServer:
    def __init__(self, *extra_args, password=None):
        """With `password`, the server wants AUTH USER password on every
        connection."""
        self.password = password
        if password is not None:
            extra_args = (*extra_args, "--password", USER, password)
        self.proc = subprocess.Popen([sys.executable, str(SCRIPT), *extra_args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("PORT "):
            self.proc.kill()
            raise RuntimeError("vesk test server did not start: %r" % line)
        self.port = int(line.split()[1])
        self._control = None

    @property
    def redis_url(self):
        return "redis://127.0.0.1:%d" % self.port

    @property
    def vesk_url(self):
        who = "" if self.password is None else "%s:%s@" % (USER, self.password)
        return "vesk://%s127.0.0.1:%d" % (who, self.port)

    def connect(self, auth=True):
        """A connection, authenticated when the server wants it and `auth`."""
        c = RespConnection(self.port)
        if auth and self.password is not None:
            assert c.call("AUTH", USER, self.password) == "OK"
        return c

    def control(self, *args):
        # Control commands need no AUTH.
        if self._control is None:
            self._control = self.connect(auth=False)
        return self._control.call(*args)

    def reset(self):
        self.control("VESKTEST.RESET")

    def log(self, with_auth=False):
        """The commands received, oldest first; AUTH only when asked."""
        return [c for c in self.control("VESKTEST.LOG") if with_auth or c[0].upper() != b"AUTH"]

    def stop(self):
        if self._control is not None:
            self._control.close()
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


# Fixtures for test modules that import them by name:
#   from vesk_server import vesk_server, vesk_server_process  # noqa: F401
import pytest  # noqa: E402


@pytest.fixture(scope="session")
def vesk_server_process():
    server = VeskServer(password=PASSWORD)
    yield server
    server.stop()


@pytest.fixture
def vesk_server(vesk_server_process):
    """The session's stand-in server, emptied for each test."""
    vesk_server_process.reset()
    return vesk_server_process
