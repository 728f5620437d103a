"""The systemd unit: its settings, systemd's own check of it, and its ExecStart run as systemd would
run it (in the foreground, on the default port), in a private network namespace where port 22 is
free and a private mount namespace where /usr/sbin/orxd is the build's binary."""

import configparser
import os
import re
import shlex
import shutil
import subprocess

import pytest

from conftest import NSRUN, ORXD, ROOT, wait_until

UNIT = ROOT / "dist" / "orxd.service"

# Brings the loopback interface of a new network namespace up, then runs the command.
LOOPBACK_UP = """
import fcntl, os, socket, struct, sys
s = socket.socket()
flags = struct.unpack("16sH", fcntl.ioctl(s, 0x8913, struct.pack("16sH", b"lo", 0)))[1]  # SIOCGIFFLAGS
fcntl.ioctl(s, 0x8914, struct.pack("16sH", b"lo", flags | 1))  # SIOCSIFFLAGS, IFF_UP
os.execvp(sys.argv[1], sys.argv[1:])
"""


def unit():
    parser = configparser.ConfigParser(strict=True, interpolation=None, delimiters=("=",))
    parser.optionxform = str
    parser.read(UNIT)
    return parser


def test_the_unit_runs_the_daemon_in_the_foreground_and_restarts_it_on_any_exit():
    u = unit()
    assert u["Unit"]["After"] == "network.target"
    assert u["Service"]["Type"] == "simple"
    assert u["Service"]["ExecStart"] == "/usr/sbin/orxd"
    # A clean exit (the accept loop ended) too: nothing else would start the daemon again.
    assert u["Service"]["Restart"] == "always"
    assert u["Install"]["WantedBy"] == "multi-user.target"


def test_the_unit_fits_thousands_of_sessions():
    service = unit()["Service"]
    # about six descriptors and three tasks per session, for 2000 sessions and more
    assert int(service["LimitNOFILE"]) >= 6 * 2000 * 2
    assert int(service["TasksMax"]) >= 3 * 2000 * 2
    # one user's program taken by the OOM killer must not stop every other session
    assert service["OOMPolicy"] == "continue"


# Each would break a login: su and passwd are set-user-ID programs, PAM and su need root, home directories
# are login directories, sessions need the host's /etc, /tmp, devices (the serial ports) and mounts.
BREAKS_LOGINS = ["NoNewPrivileges", "User", "DynamicUser", "PrivateUsers", "CapabilityBoundingSet", "ProtectSystem",
                 "ProtectHome", "PrivateTmp", "PrivateDevices", "DevicePolicy", "PrivateMounts", "ProtectKernelTunables",
                 "ProtectKernelModules", "ProtectKernelLogs", "ProtectControlGroups", "ProtectProc", "ProcSubset",
                 "RestrictAddressFamilies", "PrivateNetwork", "RestrictSUIDSGID", "SystemCallFilter",
                 "MemoryDenyWriteExecute", "RestrictNamespaces", "ProtectClock", "ProtectHostname"]


def test_the_hardening_leaves_logins_as_they_are():
    service = unit()["Service"]
    assert [option for option in BREAKS_LOGINS if option in service] == []


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_systemd_accepts_the_unit(tmp_path):
    for section, page in (("man1", "orxcu.1"), ("man8", "orxd.8"), ("man8", "orxd-checkconfig.8")):
        (tmp_path / section).mkdir(exist_ok=True)
        shutil.copy(ROOT / "man" / page, tmp_path / section / page)
    result = subprocess.run([str(NSRUN), f"/usr/sbin/orxd={ORXD}", "--", "systemd-analyze", "verify", str(UNIT)],
                            env=dict(os.environ, MANPATH=str(tmp_path)), capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    # verify also loads the host's other units; what it says of those (a package's dated option) is theirs.
    others = re.compile(r"^/(usr/)?lib/systemd/system/(?!orxd)\S+:\d+: ")
    assert [line for line in result.stderr.splitlines() if not others.match(line)] == []


def test_exec_start_serves_ssh_on_port_22_without_leaving_the_foreground(tmp_path):
    exec_start = shlex.split(unit()["Service"]["ExecStart"])
    stderr_path = tmp_path / "orxd.stderr"
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(tmp_path), "ORXD_LOG_STYLE": "never"}
    command = ["unshare", "-n", "/usr/bin/python3", "-c", LOOPBACK_UP,
               str(NSRUN), f"/usr/sbin/orxd={ORXD}", "--", *exec_start]
    with open(stderr_path, "wb") as err:
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env,
                                start_new_session=True)
    try:
        wait_until(lambda: "listening on" in stderr_path.read_text() or proc.poll() is not None,
                   message="orxd to listen")
        # Type=simple: the process systemd started is the daemon itself, still there and serving.
        assert proc.poll() is None, stderr_path.read_text()
        assert open(f"/proc/{proc.pid}/comm").read().strip() == "orxd"
        probe = ("import socket; s = socket.create_connection(('127.0.0.1', 22), timeout=10); "
                 "print(s.recv(64).decode(errors='replace'))")
        greeting = subprocess.run(["nsenter", "-t", str(proc.pid), "-n", "/usr/bin/python3", "-c", probe],
                                  capture_output=True, text=True, timeout=30)
        assert greeting.stdout.startswith("SSH-2.0-"), greeting.stdout + greeting.stderr
        assert "listening on  0.0.0.0:22" in stderr_path.read_text()
    finally:
        proc.terminate()
        proc.wait(timeout=10)
