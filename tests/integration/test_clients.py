"""The clients people use, each held to the same behaviours: one table of clients by behaviours against
one daemon. The daemon serves an ordinary host (a recording `su` runs the session program that a case
chooses) and console port 1 (a recording /bin/orxcu)."""

import collections
import re
import time

import pytest

from client_support import CLIENTS, NodeSsh2
from conftest import Daemon
from session_support import INTERACTIVE_SHELL, PROMPT, LoginProgram
from test_console import Orxcu, port_config

KEEPALIVE = {"ORXD_TEST_KEEPALIVE_SECONDS": "1"}


class Host:
    def __init__(self, tmp):
        self.su = LoginProgram(tmp / "bin")
        self.orxcu = Orxcu(tmp)
        # Keepalive probes every second of silence: every case runs with them flowing.
        self.daemon = Daemon(tmp, path_prefix=str(self.su.dir), env={**self.su.env, **KEEPALIVE},
                             binds={"/bin/orxcu": str(self.orxcu.script)},
                             config_text=port_config({"a1": {}})).start()


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    host = Host(tmp_path_factory.mktemp("clients"))
    yield host
    host.daemon.stop()


@pytest.fixture(scope="module")
def clients(host, tmp_path_factory):
    made = {}

    def get(name):
        if name not in made:
            made[name] = CLIENTS[name](host.daemon, tmp_path_factory.mktemp(name))
        return made[name]

    yield get
    for client in made.values():
        if hasattr(client, "close"):
            client.close()


@pytest.fixture
def sessions():
    """Interactive sessions of a case, all closed when it ends."""
    opened = []

    def track(session):
        opened.append(session)
        return session

    yield track
    for session in opened:
        session.close()


def typed(session, line, until):
    """Types a line into the session's shell and reads up to `until` and the next prompt."""
    session.send(line.encode() + b"\r")
    return session.read_until(re.compile(re.escape(until) + rb".*" + re.escape(PROMPT), re.S))


def login(host, client, sessions):
    host.su.set(INTERACTIVE_SHELL)
    session = sessions(client.session())
    session.read_until(PROMPT)
    assert host.su.args() == ["su", "-l", "--", "alice"]


def shell(host, client, sessions):
    host.su.set(INTERACTIVE_SHELL)
    session = sessions(client.session())
    session.read_until(PROMPT)
    typed(session, "echo ANSWER-$((6*7))", b"ANSWER-42")


def console(host, client, sessions):
    session = sessions(client.session("alice:1"))
    session.read_until(b"CONSOLE READY")
    assert b"User alice try connect to serial port.a1 from 127.0.0.1:" in session.screen
    session.send(b"hello console\r")
    session.read_until(b"orxcu got <hello console>")


def exit_status(host, client, sessions):
    # The shell waits for the user: a program that ended at once could end the channel before the client's
    # own "pty-req" and "shell" were answered, which some clients take for a failed start.
    host.su.set(INTERACTIVE_SHELL)
    session = sessions(client.session())
    session.read_until(PROMPT)
    session.send(b"exit 3\r")
    assert session.exit_status() == 3


# What each client reports when the daemon refuses its command or its SFTP subsystem. dbclient asks
# for no reply to either, so it cannot learn of the refusal: the login program answers it instead.
REFUSED_COMMAND = {
    "openssh": r"exec request failed on channel 0",
    "plink": r"Server refused to start a shell/command",
    "dbclient": None,
    "paramiko": r"Channel closed",
    "asyncssh": r"Session request failed",
    "ssh2": r"ssh2: Unable to exec",
}
REFUSED_SFTP = {
    "openssh": r"subsystem request failed on channel 0",
    "plink": r"Server refused to start a shell/command",
    "paramiko": r"Channel closed",
    "asyncssh": r"Session request failed",
    # The login program runs from the channel's open and its first output can reach ssh2's SFTP reader
    # before the refusal does; either way the client gives up at once.
    "ssh2": r"ssh2: (Unable to start subsystem: sftp|Packet length \d+ exceeds max length)",
}


def command_refused(host, client, sessions):
    # A program that keeps its channel open: the client's answer can only come from the refusal.
    host.su.set("echo PROGRAM-$((20+1)); exec sleep 60")
    result = client.command("echo COMMAND-$((30+3))", b"PROGRAM-21")
    assert "COMMAND-33" not in result.text, result
    if REFUSED_COMMAND[client.name] is None:
        assert "PROGRAM-21" in result.text, result
        return
    assert result.failed, result
    assert re.search(REFUSED_COMMAND[client.name], result.text), result
    # The login program's first output may or may not reach the client before the refusal does: the
    # program runs from the channel's open, so either order is right.


def sftp_refused(host, client, sessions):
    host.su.set(INTERACTIVE_SHELL)
    result = client.sftp()
    assert result.failed, result
    assert re.search(REFUSED_SFTP[client.name], result.text), result


def resize(host, client, sessions):
    host.su.set(INTERACTIVE_SHELL)
    session = sessions(client.session(size=(100, 30)))
    session.read_until(PROMPT)
    typed(session, "stty size", b"\n30 100\r")
    session.resize((132, 43))
    typed(session, "stty size", b"\n43 132\r")


BEHAVIOURS = [login, shell, console, exit_status, command_refused, sftp_refused, resize]

# Cases that cannot hold for a client, with the reason.
NOT_FOR = {
    ("dbclient", "sftp_refused"): "dbclient asks for no reply to its subsystem request",
}


def cases():
    for client in CLIENTS:
        for behaviour in BEHAVIOURS:
            marks = []
            reason = NOT_FOR.get((client, behaviour.__name__))
            if reason:
                marks.append(pytest.mark.skip(reason=reason))
            if client == "ssh2" and NodeSsh2.missing():
                marks.append(pytest.mark.skip(reason=NodeSsh2.missing()))
            yield pytest.param(client, behaviour, id=f"{client}-{behaviour.__name__}", marks=marks)


@pytest.mark.parametrize("client_name, behaviour", cases())
def test_client(host, clients, sessions, client_name, behaviour):
    behaviour(host, clients(client_name), sessions)


def probes_by_peer(daemon):
    return collections.Counter(re.findall(r"Keepalive probe sent to (\S+)", daemon.log()))


def test_idle_clients_answer_keepalives_and_stay_connected(host, clients, sessions):
    """Every client, idle on a console port through ten keepalive intervals, answers the probes (with
    success or failure, as it chooses) and is still connected and served afterwards."""
    names = [name for name in CLIENTS if not (name == "ssh2" and NodeSsh2.missing())]
    opened = {}
    for name in names:
        opened[name] = sessions(clients(name).session("alice:1"))
        opened[name].read_until(b"CONSOLE READY")
    before = probes_by_peer(host.daemon)
    time.sleep(10 * 1 + 1)
    probed = probes_by_peer(host.daemon) - before
    assert len([peer for peer, count in probed.items() if count >= 5]) >= len(names), probed
    for name, session in opened.items():
        session.send(f"still here {name}\r".encode())
        session.read_until(f"orxcu got <still here {name}>".encode())
    assert "Timeout, client not responding" not in host.daemon.log()
