"""Helpers for driving interactive sessions with real SSH clients: a recording `su` (and appliance
shell) whose program each test chooses, paramiko logins that record every channel reply the daemon
sends, and the OpenSSH client with its password supplied through SSH_ASKPASS."""

import asyncio
import os
import pathlib
import re
import shutil
import socket
import stat
import subprocess
import threading
import time
import warnings

import paramiko
from paramiko.common import (
    MSG_CHANNEL_CLOSE,
    MSG_CHANNEL_EOF,
    MSG_CHANNEL_FAILURE,
    MSG_CHANNEL_REQUEST,
    MSG_CHANNEL_SUCCESS,
    MSG_REQUEST_FAILURE,
    MSG_REQUEST_SUCCESS,
    cMSG_CHANNEL_REQUEST,
)

from conftest import BUILD, PAM_BROKER, wait_until

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # asyncssh imports ciphers that cryptography has deprecated
    import asyncssh

READY = b"PROGRAM READY"
SESSION_LOGIN = BUILD / "tests" / "helpers" / "session_login"

# An interactive shell with a prompt that the tests wait for.
INTERACTIVE_SHELL = "PS1='prompt> ' exec /bin/sh -i"
PROMPT = b"prompt> "


def write_script(path, text):
    path = pathlib.Path(path)
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


class LoginProgram:
    """The recording login program (tests/helpers/session_login.c) as `su` or the appliance shell, in a
    directory of its own: it writes its argument vector to `args` there and runs the shell text of
    `program`, which a test sets before it opens a session. The daemon must be started with `env`."""

    def __init__(self, directory, name="su"):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.script = self.dir / name
        shutil.copy(SESSION_LOGIN, self.script)
        self.args_file = self.dir / "args"
        self.env = {"ORXD_TEST_SESSION_DIR": str(self.dir)}
        self.set(INTERACTIVE_SHELL)

    def set(self, program):
        self.args_file.unlink(missing_ok=True)
        (self.dir / "program").write_text(program)

    def args(self, timeout=20.0):
        """The recorded argument vector, argument zero first, as the daemon passed it."""
        wait_until(self.args_file.exists, timeout, message="the login program's argument record")
        return self.args_file.read_text().split("\n")[:-1]


class KeepingTransport(paramiko.Transport):
    """A paramiko transport that hands out a session channel even when the daemon has closed it before
    open_session() returned (a refusal, or a program that ended at once): paramiko would otherwise forget
    the channel, and what it received, as soon as the close arrives, and fail the open."""

    def __init__(self, sock):
        super().__init__(sock)
        self._keep_lock = threading.Lock()
        self._opening = 0
        self._held_unlinks = []

    def open_channel(self, *args, **kwargs):
        with self._keep_lock:
            self._opening += 1
        try:
            return super().open_channel(*args, **kwargs)
        finally:
            with self._keep_lock:
                self._opening -= 1
                held = self._held_unlinks if self._opening == 0 else []
                if held:
                    self._held_unlinks = []
            for chanid in held:
                super()._unlink_channel(chanid)

    def _unlink_channel(self, chanid):
        with self._keep_lock:
            if self._opening:
                self._held_unlinks.append(chanid)
                return
        super()._unlink_channel(chanid)


class RecordingTransport(KeepingTransport):
    """A paramiko transport that notes every channel reply, request, EOF and close the daemon sends, and the
    global replies, in arrival order: `events` holds (channel id, kind, request name or None). A refused
    request leaves its channel open."""

    def __init__(self, sock):
        super().__init__(sock)
        self.events = []

    def events_of(self, chanid):
        return [(kind, name) for cid, kind, name in self.events if cid == chanid]


def _recording_channel_handler(kind, original):
    def handler(chan, m):
        name = None
        if kind == "request":
            pos = m.packet.tell()
            name = m.get_text()
            m.packet.seek(pos)
        chan.transport.events.append((chan.chanid, kind, name))
        return original(chan, m)
    return handler


def _recording_global_handler(kind, original):
    def handler(transport, m):
        transport.events.append((None, kind, None))
        return original(transport, m)
    return handler


