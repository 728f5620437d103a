"""Who is logged in: every session writes the system's login records while its program runs (utmp) and at
its start and end (wtmp), in files of the test's own (the daemon's test hooks), read with the system's own
tools, `who` and `last -f`. The end record is written however the session ends."""

import os
import pathlib
import re
import signal
import socket
import subprocess

import pytest

from conftest import NSRUN, wait_until
from support.console import Client, Orxcu, port_config
from support.records import DEAD_PROCESS, USER_PROCESS, login_records as records

def who(path):
    return subprocess.run(["who", str(path)], capture_output=True, text=True, check=True).stdout


def last(path):
    return subprocess.run(["last", "-w", "-f", str(path)], capture_output=True, text=True, check=True).stdout


def w(daemon, directory):
    """w, reading the daemon's records where it reads the system's, in a mount namespace of its own whose
    password file knows the account (w lists only accounts it knows)."""
    passwd = directory / "passwd"
    passwd.write_text(pathlib.Path("/etc/passwd").read_text() + "alice:x:47001:47001::/nonexistent:/bin/sh\n")
    return subprocess.run([str(NSRUN), f"/run/utmp={daemon.utmp}", f"/etc/passwd={passwd}", "--", "w", "-h", "-i"],
                          capture_output=True, text=True, check=True).stdout


@pytest.fixture
def console_host(daemon_factory, tmp_path):
    orxcu = Orxcu(tmp_path)
    return daemon_factory(config_text=port_config({"a1": {}}), binds={"/bin/orxcu": str(orxcu.script)}).start()


def end_by_exit(daemon, client, pid):
    client.channel.sendall(b"quit\r")
    client.read_until(b"CONSOLE BYE")


def end_by_client_going(daemon, client, pid):
    client.close()


def end_by_daemon_stopping(daemon, client, pid):
    daemon.stop()


def end_by_kill(daemon, client, pid):
    os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("end", [end_by_exit, end_by_client_going, end_by_daemon_stopping, end_by_kill],
                         ids=["program-exits", "client-goes", "daemon-stops", "program-killed"])
def test_a_session_is_listed_while_it_runs_and_its_end_is_recorded(console_host, end, tmp_path):
    d = console_host
    client = Client(d, "alice:1").shell()
    try:
        client.read_until(b"CONSOLE READY")
        [(kind, pid, line, user, host)] = records(d.utmp)
        assert (kind, user, host) == (USER_PROCESS, "alice", "127.0.0.1")
        assert re.fullmatch(r"pts/\d+", line)
        # The console client is the session's process; w shows it as the user's program.
        assert b"/bin/orxcu\0port.a1\0" in pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()
        assert re.search(rf"^alice +{line} .*\(127\.0\.0\.1\)$", who(d.utmp), re.M), who(d.utmp)
        assert re.search(rf"^alice +{line} +127\.0\.0\.1 ", last(d.wtmp), re.M), last(d.wtmp)
        listed = w(d, tmp_path)
        assert re.search(rf"^alice +{line} +127\.0\.0\.1 .*/bin/orxcu port\.a1 ", listed, re.M), listed

        end(d, client, pid)
        wait_until(lambda: who(d.utmp) == "", message="the session to leave utmp")
        assert records(d.utmp) == [(DEAD_PROCESS, pid, line, "", "")]
        assert records(d.wtmp) == [(USER_PROCESS, pid, line, "alice", "127.0.0.1"), (DEAD_PROCESS, pid, line, "", "")]
        history = last(d.wtmp)
        assert re.search(rf"^alice +{line} +127\.0\.0\.1 .*(\(00:00\)|still running)$", history, re.M), history
    finally:
        client.close()


def test_an_ipv6_client_is_recorded_with_its_address(daemon_factory, tmp_path):
    """ut_host holds the address as text and ut_addr_v6 its 16 bytes, as who and last read them; the console
    client's SSH_CONNECTION names it as OpenSSH does, without brackets."""
    orxcu = Orxcu(tmp_path)
    d = daemon_factory(config_text=port_config({"a1": {}}), binds={"/bin/orxcu": str(orxcu.script)}).start()
    client = Client(d, "alice:1", address="::1").shell()
    try:
        client.read_until(b"CONSOLE READY")
        assert orxcu.environment()["SSH_CONNECTION"] == f"::1 {client.sock.getsockname()[1]} ::1 {d.port}"
        [(kind, _, line, user, host, address)] = records(d.utmp, with_address=True)
        assert (kind, user, host, address) == (USER_PROCESS, "alice", "::1", socket.inet_pton(socket.AF_INET6, "::1"))
        assert re.search(rf"^alice +{line} .*\(::1\)$", who(d.utmp), re.M), who(d.utmp)
    finally:
        client.close()
    wait_until(lambda: who(d.utmp) == "", message="the session to leave utmp")
    history = [(kind, tty, user, host) for kind, _, tty, user, host in records(d.wtmp)]
    assert history == [(USER_PROCESS, line, "alice", "::1"), (DEAD_PROCESS, line, "", "")]
    assert re.search(rf"^alice +{line} +::1 ", last(d.wtmp), re.M), last(d.wtmp)
