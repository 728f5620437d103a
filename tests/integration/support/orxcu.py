"""Pseudo-serial devices and a terminal for driving the orxcu console client.

A socat pty pair stands in for a serial line: the client opens <dir>/port.<key>, and the test (or a
simulated router) talks on <dir>/peer.<key>. The client runs on a fresh pseudo-terminal that is its
controlling terminal, as under orxd, with its standard error kept apart in a file."""

import fcntl
import os
import pathlib
import pty
import select
import signal
import subprocess
import termios
import time
import tty

from conftest import BUILD, ROOT, SANITIZER_REPORT, wait_until

ORXCU = pathlib.Path(os.environ.get("ORXCU_BINARY", BUILD / "orxcu"))
FAKE_ROUTER = ROOT / "tests" / "tools" / "fake_router.py"


def read_until(fd, predicate, timeout=20.0, what="data"):
    """Reads from a non-blocking descriptor until predicate(data) holds; returns everything read."""
    data = b""
    deadline = time.monotonic() + timeout
    while not predicate(data):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"timed out waiting for {what}; got {data!r}")
        ready, _, _ = select.select([fd], [], [], min(left, 0.5))
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                continue
            except OSError:  # EIO: the other side is gone
                chunk = b""
            if not chunk:
                raise AssertionError(f"end of data while waiting for {what}; got {data!r}")
            data += chunk
    return data


def read_exactly(fd, size, **kwargs):
    return read_until(fd, lambda d: len(d) >= size, **kwargs)


def drain(fd, quiet=0.3):
    """Reads whatever arrives until the descriptor has been quiet for a while."""
    data = b""
    while select.select([fd], [], [], quiet)[0]:
        try:
            chunk = os.read(fd, 65536)
        except (BlockingIOError, OSError):
            break
        if not chunk:
            break
        data += chunk
    return data


class SerialPair:
    """A socat-made pseudo-serial line: `path` for the client, `peer` for the far end."""

    def __init__(self, dev_dir, key="a1"):
        self.dev_dir = pathlib.Path(dev_dir)
        self.dev_dir.mkdir(parents=True, exist_ok=True)
        self.path = self.dev_dir / f"port.{key}"
        self.peer_path = self.dev_dir / f"peer.{key}"
        self.log = open(self.dev_dir / f"socat.{key}.log", "wb")
        self.proc = subprocess.Popen(
            ["socat", "-d", "-d", f"pty,raw,echo=0,link={self.path}", f"pty,raw,echo=0,link={self.peer_path}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log, start_new_session=True)
        wait_until(lambda: self.path.exists() and self.peer_path.exists(), message="socat's pty links")
        self.peer = None

    def open_peer(self):
        """The far end as a non-blocking raw descriptor, for tests that play the device themselves."""
        self.peer = os.open(self.peer_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.peer)
        return self.peer

    def attributes(self):
        """The line's current termios settings, read through a descriptor of our own."""
        fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            return termios.tcgetattr(fd)
        finally:
            os.close(fd)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def close(self):
        self.kill()
        if self.peer is not None:
            os.close(self.peer)
            self.peer = None
        self.log.close()


class Router:
    """tests/tools/fake_router.py answering on the far end of a SerialPair."""

    def __init__(self, pair, hostname="Router"):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(FAKE_ROUTER), str(pair.peer_path), hostname],
                                     stdin=subprocess.DEVNULL, start_new_session=True)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


def _take_terminal():
    # Runs in the child between fork and exec: the new session takes its standard input as
    # controlling terminal, so closing the master hangs it up as orxd's closing would.
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Client:
    """orxcu on a pseudo-terminal of its own: write() types, read_*() reads the screen."""

    def __init__(self, tmp_path, args, dev_dir=None, env=None, program=None, wait_connected=True):
        self.master, self.slave = pty.openpty()
        os.set_blocking(self.master, False)
        self.initial_mode = termios.tcgetattr(self.slave)
        self.stderr_path = pathlib.Path(tmp_path) / f"orxcu.{id(self)}.stderr"
        environment = dict(os.environ)
        if dev_dir is not None:
            environment["ORXCU_DEV_DIR"] = str(dev_dir)
        environment.update(env or {})
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(program or [str(ORXCU), *args], stdin=self.slave, stdout=self.slave,
                                         stderr=err, env=environment, start_new_session=True,
                                         preexec_fn=_take_terminal)
        if wait_connected:
            self.wait_message("connected to ")

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def wait_message(self, text, timeout=20.0):
        def seen():
            if text in self.stderr():
                return True
            if self.proc.poll() is not None:
                raise AssertionError(f"orxcu exited with {self.proc.returncode}: {self.stderr()!r}")
            return False
        wait_until(seen, timeout, message=f"orxcu to say {text!r}")

    def write(self, data):
        os.write(self.master, data)

    def read_exactly(self, size):
        return read_exactly(self.master, size, what=f"{size} bytes on the client's terminal")

    def wait_exit(self, timeout=20.0):
        return self.proc.wait(timeout=timeout)

    def terminal_restored(self):
        """The terminal mode is the one before the client started, and blocking again."""
        return termios.tcgetattr(self.slave) == self.initial_mode and os.get_blocking(self.slave)

    def hang_up(self):
        os.close(self.master)
        self.master = None

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None
        report = SANITIZER_REPORT.search(self.stderr())
        assert report is None, f"sanitizer report in orxcu's standard error:\n{self.stderr()[-6000:]}"