def _failure_keeping_the_channel(chan, m):
    # paramiko closes a channel whose request failed; these tests keep it open to see what the daemon
    # does next. A caller waiting for the reply is woken and raises as for any refusal.
    chan.event.set()


RecordingTransport._channel_handler_table = dict(paramiko.Transport._channel_handler_table)
for _type, _kind, _handler in [(MSG_CHANNEL_SUCCESS, "success", None),
                               (MSG_CHANNEL_FAILURE, "failure", _failure_keeping_the_channel),
                               (MSG_CHANNEL_REQUEST, "request", None), (MSG_CHANNEL_EOF, "eof", None),
                               (MSG_CHANNEL_CLOSE, "close", None)]:
    RecordingTransport._channel_handler_table[_type] = _recording_channel_handler(
        _kind, _handler or paramiko.Transport._channel_handler_table[_type])
RecordingTransport._handler_table = dict(paramiko.Transport._handler_table)
for _type, _kind in [(MSG_REQUEST_SUCCESS, "global success"), (MSG_REQUEST_FAILURE, "global failure")]:
    RecordingTransport._handler_table[_type] = _recording_global_handler(_kind, paramiko.Transport._handler_table[_type])


def login(daemon, user="alice", password=None):
    """An authenticated transport for `user` (password from the daemon's user table)."""
    transport = RecordingTransport(("127.0.0.1", daemon.port))
    transport.start_client(timeout=30)
    transport.auth_password(user, password if password is not None else daemon.users[user.split(":")[0]])
    return transport


def open_shell(transport, **kwargs):
    """A session channel whose shell has been asked for, as interactive clients open one: the daemon starts
    the session's program on that request."""
    chan = transport.open_session(**kwargs)
    chan.invoke_shell()
    return chan


def send_request(chan, name, want_reply, payload=b""):
    """A channel request built by hand: paramiko's own helpers either wait for a reply or never ask for one."""
    m = paramiko.Message()
    m.add_byte(cMSG_CHANNEL_REQUEST)
    m.add_int(chan.remote_chanid)
    m.add_string(name)
    m.add_boolean(want_reply)
    if payload:
        m.add_bytes(payload)
    chan.transport._send_user_message(m)


def string_field(text):
    data = text.encode() if isinstance(text, str) else text
    return len(data).to_bytes(4, "big") + data


def read_until(chan, needle, timeout=30.0, buffer=None):
    """Reads from the channel until `needle` (bytes or a compiled pattern) shows up; returns all bytes read.
    Fails on timeout or when the channel closes first."""
    data = bytearray(buffer or b"")
    deadline = time.monotonic() + timeout
    while not _found(needle, data):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"timed out waiting for {needle!r}; got {bytes(data[-2000:])!r}")
        chan.settimeout(left)
        try:
            chunk = chan.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            raise AssertionError(f"channel closed before {needle!r}; got {bytes(data[-2000:])!r}")
        data += chunk
    return bytes(data)


def _found(needle, data):
    if isinstance(needle, re.Pattern):
        return needle.search(data) is not None
    return needle in data


def read_to_close(chan, timeout=30.0):
    """Everything the channel delivers until the daemon closes it."""
    data = bytearray()
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"channel still open; got {bytes(data[-2000:])!r}")
        chan.settimeout(left)
        try:
            chunk = chan.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            return bytes(data)
        data += chunk


def wait_closed(chan, timeout=30.0):
    wait_until(lambda: chan.closed, timeout, message="the daemon to close the channel")


# ---- asyncssh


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


# ---- the daemon process, seen from /proc

def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def children(pid):
    """(pid, state) of the direct children of `pid`, the daemon's PAM broker left out."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat_line = f.read()
        except OSError:
            continue
        # The command name is in parentheses and may hold spaces; the fields after it are fixed.
        fields = stat_line[stat_line.rindex(")") + 2:].split()
        name = stat_line[stat_line.index("(") + 1:stat_line.rindex(")")]
        if int(fields[1]) == pid and name != PAM_BROKER:
            out.append((int(entry), fields[0]))
    return out


# ---- the OpenSSH client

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
