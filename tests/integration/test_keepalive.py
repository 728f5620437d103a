"""Clients that vanish without a word let go of their console port: a real OpenSSH client on a console
port is stopped (SIGSTOP), or cut off (it runs in a network namespace of its own behind a veth pair, and
an nft rule there drops every packet). The daemon probes it with keepalive requests, gives it up with
its records, and its console client ends, so the port is free for the next user. The keepalive interval
is shortened to a second through the test hook; each case runs in a few seconds."""

import contextlib
import os
import random
import re
import signal
import subprocess

import pytest

from conftest import wait_until
from support import probes
from support.clients import OpenSsh, TerminalSession
from support.console import port_config
from support.programs import write_script

KEEPALIVE = {"ORXD_TEST_KEEPALIVE_SECONDS": "1"}

# A console client that says which process it is and then echoes lines, printing a tick every tenth of a
# second when asked to (a console whose output keeps flowing to the vanished client).
ORXCU = """#!/bin/sh
# The daemon hands a console client a raw terminal; this one reads lines.
stty sane -echo
echo $$ > '{pids}.tmp' && cat '{pids}.tmp' >> '{pids}'
echo "CONSOLE READY"
while IFS= read -r line; do
    case $line in
    chatty) while :; do echo "tick tick tick tick tick tick tick tick tick tick tick tick"; sleep 0.1; done ;;
    esac
    echo "orxcu got <$line>"
done
"""


class Console:
    def __init__(self, directory):
        self.pids = directory / "orxcu.pids"
        self.script = write_script(directory / "orxcu", ORXCU.format(pids=self.pids))

    def started(self):
        return [int(p) for p in self.pids.read_text().split()] if self.pids.exists() else []


class CutOffNetwork:
    """A network namespace of its own for a client, joined to this one by a veth pair; `cut()` adds an nft
    rule there that drops every packet in and out. The namespace is held by a process: when that ends, the
    namespace and the veth pair go with it, so nothing is left behind on the host."""

    def __init__(self):
        # The holder dies with the test run, however it ends.
        self.holder = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "unshare", "--net", "sleep", "infinity"])
        net = random.randrange(0, 255)
        self.daemon_address, self.client_address = f"10.213.{net}.1", f"10.213.{net}.2"
        self.link = ours = f"orxk{self.holder.pid}a"
        theirs = f"orxk{self.holder.pid}b"
        wait_until(lambda: os.readlink(f"/proc/{self.holder.pid}/ns/net") != os.readlink("/proc/self/ns/net"),
                   message="the client's network namespace")
        self.run(["ip", "link", "add", ours, "type", "veth", "peer", "name", theirs], inside=False)
        self.run(["ip", "link", "set", theirs, "netns", str(self.holder.pid)], inside=False)
        self.run(["ip", "addr", "add", f"{self.daemon_address}/30", "dev", ours], inside=False)
        self.run(["ip", "link", "set", ours, "up"], inside=False)
        self.run(["ip", "addr", "add", f"{self.client_address}/30", "dev", theirs])
        self.run(["ip", "link", "set", theirs, "up"])
        self.run(["ip", "link", "set", "lo", "up"])

    def enter(self):
        return ["nsenter", "-t", str(self.holder.pid), "-n", "--"]

    def run(self, argv, inside=True):
        subprocess.run((self.enter() if inside else []) + argv, check=True, capture_output=True, timeout=30)

    def cut(self):
        rules = ("table inet orxd_cut {\n"
                 "  chain in { type filter hook input priority 0; policy drop; }\n"
                 "  chain out { type filter hook output priority 0; policy drop; }\n"
                 "}\n")
        subprocess.run(self.enter() + ["nft", "-f", "-"], input=rules.encode(), check=True, timeout=30)

    def close(self):
        # The cut-off client's socket outlives the client and holds the namespace until it times out: the
        # pair goes at once, so the host does not see it meanwhile.
        subprocess.run(["ip", "link", "del", self.link], capture_output=True, timeout=30)
        self.holder.kill()
        self.holder.wait()


@pytest.fixture
def console(tmp_path):
    return Console(tmp_path)


@pytest.fixture
def keepalive_daemon(daemon_factory, console):
    return daemon_factory(binds={"/bin/orxcu": str(console.script)}, config_text=port_config({"a1": {}}),
                          env=KEEPALIVE).start()


def client_session(daemon, directory, network=None):
    client = OpenSsh(daemon, directory)
    argv = client.argv("alice:1", None, True)
    if network:
        argv = network.enter() + [a.replace("@127.0.0.1", f"@{network.daemon_address}") for a in argv]
    return TerminalSession(argv, client.environment("alice:1"), (80, 24))


def peers_gone(daemon, record):
    return [m.group(1) for _, text in daemon.syslog.messages() if (m := re.fullmatch(record + r"(\S+)", text))]


@pytest.mark.parametrize("output", ["idle", "printing"])
@pytest.mark.parametrize("vanish", ["stopped", "cut-off"])
def test_a_vanished_console_client_lets_go_of_its_port(keepalive_daemon, console, tmp_path, vanish, output):
    d = keepalive_daemon
    with contextlib.ExitStack() as stack:
        network = None
        if vanish == "cut-off":
            network = CutOffNetwork()
            stack.callback(network.close)
        first = client_session(d, tmp_path / "first", network)
        stack.callback(first.close)
        first.read_until(b"CONSOLE READY")
        [orxcu] = console.started()
        if output == "printing":
            first.send(b"chatty\r")
            first.read_until(b"tick")
        if vanish == "stopped":
            first.proc.send_signal(signal.SIGSTOP)
            stack.callback(first.proc.send_signal, signal.SIGCONT)
        else:
            network.cut()

        # The disconnect record, whichever gave the client up first: the keepalive or, for output the client
        # never acknowledges, the kernel.
        [peer] = wait_until(lambda: peers_gone(d, r"Disconnected from user alice:1 "), timeout=60,
                            message="the vanished client's disconnect record")
        if output == "idle":
            assert peers_gone(d, "Timeout, client not responding from ") == [peer]
        wait_until(lambda: probes.gone(orxcu), message="the vanished client's console client to end")

        second = client_session(d, tmp_path / "second")
        stack.callback(second.close)
        second.read_until(b"CONSOLE READY")
        second.send(b"hello\r")
        second.read_until(b"orxcu got <hello>")
