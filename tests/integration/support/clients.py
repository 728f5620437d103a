"""The real SSH clients that users pick, each behind one small adapter so that one table of cases can
hold them all to the same behaviours. The command-line clients (OpenSSH, PuTTY's plink and psftp,
Dropbear's dbclient) run on a pseudo-terminal of the test's own, as in a user's terminal window: the
test types, reads the screen and resizes the window (the kernel then sends the client SIGWINCH).
Node's ssh2 library runs the same way inside a small terminal client of its own (tests/clients). The
Python libraries (paramiko, asyncssh) are driven through their own interactive APIs.

Every adapter offers:
- session(user, size, term): an interactive login with a terminal of `size` (columns, rows) and type `term`;
- command(text, user): `host cmd`, which the daemon refuses; returns a Refusal;
- sftp(user): an SFTP client start, which the daemon refuses; returns a Refusal."""

import asyncio
import dataclasses
import fcntl
import os
import pathlib
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import termios
import threading
import time
import warnings

import paramiko

from conftest import ROOT
from support.channels import login, read_until
from support.programs import write_script

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # asyncssh imports ciphers that cryptography has deprecated
    import asyncssh

PATIENCE = 30.0  # only a hang ever waits this long


@dataclasses.dataclass
class Refusal:
    """What a client made of a refused request: whether it reported failure, and what it said or showed."""
    failed: bool
    text: str


def _take_terminal():
    # Between fork and exec: the client's new session takes the terminal as its controlling terminal, so
    # a window change signals it as it would in a terminal emulator.
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def _set_size(fd, size):
    columns, rows = size
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))


class TerminalSession:
    """A command-line client running on a pseudo-terminal of `size` (columns, rows)."""

    def __init__(self, argv, env, size):
        self.master, slave = pty.openpty()
        _set_size(slave, size)
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env,
                                     start_new_session=True, preexec_fn=_take_terminal)
        os.close(slave)
        self.screen = bytearray()

    def read_until(self, needle, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        pattern = needle if isinstance(needle, re.Pattern) else re.compile(re.escape(needle))
        while not pattern.search(self.screen):
            left = deadline - time.monotonic()
            if left <= 0 or not self._read(left):
                raise AssertionError(f"no {needle!r} on the client's terminal; got {bytes(self.screen[-2000:])!r}")
        return bytes(self.screen)

    def _read(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.master, 65536)
        except OSError:  # EIO: the client has ended and closed the terminal
            return False
        self.screen += chunk
        return bool(chunk)

    def send(self, data):
        os.write(self.master, data)

    def resize(self, size):
        _set_size(self.master, size)

    def exit_status(self, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < deadline:
            self._read(0.05)  # a client may wait for its last output to be read before it exits
        return self.proc.wait(timeout=max(0.0, deadline - time.monotonic()))

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        os.close(self.master)


class CommandLineClient:
    """A client program; `argv(user, command, terminal)` gives its command line."""

    name = None

    def __init__(self, daemon, directory, address="127.0.0.1"):
        self.daemon = daemon
        self.dir = directory
        self.dir.mkdir(parents=True, exist_ok=True)
        self.address = address  # the daemon's address as the client is given it: "::1" for IPv6

    def password(self, user):
        return self.daemon.users[user.split(":")[0]]

    def environment(self, user, term="xterm"):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "PAM_WRAPPER", "SSH_AUTH"))}
        env["HOME"] = str(self.dir)
        env["TERM"] = term
        return env

    def session(self, user="alice", size=(80, 24), term="xterm"):
        return TerminalSession(self.argv(user, None, True), self.environment(user, term), size)

    def command(self, text, user="alice"):
        return self.run(self.argv(user, text, False), user)

    def run(self, argv, user="alice"):
        result = subprocess.run(argv, env=self.environment(user), stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=PATIENCE, start_new_session=True)
        return Refusal(result.returncode != 0, (result.stdout + result.stderr).decode(errors="replace"))


