"""Logging in to the daemon as a client does, each way once: a paramiko transport after key exchange
(optionally from a chosen loopback address), a password or keyboard-interactive login on it, a login that
must succeed, and whether one succeeds. The peer text is the client address as the daemon's records
write it."""

import socket

import paramiko

BANNER = "\n--- SSH server with Tamber Reverse SSH console access implementation ---\r\n\n"

ALL_METHODS = ["publickey", "keyboard-interactive", "password"]


def transport(port, source=None):
    """A paramiko transport that has completed key exchange; with `source`, its connection comes from that
    loopback address (127.0.0.0/8, or ::1)."""
    if source is None:
        t = paramiko.Transport(("127.0.0.1", port))
    else:
        # An IPv6 source reaches the daemon's IPv6 listener.
        server = "::1" if ":" in source else "127.0.0.1"
        t = paramiko.Transport(socket.create_connection((server, port), timeout=20, source_address=(source, 0)))
    t.start_client(timeout=20)
    return t


def peer_of(t):
    """The peer address text the daemon writes for this client."""
    host, port = t.sock.getsockname()[:2]
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def authenticate(t, method, user, password):
    """Logs in on transport `t` with "password" or "keyboard-interactive" (every prompt answered with the
    password); raises paramiko.AuthenticationException when refused."""
    if method == "password":
        return t.auth_password(user, password)
    return t.auth_interactive(user, lambda title, instructions, prompts: [password] * len(prompts))


def password_login(port, user="alice", password="secret", timeout=30):
    """A paramiko transport logged in with a password; the socket is returned too, so a test can drop it."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    t = paramiko.Transport(sock)
    t.start_client(timeout=timeout)
    t.auth_password(user, password)
    return t, sock


def login_works(d, user="alice", password="secret"):
    """Asserts that a password login to daemon `d` succeeds (the daemon still serves)."""
    t = transport(d.port)
    try:
        assert t.auth_password(user, password) == []
    finally:
        t.close()


def password_accepted(d, user, password):
    """Whether daemon `d` lets `user` in with `password`."""
    t = transport(d.port)
    try:
        t.auth_password(user, password)
        return True
    except paramiko.AuthenticationException:
        return False
    finally:
        t.close()


def login_from(d, source, method, user, password):
    """Logs in from `source`; returns whether the daemon let the client in, and the peer text."""
    t = transport(d.port, source)
    peer = peer_of(t)
    try:
        authenticate(t, method, user, password)
        return True, peer
    except paramiko.AuthenticationException:
        return False, peer
    finally:
        t.close()
