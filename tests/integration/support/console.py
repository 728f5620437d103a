"""Console logins (account:port) as the tests set them up: a port configuration file written from a table,
a recording stand-in for /bin/orxcu bound over the fixed path in the daemon's namespace, and a real client's
connection with one session channel."""

import pathlib
import socket

from conftest import wait_until
from support.channels import KeepingTransport
from support.programs import write_script

# The stand-in for /bin/orxcu. Records its arguments (one a line, then an end mark), greets, answers every
# line it reads, and leaves on "quit": enough to show what the daemon ran and that the client's typing
# reaches it. The daemon gives a console client a terminal whose input is raw from the start, so a line
# ends with the carriage return that the client's Enter key sends, and typing is not echoed.
ORXCU = """#!/usr/bin/python3
import os, signal, sys
with open({record!r} + ".env", "w") as record:
    record.write("".join(f"{{k}}={{v}}\\n" for k, v in os.environ.items()))
with open({record!r}, "w") as record:
    record.write("".join(a + "\\n" for a in sys.argv[1:]) + {end!r} + "\\n")
def say(text):
    os.write(1, text.encode() + b"\\n")
say("CONSOLE READY")
pending = b""
while True:
    try:
        chunk = os.read(0, 4096)
    except OSError:
        break
    if not chunk:
        break
    pending += chunk.replace(b"\\r\\n", b"\\n").replace(b"\\r", b"\\n")
    while b"\\n" in pending:
        line, pending = pending.split(b"\\n", 1)
        if line in (b"quit", b"fail", b"die"):
            say("CONSOLE BYE")
            if line == b"die":
                os.kill(os.getpid(), signal.SIGTERM)
            sys.exit(7 if line == b"fail" else 0)
        say("orxcu got <" + line.decode(errors="replace") + ">")
"""


def port_config(ports):
    """A configuration file holding the table of ports under "port"; values are Lua source texts."""
    rows = []
    for key, fields in ports.items():
        body = ", ".join(f'["{name}"] = {value}' for name, value in fields.items())
        rows.append(f'    ["{key}"] = {{ {body} }},')
    return "{\n  port = {\n" + "\n".join(rows) + "\n  }\n}\n"


def lua(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Orxcu:
    """The recording console client: its script and the file it writes its arguments to."""

    END = "-- end of arguments --"

    def __init__(self, directory):
        self.record = directory / "orxcu.args"
        self.script = write_script(directory / "orxcu", ORXCU.format(record=str(self.record), end=self.END))

    def argv(self):
        end = f"\n{self.END}\n"
        wait_until(lambda: self.record.exists() and self.record.read_text().endswith(end),
                   message="orxcu to record its arguments")
        return self.record.read_text()[:-len(end)].split("\n")

    def environment(self):
        """The environment the console client started with, once it has recorded its arguments."""
        self.argv()
        entries = pathlib.Path(f"{self.record}.env").read_text().splitlines()
        return dict(entry.split("=", 1) for entry in entries)

    def take_argv(self):
        argv = self.argv()
        self.record.unlink()
        return argv


class Client:
    """One SSH connection of a real client (paramiko) with one session channel."""

    def __init__(self, daemon, login, password="secret", address="127.0.0.1"):
        self.sock = socket.create_connection((address, daemon.port), timeout=30)
        host, port = self.sock.getsockname()[:2]
        self.peer = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
        self.transport = KeepingTransport(self.sock)
        self.transport.connect(username=login, password=password)
        self.channel = self.transport.open_session(timeout=30)
        self.channel.settimeout(30)
        self.data = b""

    def shell(self):
        self.channel.get_pty()
        self.channel.invoke_shell()
        return self

    def read_until(self, text):
        while text not in self.data:
            chunk = self.channel.recv(4096)
            if not chunk:
                raise AssertionError(f"channel ended before {text!r}; received {self.data!r}")
            self.data += chunk
        return self.data

    def read_to_end(self):
        while True:
            chunk = self.channel.recv(4096)
            if not chunk:
                return self.data
            self.data += chunk

    def wait_closed(self):
        """The server closed the channel, not the connection."""
        wait_until(lambda: self.channel.closed, message="the channel close")
        assert self.transport.is_active()

    def close(self):
        self.transport.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
