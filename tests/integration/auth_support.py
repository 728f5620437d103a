"""Client-side helpers for the start-up and authentication tests: the server's first bytes read raw from
a socket, paramiko transports, the OpenSSH client driven through SSH_ASKPASS, and the audit records of
one connection picked out of the syslog stream."""

import os
import pathlib
import re
import socket
import struct
import subprocess

import paramiko

from conftest import wait_until

BANNER = "\n--- SSH server with Tamber Reverse SSH console access implementation ---\r\n\n"
ALL_METHODS = ["publickey", "keyboard-interactive", "password"]
RECORD_LINE = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) ([^\]]+)\] (.*)$")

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


def transport(port):
    """A paramiko transport that has completed key exchange."""
    t = paramiko.Transport(("127.0.0.1", port))
    t.start_client(timeout=20)
    return t


def peer_of(t):
    """The peer address text the daemon writes for this client."""
    host, port = t.sock.getsockname()[:2]
    return f"{host}:{port}"


def records_of(daemon, peer):
    """The audit records of one connection, in arrival order, with their PRI."""
    suffix = " " + peer
    return [(pri, text) for pri, text in daemon.syslog.messages() if text.endswith(suffix)]


def wait_records(daemon, peer, last, timeout=20.0):
    """Waits until the connection's records end with `last` (the disconnect record) and returns them."""
    return wait_until(lambda: (r := records_of(daemon, peer)) and r[-1][1] == last and r, timeout,
                      message=f"syslog record {last!r}")


def log_records(daemon):
    """The operational log as (level, target, message) for every record; continuation lines are joined."""
    out = []
    for line in daemon.log().splitlines():
        m = RECORD_LINE.match(line)
        if m:
            out.append([m.group(1).strip(), m.group(2), m.group(3)])
        elif line.startswith("    ") and out:
            out[-1][2] += "\n" + line[4:]
    return [tuple(r) for r in out]


def write_script(path, text):
    path = pathlib.Path(path)
    path.write_text(text)
    path.chmod(0o755)
    return path


def fake_su_dir(tmp_path):
    """A directory holding a `su` that records its arguments and prints a marker: put it first in PATH."""
    bin_dir = pathlib.Path(tmp_path) / "fake-bin"
    bin_dir.mkdir(exist_ok=True)
    record = bin_dir / "su.args"
    write_script(bin_dir / "su", f'#!/bin/sh\nprintf "%s\\n" "$*" >> {record}\necho "fake-su says hello"\n')
    return bin_dir, record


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