class OpenSsh(CommandLineClient):
    name = "openssh"

    def options(self):
        return ["-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password,keyboard-interactive",
                "-o", "NumberOfPasswordPrompts=1", "-o", "LogLevel=ERROR"]

    def environment(self, user, term="xterm"):
        env = super().environment(user, term)
        (self.dir / "password").write_text(self.password(user))
        askpass = write_script(self.dir / "askpass", f"#!/bin/sh\ncat '{self.dir / 'password'}'\n")
        env.update({"SSH_ASKPASS": str(askpass), "SSH_ASKPASS_REQUIRE": "force", "DISPLAY": ":0"})
        return env

    def argv(self, user, command, terminal):
        return (["/usr/bin/ssh", *self.options(), "-p", str(self.daemon.port)] + (["-tt"] if terminal else [])
                + [f"{user}@{self.address}"] + ([command] if command else []))

    def sftp(self, user="alice"):
        # The user goes in an option: sftp and scp would read "alice:1@host" as a host and a path.
        return self.run(["/usr/bin/sftp", *self.options(), "-o", f"User={user}", "-P", str(self.daemon.port),
                         self.address], user)

    def scp(self, user="alice", legacy=False):
        """A download with scp: over SFTP, or with `legacy` the old protocol, a command on the server."""
        target = self.dir / "copied"
        return self.run(["/usr/bin/scp", *self.options(), *(["-O"] if legacy else []), "-o", f"User={user}",
                         "-P", str(self.daemon.port), f"[{self.address}]:/etc/hostname", str(target)], user)


class Putty(CommandLineClient):
    name = "plink"

    def host_key(self):
        if not hasattr(self, "_fingerprint"):
            scan = subprocess.run(["ssh-keyscan", "-p", str(self.daemon.port), "-t", "ed25519", self.address],
                                  capture_output=True, check=True, timeout=PATIENCE)
            listed = subprocess.run(["ssh-keygen", "-lf", "-"], input=scan.stdout, capture_output=True, check=True)
            self._fingerprint = listed.stdout.split()[1].decode()
        return self._fingerprint

    def options(self, user):
        return ["-batch", "-P", str(self.daemon.port), "-l", user, "-pw", self.password(user),
                "-hostkey", self.host_key()]

    def argv(self, user, command, terminal, term=None):
        return (["/usr/bin/plink", "-ssh", *self.saved_session(term), *self.options(user)]
                + (["-t"] if terminal else ["-T"]) + [self.address] + ([command] if command else []))

    def saved_session(self, term):
        """PuTTY takes its terminal type from its settings, not from TERM: a saved session carries it."""
        if term is None:
            return []
        sessions = self.dir / ".putty" / "sessions"
        sessions.mkdir(parents=True, exist_ok=True)
        (sessions / f"term-{term}").write_text(f"TerminalType={term}\n")
        return ["-load", f"term-{term}"]

    def session(self, user="alice", size=(80, 24), term="xterm"):
        return TerminalSession(self.argv(user, None, True, term), self.environment(user, term), size)

    def sftp(self, user="alice"):
        return self.run(["/usr/bin/psftp", *self.options(user), self.address], user)


class Dropbear(CommandLineClient):
    name = "dbclient"

    def environment(self, user, term="xterm"):
        env = super().environment(user, term)
        env["DROPBEAR_PASSWORD"] = self.password(user)
        return env

    def argv(self, user, command, terminal):
        # -y -y: no host key check at all (the test daemon's key is new every run).
        return (["/usr/bin/dbclient", "-y", "-y", "-p", str(self.daemon.port), "-l", user]
                + (["-t"] if terminal else ["-T"]) + [self.address] + ([command] if command else []))


class NodeSsh2(CommandLineClient):
    """Node's ssh2 library inside tests/clients/ssh2_client.js, a terminal client built on it."""

    name = "ssh2"
    SCRIPT = ROOT / "tests" / "clients" / "ssh2_client.js"

    @classmethod
    def missing(cls):
        if not shutil.which("node"):
            return "node is not installed"
        if not (cls.SCRIPT.parent / "node_modules" / "ssh2").is_dir():
            return "the ssh2 package is not installed (scripts/setup installs it where node and npm are)"
        return None

    def environment(self, user, term="xterm"):
        env = super().environment(user, term)
        env["SSH2_PASSWORD"] = self.password(user)
        env["SSH2_HOST"] = self.address
        return env

    def argv(self, user, command, terminal):
        mode = ["shell"] if terminal else ["exec", command]
        return [shutil.which("node"), str(self.SCRIPT), str(self.daemon.port), user, *mode]

    def sftp(self, user="alice"):
        return self.run([shutil.which("node"), str(self.SCRIPT), str(self.daemon.port), user, "sftp"], user)


