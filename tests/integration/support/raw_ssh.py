"""The SSH protocol by hand, for what a well-behaved client never does: the server's first bytes read raw
from a socket, authentication messages built one by one, channel requests paramiko would not send, and a
client that stops reading."""

import queue
import socket
import struct
import time

import paramiko
from paramiko.common import (
    cMSG_CHANNEL_REQUEST,
    cMSG_SERVICE_REQUEST,
    cMSG_USERAUTH_INFO_RESPONSE,
    cMSG_USERAUTH_REQUEST,
)
from paramiko.message import Message

KEXINIT_FIELDS = ["kex", "host_key", "ciphers_c2s", "ciphers_s2c", "macs_c2s", "macs_s2c",
                  "compression_c2s", "compression_s2c", "languages_c2s", "languages_s2c"]


def _recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError(f"connection closed after {len(data)} of {n} bytes")
        data += chunk
    return data


def _recv_line(sock):
    line = b""
    while not line.endswith(b"\n"):
        line += _recv_exact(sock, 1)
    return line


def identification(port):
    """The server's identification line, exactly as it arrives before the client says anything."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        return _recv_line(s)


def server_kexinit(port):
    """The server's SSH_MSG_KEXINIT name-lists, read from the first (unencrypted) binary packet."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        _recv_line(s)
        s.sendall(b"SSH-2.0-kexinit_probe\r\n")
        length, padding = struct.unpack(">IB", _recv_exact(s, 5))
        payload = _recv_exact(s, length - 1)[: length - 1 - padding]
    assert payload[0] == 20, f"first packet is message {payload[0]}, not KEXINIT"
    pos = 1 + 16  # message number, cookie
    lists = {}
    for field in KEXINIT_FIELDS:
        (n,) = struct.unpack(">I", payload[pos:pos + 4])
        text = payload[pos + 4:pos + 4 + n].decode("ascii")
        lists[field] = text.split(",") if text else []
        pos += 4 + n
    return lists




MSG_SERVICE_ACCEPT = 6

MSG_USERAUTH_FAILURE = 51

MSG_USERAUTH_SUCCESS = 52

MSG_USERAUTH_BANNER = 53

MSG_USERAUTH_INFO_REQUEST = 60


def _raw(value):
    return value if isinstance(value, bytes) else value.encode()


class RawAuth:
    """Takes the place of paramiko's authentication handler on a transport: the test sends the messages
    it wants and reads the server's answers from a queue."""

    def __init__(self, t, authenticated=False):
        self.t = t
        self.replies = queue.Queue()
        self.authenticated = authenticated
        self.banner = None
        self.username = None
        self._handler_table = {
            kind: (lambda handler, m, kind=kind: handler.replies.put((kind, m)))
            for kind in (MSG_SERVICE_ACCEPT, MSG_USERAUTH_FAILURE, MSG_USERAUTH_SUCCESS, MSG_USERAUTH_BANNER,
                         MSG_USERAUTH_INFO_REQUEST)}
        t.auth_handler = self

    # What paramiko's transport asks of its authentication handler.
    def is_authenticated(self):
        return self.authenticated

    def get_username(self):
        return self.username

    def abort(self):
        self.replies.put((None, None))

    def send(self, m):
        self.t._send_message(m)

    def service_request(self):
        m = Message()
        m.add_byte(cMSG_SERVICE_REQUEST)
        m.add_string("ssh-userauth")
        self.send(m)

    def _request(self, user, method):
        m = Message()
        m.add_byte(cMSG_USERAUTH_REQUEST)
        m.add_string(_raw(user))
        m.add_string("ssh-connection")
        m.add_string(method)
        return m

    def password(self, user, password):
        m = self._request(user, "password")
        m.add_boolean(False)
        m.add_string(_raw(password))
        self.send(m)

    def publickey(self, user, algorithm, blob, sign=None):
        """A "publickey" request for `blob`: a query, or signed by `sign` (the data to sign -> the
        signature blob), as a client signs it for this connection."""
        m = self._request(user, "publickey")
        m.add_boolean(sign is not None)
        m.add_string(algorithm)
        m.add_string(blob)
        if sign is not None:
            signed = Message()
            signed.add_string(self.t.session_id)
            signed.add_bytes(m.asbytes())
            m.add_string(sign(signed.asbytes()))
        self.send(m)

    def keyboard_interactive(self, user):
        m = self._request(user, "keyboard-interactive")
        m.add_string("")
        m.add_string("")
        self.send(m)

    def info_response(self, *answers):
        m = Message()
        m.add_byte(cMSG_USERAUTH_INFO_RESPONSE)
        m.add_int(len(answers))
        for a in answers:
            m.add_string(_raw(a))
        self.send(m)

    def reply(self, timeout=20, skip_banner=True):
        """The next answer as (message number, Message); (None, None) when the connection ended."""
        while True:
            try:
                kind, m = self.replies.get(timeout=timeout)
            except queue.Empty:
                if not self.t.is_active():
                    return None, None
                raise AssertionError("no answer from the server") from None
            if kind == MSG_USERAUTH_BANNER and skip_banner:
                continue
            return kind, m

    def accept_service(self):
        self.service_request()
        kind, _ = self.reply()
        assert kind == MSG_SERVICE_ACCEPT, kind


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


class _StalledSocket:
    """Stands in for a transport's socket in paramiko's packetizer: writes go through, reads never
    return anything (each times out, so the transport thread ends once the transport is closed)."""

    def __init__(self, real):
        self.real = real

    def recv(self, n):
        time.sleep(0.1)
        raise socket.timeout()

    def __getattr__(self, name):
        return getattr(self.real, name)


def transport_that_stops_reading(port):
    """A transport that has completed the key exchange and reads nothing more. Its socket's receive
    buffer is small, so what the server sends piles up in the server rather than in the kernel."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    t = paramiko.Transport(sock)
    t.start_client(timeout=20)
    stop_reading(t)
    return t


def stop_reading(t):
    """From now on nothing the server sends on transport `t` is read: the bytes pile up in the
    socket buffers and then in the server, as with a client that stopped reading."""
    packetizer = t.packetizer
    packetizer._Packetizer__socket = _StalledSocket(packetizer._Packetizer__socket)
