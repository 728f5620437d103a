"""The clients people use, each held to the same behaviours: one table of clients by behaviours against
one daemon. The daemon serves an ordinary host (a recording `su` runs the session program that a case
chooses) and console port 1 (a recording /bin/orxcu). It starts from an empty environment, as a service
manager starts it: no TERM of its own."""

import collections
import os
import re
import subprocess

import pytest

from conftest import Daemon, wait_until
from support.clients import CLIENTS, NodeSsh2, OpenSsh, TerminalSession
from support.console import Orxcu, port_config
from support.programs import INTERACTIVE_SHELL, PROMPT, LoginProgram

KEEPALIVE = {"ORXD_TEST_KEEPALIVE_SECONDS": "1"}


class Host:
    def __init__(self, tmp):
        self.su = LoginProgram(tmp / "bin")
        self.orxcu = Orxcu(tmp)
        # Keepalive probes every second of silence: every case runs with them flowing.
        self.daemon = Daemon(tmp, path_prefix=str(self.su.dir), env={**self.su.env, **KEEPALIVE},
                             binds={"/bin/orxcu": str(self.orxcu.script)},
                             config_text=port_config({"a1": {}}), inherit_environment=False).start()
        assert "TERM" not in self.daemon.env

    def forget_programs(self):
        """Clears the records of started login programs and console clients."""
        self.su.set(INTERACTIVE_SHELL)
        self.orxcu.record.unlink(missing_ok=True)

    def nothing_started(self):
        return not self.su.args_file.exists() and not self.orxcu.record.exists()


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
# for no reply to its command, so the daemon tells it in words and ends the session with status 1.
REFUSED_COMMAND = {
    "openssh": r"exec request failed on channel 0",
    "plink": r"Server refused to start a shell/command",
    "dbclient": r"This server gives an interactive login only",
    "paramiko": r"Channel closed",
    "asyncssh": r"Session request failed",
    "ssh2": r"ssh2: Unable to exec",
}
REFUSED_SFTP = {
    "openssh": r"subsystem request failed on channel 0",
    "plink": r"Server refused to start a shell/command",
    "paramiko": r"Channel closed",
    "asyncssh": r"Session request failed",
    "ssh2": r"ssh2: Unable to start subsystem: sftp",
}
# What a refusal must never look like: a banner, or the banner's bytes read as an SFTP packet.
NEVER_IN_A_REFUSAL = ["message too long", "exceeds max length", "try connect to serial port", "PROGRAM-"]


def command_refused(host, client, sessions):
    for user in ("alice", "alice:1"):
        # A program that would answer at once: the client's answer can only come from the refusal.
        host.forget_programs()
        host.su.set("echo PROGRAM-$((20+1)); exec sleep 60")
        result = client.command("echo COMMAND-$((30+3))", user)
        assert result.failed, (user, result)
        assert re.search(REFUSED_COMMAND[client.name], result.text), (user, result)
        assert "COMMAND-33" not in result.text, (user, result)
        assert not any(text in result.text for text in NEVER_IN_A_REFUSAL), (user, result)
        assert host.nothing_started(), user


def sftp_refused(host, client, sessions):
    for user in ("alice", "alice:1"):
        host.forget_programs()
        result = client.sftp(user)
        assert result.failed, (user, result)
        assert re.search(REFUSED_SFTP[client.name], result.text), (user, result)
        assert not any(text in result.text for text in NEVER_IN_A_REFUSAL), (user, result)
        assert host.nothing_started(), user


TERMINAL_TYPES = ["vt220", "xterm-256color", "tmux-256color"]


def terminal_type(host, client, sessions):
    # The daemon has no TERM of its own: the shell's comes from the client, and terminal programs work.
    for term in TERMINAL_TYPES:
        host.su.set(INTERACTIVE_SHELL)
        session = sessions(client.session(size=(91, 24), term=term))
        session.read_until(PROMPT)
        typed(session, "echo TERM=[$TERM]", f"TERM=[{term}]".encode())
        typed(session, "tput cols", b"\n91\r")
        typed(session, "clear && echo CLEARED-$((1+1))", b"CLEARED-2")


