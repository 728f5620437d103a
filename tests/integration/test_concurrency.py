"""Several clients at once: logins whose PAM transactions overlap on their worker threads, and shell and
console sessions whose bridges run side by side. scripts/test also runs these under ThreadSanitizer; the
assertions here check that nothing is crossed between connections (each client sees only its own bytes,
each login gets its own audit records)."""

import concurrent.futures
import re
import time

import paramiko
import pytest

from conftest import PAM_MATRIX, TEST_PAM_MODULE, wait_until
from support.programs import write_script

pytestmark = pytest.mark.concurrency

CLIENTS = 8

# Stands in for su and for the console client: names what it was started with, then echoes each line
# back with a prefix until it reads "quit".
ECHO_PROGRAM = """#!/bin/sh
printf 'started:%s\\n' "$*"
while IFS= read -r line; do
    printf 'echo:%s\\n' "$line"
    [ "$line" = quit ] && exit 0
done
"""


def connect(port, user, password, timeout=60):
    client = paramiko.SSHClient()
    client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    try:
        client.connect("127.0.0.1", port=port, username=user, password=password, look_for_keys=False,
                       allow_agent=False, timeout=timeout, banner_timeout=timeout, auth_timeout=timeout)
    except BaseException:
        # A rejected client keeps its transport open until closed; the daemon would wait for it.
        client.close()
        raise
    return client


class Reader:
    """Collects a channel's output and waits for a text in it."""

    def __init__(self, channel):
        self.channel = channel
        self.data = b""

    def wait_for(self, text, timeout=60.0):
        needle = text.encode()
        deadline = time.monotonic() + timeout
        while needle not in self.data:
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {text!r}; got {self.data!r}")
            if self.channel.recv_ready():
                self.data += self.channel.recv(65536)
            elif self.channel.exit_status_ready() or self.channel.closed:
                if not self.channel.recv_ready():
                    raise AssertionError(f"channel closed before {text!r}; got {self.data!r}")
            else:
                time.sleep(0.02)
        return self.data

    def wait_closed(self, timeout=60.0):
        deadline = time.monotonic() + timeout
        while not self.channel.closed and not self.channel.eof_received:
            if time.monotonic() > deadline:
                raise AssertionError(f"channel still open; got {self.data!r}")
            if self.channel.recv_ready():
                self.data += self.channel.recv(65536)
            else:
                time.sleep(0.02)


def open_shell(client):
    channel = client.get_transport().open_session(timeout=60)
    channel.get_pty()
    channel.invoke_shell()
    return channel


def run_parallel(function, arguments):
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(arguments)) as pool:
        return list(pool.map(function, arguments))


def test_overlapping_pam_transactions_keep_their_own_outcome(daemon_factory, tmp_path):
    # Each transaction sleeps inside PAM first, so all of them are on the worker pool at the same time.
    passdb = tmp_path / "passdb"
    users = {f"user{i}": f"pw{i}" for i in range(CLIENTS)}
    passdb.write_text("".join(f"{u}:{p}:tamber-like-sshd\n" for u, p in users.items()))
    pam_text = (f"auth required {TEST_PAM_MODULE} ask_user sleep=1\n"
                f"auth required {PAM_MATRIX} passdb={passdb}\n"
                f"account required {PAM_MATRIX} passdb={passdb}\n"
                "session required pam_permit.so\n")
    d = daemon_factory(users=users, pam_text=pam_text).start()

    def login(i):
        user = f"user{i}"
        password = users[user] if i % 2 == 0 else "wrong"
        try:
            client = connect(d.port, user, password)
        except paramiko.AuthenticationException:
            return user, False
        client.close()
        return user, True

    outcomes = dict(run_parallel(login, range(CLIENTS)))
    assert outcomes == {f"user{i}": i % 2 == 0 for i in range(CLIENTS)}

    def audit_complete():
        texts = [t for _, t in d.syslog.messages()]
        # The fixture's own readiness probe leaves a "Disconnected from <peer>" record without a user.
        return len([t for t in texts if re.match(r"Disconnected from (invalid )?user ", t)]) == CLIENTS and texts
    texts = wait_until(audit_complete, timeout=60, message="a disconnect record per client")
    for i in range(CLIENTS):
        user = f"user{i}"
        mine = [re.sub(r" 127\.0\.0\.1:\d+$", "", t) for t in texts if re.search(rf"\buser {user} 127\.0\.0\.1:\d+$", t)]
        if i % 2 == 0:
            assert mine == [f"Accepted password/pam for user {user}", f"Disconnected from user {user}"]
        else:
            assert mine == [f"PAM error Authentication failure for user {user}", f"Disconnected from invalid user {user}"]


def test_parallel_shell_sessions_see_only_their_own_bytes(daemon_factory, tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    write_script(bindir / "su", ECHO_PROGRAM)
    d = daemon_factory(path_prefix=str(bindir)).start()

    def session(i):
        client = connect(d.port, "alice", "secret")
        try:
            reader = Reader(open_shell(client))
            reader.wait_for("started:-l -- alice")
            for n in range(20):
                reader.channel.sendall(f"client{i}-line{n}\n".encode())
                reader.wait_for(f"echo:client{i}-line{n}\r\n")
            reader.channel.sendall(b"quit\n")
            reader.wait_closed()
            return reader.data.decode()
        finally:
            client.close()

    outputs = run_parallel(session, range(CLIENTS))
    for i, output in enumerate(outputs):
        foreign = set(re.findall(r"client(\d+)-", output)) - {str(i)}
        assert not foreign, f"session {i} saw bytes of sessions {foreign}"


def test_parallel_console_sessions_read_the_configuration_each(daemon_factory, tmp_path):
    orxcu = write_script(tmp_path / "orxcu", ECHO_PROGRAM)
    bauds = [300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400]
    ports = ", ".join(f"a{n} = {{ baudrate = {bauds[n]} }}" for n in range(1, CLIENTS + 1))
    d = daemon_factory(binds={"/bin/orxcu": str(orxcu)}, config_text=f"return {{ port = {{ {ports} }} }}\n").start()

    def session(n):
        client = connect(d.port, f"admin:{n}", "admin-pw")
        try:
            reader = Reader(open_shell(client))
            reader.wait_for(f"started:port.a{n} -s{bauds[n]} -t8N1")
            reader.channel.sendall(f"port{n}\nquit\n".encode())
            reader.wait_for(f"echo:port{n}\r\n")
            reader.wait_closed()
            return reader.data.decode()
        finally:
            client.close()

    outputs = run_parallel(session, range(1, CLIENTS + 1))
    for n, output in enumerate(outputs, start=1):
        assert f"try connect to serial port.a{n} from" in output
        assert set(re.findall(r"port\.a(\d+)", output)) == {str(n)}