class LibraryClient:
    def __init__(self, daemon, directory, address="127.0.0.1"):
        self.daemon = daemon
        self.address = address

    def password(self, user):
        return self.daemon.users[user.split(":")[0]]


class ParamikoSession:
    def __init__(self, transport, size, term):
        self.transport = transport
        self.chan = transport.open_session(timeout=PATIENCE)
        self.chan.get_pty(term=term, width=size[0], height=size[1])
        self.chan.invoke_shell()
        self.screen = b""

    def read_until(self, needle, timeout=PATIENCE):
        self.screen = read_until(self.chan, needle, timeout, buffer=self.screen)
        return self.screen

    def send(self, data):
        self.chan.sendall(data)

    def resize(self, size):
        self.chan.resize_pty(width=size[0], height=size[1])

    def exit_status(self, timeout=PATIENCE):
        assert self.chan.status_event.wait(timeout), "no exit status"
        return self.chan.recv_exit_status()

    def close(self):
        self.transport.close()


class Paramiko(LibraryClient):
    name = "paramiko"

    def session(self, user="alice", size=(80, 24), term="xterm"):
        return ParamikoSession(login(self.daemon, user, self.password(user), self.address), size, term)

    def _refused(self, start, user="alice"):
        transport = login(self.daemon, user, self.password(user), self.address)
        # paramiko waits for the reply without a time limit; ending the connection ends the wait.
        hang_up = threading.Timer(PATIENCE, transport.close)
        hang_up.start()
        try:
            start(transport)
            return Refusal(False, "")
        except paramiko.SSHException as e:
            return Refusal(not hang_up.finished.is_set(), str(e))
        finally:
            hang_up.cancel()
            transport.close()

    def command(self, text, user="alice"):
        return self._refused(lambda t: t.open_session(timeout=PATIENCE).exec_command(text), user)

    def sftp(self, user="alice"):
        return self._refused(lambda t: t.open_sftp_client(), user)


