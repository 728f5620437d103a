"""orxportd, the port service, run from the build on temporary directories: its sockets, its logs and
the devices it opens (socat pairs from support.orxcu) all live under the test's own tmp_path."""

import os
import pathlib
import re
import select
import signal
import subprocess

import pytest

from conftest import BUILD, SANITIZER_REPORT, wait_until
from support.orxcu import Client, SerialPair, read_until

ORXPORTD = pathlib.Path(os.environ.get("ORXPORTD_BINARY", BUILD / "orxportd"))
ESCAPES = ["-E", "^]", "--break", "b", "--exit", "."]

PORT = """return {{ port = {{ a1 = {{ baudrate = 115200, flow_control = "none", escape_char = "^]",
                                 escape_break = "b", escape_terminate = "."{extra} }} }} }}
"""
MARKER = re.compile(rb"\[port a1: history above; live console follows[^\]]*\]\r\n")


def port_table(extra=""):
    return PORT.format(extra=extra)


class PortService:
    def __init__(self, tmp_path, config_text, dev_dir, args=(), prefix=(), env=None, preexec_fn=None):
        """`prefix` goes before the command (nsrun and its binds, for a service that must see other
        accounts), which must exec orxportd in the end."""
        self.dir = pathlib.Path(tmp_path) / "svc"
        self.dir.mkdir(parents=True, exist_ok=True)
        self.config = self.dir / "orxconfig"
        self.config.write_text(config_text)
        self.run_dir = self.dir / "run"
        self.log_dir = self.dir / "log"
        self.dev_dir = pathlib.Path(dev_dir)
        self.stderr_path = self.dir / "orxportd.stderr"
        with open(self.stderr_path, "ab") as err:
            self.proc = subprocess.Popen(
                [*prefix, str(ORXPORTD), "-c", str(self.config), "--run-dir", str(self.run_dir), "--log-dir",
                 str(self.log_dir), "--dev-dir", str(self.dev_dir), *args],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, start_new_session=True,
                env=None if env is None else {**os.environ, **env}, preexec_fn=preexec_fn)
        self.wait_log("serving ")

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def wait_log(self, text, count=1, timeout=20.0):
        def seen():
            assert self.proc.poll() is None, f"orxportd exited with {self.proc.returncode}: {self.stderr()}"
            return self.stderr().count(text) >= count
        wait_until(seen, timeout, message=f"orxportd to log {text!r}; log: {self.stderr()[-2000:]}")

    def socket(self, key="a1"):
        return self.run_dir / f"{key}.sock"

    def log_path(self, key="a1"):
        return self.log_dir / f"{key}.log"

    def log(self, key="a1"):
        return self.log_path(key).read_bytes()

    def reload(self, config_text):
        self.config.write_text(config_text)
        count = self.stderr().count("serving ")
        self.proc.send_signal(signal.SIGHUP)
        self.wait_log("serving ", count + 1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=20)
        report = SANITIZER_REPORT.search(self.stderr())
        assert report is None, f"sanitizer report in orxportd's standard error:\n{self.stderr()[-6000:]}"


def service_client(tmp_path, service, user="alice", peer="192.0.2.7 4133 192.0.2.1 22", args=None, **kwargs):
    """orxcu on a terminal of its own, attached through the service as `user` from `peer`."""
    env = {"ORXCU_SERVICE_DIR": str(service.run_dir), "USER": user, "LOGNAME": user, "SSH_CONNECTION": peer}
    env.update(kwargs.pop("env", {}))
    return Client(tmp_path, ["port.a1", *(ESCAPES if args is None else args)], dev_dir=service.dev_dir, env=env,
                  **kwargs)


@pytest.fixture
def dev_dir(tmp_path):
    return tmp_path / "dev"


@pytest.fixture
def line(dev_dir):
    pair = SerialPair(dev_dir)
    pair.open_peer()
    yield pair
    pair.close()


@pytest.fixture
def service_factory(tmp_path, dev_dir):
    started = []

    def make(config_text=None, args=(), **kwargs):
        s = PortService(tmp_path, config_text or port_table(), dev_dir, args, **kwargs)
        started.append(s)
        return s

    yield make
    for s in started:
        s.stop()


@pytest.fixture
def clients(tmp_path):
    made = []

    def make(service, **kwargs):
        c = service_client(tmp_path, service, **kwargs)
        made.append(c)
        return c

    yield make
    for c in made:
        c.close()


def write_all(fd, data):
    view = memoryview(data)
    while view:
        select.select([], [fd], [], 5)
        try:
            view = view[os.write(fd, view):]
        except BlockingIOError:
            pass


def until_marker(client):
    """Everything the client shows up to and including the history marker, split at it."""
    screen = read_until(client.master, lambda d: MARKER.search(d) is not None, what="the history marker")
    history, rest = MARKER.split(screen, maxsplit=1)
    return history, rest
