"""The SSH engine's records at the daemon's default log level: a user leaving, by any client and in any
way a connection ends, writes no engine warning; an engine warning about a real fault still does."""

import socket
import struct

import paramiko
import pytest

from conftest import wait_until
from support.clients import openssh
from support.programs import write_script
from support.records import log_records

# The login program: greets, then ends with the user's first line (or after two seconds without one).
# It must outlive the channel's confirmation, or paramiko may lose a channel closed right after it.
SU = "#!/bin/bash\necho 'fake-su says hello'\nread -r -t 2 line\nexit 0\n"


def engine_warnings(daemon):
    return [r for r in log_records(daemon) if r[0] in ("WARN", "ERROR") and r[1] == "libssh"]


def openssh_shell(daemon, tmp_path):
    result = openssh(daemon.port, "alice", "secret", "password", tmp_path)
    assert b"fake-su says hello" in result.stdout, result.stderr


def paramiko_session(daemon, reset=False):
    sock = socket.create_connection(("127.0.0.1", daemon.port), timeout=30)
    transport = paramiko.Transport(sock)
    try:
        transport.connect(username="alice", password="secret")
        channel = transport.open_session(timeout=30)
        channel.get_pty()
        channel.invoke_shell()
        channel.settimeout(30)
        data = b""
        while b"fake-su says hello" not in data:
            data += channel.recv(4096)
        channel.sendall(b"exit\r")
        while channel.recv(4096):
            pass
        if reset:
            # The client vanishes: its socket is reset instead of closed, with no SSH disconnect.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
    finally:
        transport.close()


@pytest.mark.parametrize("leave", [
    pytest.param(openssh_shell, id="openssh-shell-exits"),
    pytest.param(lambda d, _: paramiko_session(d), id="paramiko-closes"),
    pytest.param(lambda d, _: paramiko_session(d, reset=True), id="client-resets-the-connection"),
])
def test_a_user_leaving_writes_no_engine_warning(daemon_factory, tmp_path, leave):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    write_script(bin_dir / "su", SU)
    d = daemon_factory(log_filter=None, path_prefix=str(bin_dir)).start()
    leave(d, tmp_path)
    d.wait_log("Disconnected from user alice")
    assert engine_warnings(d) == []


def test_an_engine_warning_about_a_real_fault_stays_a_warning(daemon_factory):
    d = daemon_factory(log_filter=None).start()
    with socket.create_connection(("127.0.0.1", d.port), timeout=30) as s:
        s.recv(256)
        s.sendall(b"HELLO this is not SSH\r\n")
        wait_until(lambda: any("Protocol mismatch: HELLO" in r[2] for r in engine_warnings(d)),
                   message="the engine's warning about the identification line")