class EventLoop:
    """An asyncio loop on a thread of its own, so that asyncssh can be driven from a synchronous test."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def run(self, coroutine, timeout=PATIENCE):
        return asyncio.run_coroutine_threadsafe(asyncio.wait_for(coroutine, timeout), self.loop).result()

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout=10)
        self.loop.close()


class AsyncsshSession:
    def __init__(self, loop, connect, size, term):
        self.loop = loop
        self.conn = loop.run(connect())
        self.proc = loop.run(self.conn.create_process(term_type=term, term_size=size, encoding=None))
        self.screen = b""

    def read_until(self, needle, timeout=PATIENCE):
        pattern = needle if isinstance(needle, re.Pattern) else re.compile(re.escape(needle))
        deadline = time.monotonic() + timeout
        while not pattern.search(self.screen):
            left = deadline - time.monotonic()
            try:
                chunk = self.loop.run(self.proc.stdout.read(65536), timeout=max(left, 0.0))
            except asyncio.TimeoutError:
                chunk = None
            if not chunk:
                raise AssertionError(f"no {needle!r} from the session; got {self.screen[-2000:]!r}")
            self.screen += chunk
        return self.screen

    def send(self, data):
        self.loop.loop.call_soon_threadsafe(self.proc.stdin.write, data)

    def resize(self, size):
        self.loop.loop.call_soon_threadsafe(self.proc.change_terminal_size, *size)

    def exit_status(self, timeout=PATIENCE):
        self.loop.run(self.proc.wait_closed(), timeout)
        return self.proc.exit_status

    def close(self):
        self.loop.loop.call_soon_threadsafe(self.conn.close)
        self.loop.run(self.conn.wait_closed())


class Asyncssh(LibraryClient):
    name = "asyncssh"

    def __init__(self, daemon, directory, address="127.0.0.1"):
        super().__init__(daemon, directory, address)
        self.loop = EventLoop()

    def connect(self, user="alice"):
        return asyncssh.connect(self.address, self.daemon.port, username=user, password=self.password(user),
                                known_hosts=None, agent_path=None, client_keys=None)

    def session(self, user="alice", size=(80, 24), term="xterm"):
        return AsyncsshSession(self.loop, lambda: self.connect(user), size, term)

    def _refused(self, start, user="alice"):
        async def attempt():
            async with self.connect(user) as conn:
                try:
                    await start(conn)
                    return Refusal(False, "")
                except (asyncssh.Error, OSError) as e:
                    return Refusal(True, str(e))
        return self.loop.run(attempt())

    def command(self, text, user="alice"):
        return self._refused(lambda conn: conn.run(text, check=False), user)

    def sftp(self, user="alice"):
        return self._refused(lambda conn: conn.start_sftp_client(), user)

    def close(self):
        self.loop.close()


CLIENTS = {c.name: c for c in (OpenSsh, Putty, Dropbear, Paramiko, Asyncssh, NodeSsh2)}


# ---- OpenSSH's client with a password from SSH_ASKPASS, and asyncssh, outside the adapters

def openssh(port, user, password, method, tmp_path, command=(), extra=(), timeout=60):
    """Runs the OpenSSH client with one authentication method; the password comes from an askpass
    script, which also records the prompts it was shown."""
    tmp_path = pathlib.Path(tmp_path)
    secret = tmp_path / "askpass.secret"
    secret.write_text(password)
    prompts = tmp_path / "askpass.prompts"
    askpass = write_script(tmp_path / "askpass",
                           f'#!/bin/sh\nprintf "%s\\n" "$1" >> {prompts}\ncat {secret}\n')
    env = dict(os.environ, SSH_ASKPASS=str(askpass), SSH_ASKPASS_REQUIRE="force", DISPLAY=":0")
    args = ["ssh", "-p", str(port), "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "BatchMode=no", "-o", f"PreferredAuthentications={method}", "-o", "NumberOfPasswordPrompts=1",
            "-o", "ConnectTimeout=20", "-F", "/dev/null", *extra, "-l", user, "127.0.0.1", *command]
    result = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    result.prompts = prompts.read_text().splitlines() if prompts.exists() else []
    prompts.unlink(missing_ok=True)
    return result


class OpenSshClient:
    """Runs /usr/bin/ssh against the daemon with a password answered through SSH_ASKPASS."""

    def __init__(self, directory, daemon, user="alice", password=None):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.daemon = daemon
        self.user = user
        secret = password if password is not None else daemon.users[user.split(":")[0]]
        (self.dir / "password").write_text(secret)
        self.askpass = write_script(self.dir / "askpass", f"#!/bin/sh\ncat '{self.dir / 'password'}'\n")

    def command(self, options=(), remote_command=None):
        return ["/usr/bin/ssh", "-F", "/dev/null", "-p", str(self.daemon.port),
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password,keyboard-interactive",
                "-o", "NumberOfPasswordPrompts=1", "-o", "LogLevel=ERROR",
                *options, f"{self.user}@127.0.0.1"] + ([remote_command] if remote_command else [])

    def environment(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "PAM_WRAPPER", "SSH_AUTH"))}
        env.update({"SSH_ASKPASS": str(self.askpass), "SSH_ASKPASS_REQUIRE": "force", "DISPLAY": ":0"})
        return env

    def run(self, options=(), remote_command=None, stdin=subprocess.DEVNULL, timeout=120, **kwargs):
        return subprocess.run(self.command(options, remote_command), env=self.environment(), stdin=stdin, capture_output=True,
                              timeout=timeout, start_new_session=True, **kwargs)


async def _asyncssh_session(port, user, password, typed=b""):
    async with asyncssh.connect("127.0.0.1", port, username=user, password=password, known_hosts=None,
                                preferred_auth="password") as connection:
        process = await connection.create_process(term_type="vt100", encoding=None)
        if typed:
            process.stdin.write(typed)
        output = await process.stdout.read()
        await process.wait_closed()
        return output, process.exit_status, process.exit_signal


def asyncssh_session(port, user, password, typed=b""):
    """Output, exit status and exit signal of one interactive session as asyncssh reports them."""
    return asyncio.run(asyncio.wait_for(_asyncssh_session(port, user, password, typed), 60))