def resize(host, client, sessions):
    host.su.set(INTERACTIVE_SHELL)
    session = sessions(client.session(size=(100, 30)))
    session.read_until(PROMPT)
    typed(session, "stty size", b"\n30 100\r")
    session.resize((132, 43))
    typed(session, "stty size", b"\n43 132\r")


BEHAVIOURS = [login, shell, console, exit_status, command_refused, sftp_refused, resize, terminal_type]

# Cases that cannot hold for a client, with the reason.
NOT_FOR = {
    ("dbclient", "sftp_refused"): "Dropbear's client has no SFTP client of its own",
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


# ---- OpenSSH's file copies, and its connection sharing (ControlMaster)

COPIES = {
    "sftp": (lambda c, user: c.sftp(user), r"subsystem request failed on channel 0"),
    "scp": (lambda c, user: c.scp(user), r"subsystem request failed on channel 0|Connection closed"),
    "scp-O": (lambda c, user: c.scp(user, legacy=True), r"exec request failed on channel 0"),
}


@pytest.mark.parametrize("user", ["alice", "alice:1"], ids=["shell-login", "console-login"])
@pytest.mark.parametrize("copy", list(COPIES))
def test_openssh_file_copies_are_refused_cleanly(host, clients, copy, user):
    # The refusal used to race the session's program (a console banner read as an SFTP packet); now
    # nothing starts before the request is answered, so a few runs show what thirty would.
    start, refusal = COPIES[copy]
    for _ in range(3):
        host.forget_programs()
        result = start(clients("openssh"), user)
        assert result.failed, result
        assert re.search(refusal, result.text), result
        assert not any(text in result.text for text in NEVER_IN_A_REFUSAL), result
        assert host.nothing_started()


class ControlMaster:
    """An OpenSSH master connection for `user` and the sessions opened through it."""

    def __init__(self, client, user, directory):
        self.client = client
        self.user = user
        self.path = directory / f"master-{len(user)}"
        self.master = subprocess.Popen(self.argv("-N", "-o", "ControlMaster=yes"), env=client.environment(user),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       start_new_session=True)
        wait_until(lambda: self.path.exists() or self.master.poll() is not None, message="the master's socket")
        assert self.path.exists(), self.master.stderr.read()

    def argv(self, *extra):
        return ["/usr/bin/ssh", *self.client.options(), "-p", str(self.client.daemon.port),
                "-o", f"ControlPath={self.path}", *extra, f"{self.user}@127.0.0.1"]

    def session(self):
        return TerminalSession(self.argv("-tt", "-o", "ControlMaster=no"), self.client.environment(self.user),
                               (80, 24))

    def close(self):
        self.master.terminate()
        self.master.wait(timeout=30)


@pytest.fixture
def control_master(clients, tmp_path):
    masters = []

    def make(user):
        masters.append(ControlMaster(clients("openssh"), user, tmp_path))
        return masters[-1]

    yield make
    for master in masters:
        master.close()


def test_control_master_runs_two_shells_to_their_own_ends(host, control_master, sessions):
    master = control_master("alice")
    host.su.set(INTERACTIVE_SHELL)
    first = sessions(master.session())
    first.read_until(PROMPT)
    second = sessions(master.session())
    second.read_until(PROMPT)
    typed(first, "echo FIRST-$((1+1))", b"FIRST-2")
    typed(second, "echo SECOND-$((2+2))", b"SECOND-4")
    first.send(b"exit 3\r")
    assert first.exit_status() == 3
    typed(second, "echo STILL-$((3+3))", b"STILL-6")
    second.send(b"exit 4\r")
    assert second.exit_status() == 4


def test_control_master_beside_a_console_master(host, control_master, sessions):
    # A connection's login decides its program for every session on it: a console (alice:1) and a shell
    # (alice) each have their own master, and each runs two sessions at once.
    shells = control_master("alice")
    consoles = control_master("alice:1")
    host.su.set(INTERACTIVE_SHELL)
    shell = sessions(shells.session())
    shell.read_until(PROMPT)
    console = [sessions(consoles.session()) for _ in range(2)]
    for i, session in enumerate(console):
        session.read_until(b"CONSOLE READY")
        session.send(f"line {i}\r".encode())
        session.read_until(f"orxcu got <line {i}>".encode())
    typed(shell, "echo SHELL-$((4+4))", b"SHELL-8")
    console[0].send(b"fail\r")
    assert console[0].exit_status() == 7
    console[1].send(b"quit\r")
    assert console[1].exit_status() == 0
    shell.send(b"exit 5\r")
    assert shell.exit_status() == 5


def test_control_master_holds_ten_sessions_and_refuses_the_eleventh(host, control_master, sessions):
    master = control_master("alice")
    host.su.set(INTERACTIVE_SHELL)
    ten = [sessions(master.session()) for _ in range(10)]
    for session in ten:
        session.read_until(PROMPT)
    eleventh = sessions(master.session())
    eleventh.read_until(b"session request failed: Session open refused by peer")
    # OpenSSH then logs in on a connection of the client's own, which has room.
    eleventh.read_until(PROMPT)
    eleventh.send(b"exit 11\r")
    assert eleventh.exit_status() == 11
    for i, session in enumerate(ten):
        typed(session, f"echo STILL-$((100+{i}))", f"STILL-{100 + i}".encode())
        session.send(f"exit {i + 1}\r".encode())
        assert session.exit_status() == i + 1


def probes_by_peer(daemon):
    return collections.Counter(re.findall(r"Keepalive probe sent to (\S+)", daemon.log()))


def test_idle_clients_answer_keepalives_and_stay_connected(host, clients, sessions):
    """Every client, idle on a console port through five keepalive probes (a client that did not answer
    would be gone after three), answers the probes (with success or failure, as it chooses) and is still
    connected and served afterwards."""
    names = [name for name in CLIENTS if not (name == "ssh2" and NodeSsh2.missing())]
    opened = {}
    for name in names:
        opened[name] = sessions(clients(name).session("alice:1"))
        opened[name].read_until(b"CONSOLE READY")
    before = probes_by_peer(host.daemon)

    def every_client_probed_five_times():
        probed = probes_by_peer(host.daemon) - before
        return len([peer for peer, count in probed.items() if count >= 5]) >= len(names)
    try:
        wait_until(every_client_probed_five_times, timeout=60, interval=0.2)
    except AssertionError:
        raise AssertionError(f"probes per client: {probes_by_peer(host.daemon) - before}") from None
    for name, session in opened.items():
        session.send(f"still here {name}\r".encode())
        session.read_until(f"orxcu got <still here {name}>".encode())
    assert "Timeout, client not responding" not in host.daemon.log()


# ---- IPv6: every client reaches a shell and a console port over ::1, and the records name [::1]

def ipv6_cases():
    for name in CLIENTS:
        marks = [pytest.mark.skip(reason=NodeSsh2.missing())] if name == "ssh2" and NodeSsh2.missing() else []
        yield pytest.param(name, marks=marks, id=name)


@pytest.mark.parametrize("client_name", ipv6_cases())
def test_client_over_ipv6(host, tmp_path, client_name):
    client = CLIENTS[client_name](host.daemon, tmp_path / client_name, "::1")
    opened = []

    def sessions(session):
        opened.append(session)
        return session

    try:
        shell(host, client, sessions)
        session = sessions(client.session("alice:1"))
        session.read_until(b"CONSOLE READY")
        assert b"User alice try connect to serial port.a1 from [::1]:" in session.screen
        session.send(b"hello console\r")
        session.read_until(b"orxcu got <hello console>")
        wait_until(lambda: [text for _, text in host.daemon.syslog.messages()
                            if re.fullmatch(r"Accepted (password|keyboard-interactive)/pam for user alice:1 \[::1\]:\d+",
                                            text)], message="the login record of [::1]")
    finally:
        for session in opened:
            session.close()
        if hasattr(client, "close"):
            client.close()
