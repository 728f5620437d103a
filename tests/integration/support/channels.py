"""Session channels driven with paramiko: transports that keep a channel the daemon closed before
open_session() returned and record every channel reply, request, EOF and close the daemon sends, a login
that hands out such a transport, shells opened on them, and reads until a text shows up or the channel
closes."""

import re
import socket
import threading
import time

import paramiko
from paramiko.common import (
    MSG_CHANNEL_CLOSE,
    MSG_CHANNEL_EOF,
    MSG_CHANNEL_FAILURE,
    MSG_CHANNEL_REQUEST,
    MSG_CHANNEL_SUCCESS,
    MSG_REQUEST_FAILURE,
    MSG_REQUEST_SUCCESS,
)

from conftest import wait_until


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


def login(daemon, user="alice", password=None, address="127.0.0.1"):
    """An authenticated transport for `user` (password from the daemon's user table)."""
    transport = RecordingTransport((address, daemon.port))
    transport.start_client(timeout=30)
    transport.auth_password(user, password if password is not None else daemon.users[user.split(":")[0]])
    return transport


def open_shell(transport, **kwargs):
    """A session channel whose shell has been asked for, as interactive clients open one: the daemon starts
    the session's program on that request."""
    chan = transport.open_session(**kwargs)
    chan.invoke_shell()
    return chan


def shell(t, timeout=30):
    """A session channel with a terminal and a shell, its reads bounded by `timeout` seconds."""
    channel = t.open_session(timeout=timeout)
    channel.settimeout(timeout)
    channel.get_pty()
    channel.invoke_shell()
    return channel


def read_until(chan, needle, timeout=30.0, buffer=None):
    """Reads from the channel until `needle` (bytes or a compiled pattern) shows up; returns all bytes read.
    Fails on timeout or when the channel closes first."""
    data = bytearray(buffer or b"")
    deadline = time.monotonic() + timeout
    while not _found(needle, data):
        chunk = _receive(chan, deadline, data, f"timed out waiting for {needle!r}")
        if not chunk:
            raise AssertionError(f"channel closed before {needle!r}; got {bytes(data[-2000:])!r}")
        data += chunk
    return bytes(data)


def _receive(chan, deadline, data, late):
    """The channel's next bytes (empty once it has closed); fails with `late` and the end of `data`
    once the deadline has passed."""
    while (left := deadline - time.monotonic()) > 0:
        chan.settimeout(left)
        try:
            return chan.recv(65536)
        except socket.timeout:
            continue
    raise AssertionError(f"{late}; got {bytes(data[-2000:])!r}")


def _found(needle, data):
    if isinstance(needle, re.Pattern):
        return needle.search(data) is not None
    return needle in data


def read_until_bounded(channel, text, limit=1 << 20):
    """Reads until `text` shows up, within the channel's own timeout, keeping only the last `limit` bytes:
    for endless output."""
    data = b""
    while text not in data:
        chunk = channel.recv(65536)
        if not chunk:
            raise AssertionError(f"channel ended before {text!r}; received {data[-2000:]!r}")
        data += chunk
        if len(data) > limit:
            data = data[-limit:]
    return data


def read_to_close(chan, timeout=30.0):
    """Everything the channel delivers until the daemon closes it."""
    data = bytearray()
    deadline = time.monotonic() + timeout
    while chunk := _receive(chan, deadline, data, "channel still open"):
        data += chunk
    return bytes(data)


def wait_closed(chan, timeout=30.0):
    wait_until(lambda: chan.closed, timeout, message="the daemon to close the channel")
