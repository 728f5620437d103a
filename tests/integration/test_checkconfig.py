"""orxd-checkconfig against the daemon itself: for every port of a real Lua configuration, what the checker
says a console login meets (the console command, or the refusal word for word) is what a real SSH client
logging in as alice:<port> gets from orxd, started with the same file."""

import re
import shutil
import subprocess

import pytest

from conftest import BUILD, wait_until
from support.clients import openssh
from support.records import log_records

CHECKCONFIG = BUILD / "orxd-checkconfig"
PORT_HEADER = re.compile(r"^port (a\d+) \(login name <account>:(\d+)\)$")
LABEL_WIDTH = 2 + 18

# A console client that ends at once: the daemon's log has the command it ran.
ORXCU = "#!/bin/sh\nexit 0\n"

PORTS = """
return {
  port = {
    a1 = { baudrate = 9600, ["flow-control"] = "none", ["escape-char"] = "^]", ["escape-break"] = "b",
           ["escape-terminate"] = ".", encapsulation = "tamber-like-reverse-ssh",
           ["tamber-like-reverse-ssh"] = { baudrate = 115200, parity = "even", databits = 7 } },
    a2 = { ["adm-state"] = "down" },
    a3 = { baudrate = 9601 },
    a4 = "a string, not a table",
    a5 = { adm_state = "up", ["adm-state"] = "up" },
    a6 = { ["account-slots"] = 0 },
    a12 = { ["escape-char"] = "it's", stopbits = 2 },
  },
}
"""


def run_checker(*args):
    result = subprocess.run([str(CHECKCONFIG), *args], capture_output=True, text=True, timeout=60)
    assert result.stderr == ""
    return result


def parse_report(text):
    """{port number: (console command or None, refusal as the client gets it or None)}"""
    ports = {}
    number = None
    for line in text.splitlines():
        header = PORT_HEADER.match(line)
        if header:
            number = header.group(2)
            ports[number] = {"command": None, "refused": []}
        elif number is not None and line.startswith("  "):
            label, value = line[:LABEL_WIDTH].strip(), line[LABEL_WIDTH:]
            if label == "console command":
                ports[number]["command"] = value
            elif label == "refused" or (label == "" and ports[number]["refused"]):
                ports[number]["refused"].append(value)
    return {n: (p["command"], "".join(f"{line}\r\n" for line in p["refused"]) or None) for n, p in ports.items()}


def console_login(daemon, port, tmp_path):
    """What the OpenSSH client prints on a console login: the refusal, or the banner."""
    result = openssh(daemon.port, f"alice:{port}", "secret", "password", tmp_path)
    return result.stdout.decode()


@pytest.fixture
def orxcu(tmp_path):
    script = tmp_path / "orxcu"
    script.write_text(ORXCU)
    script.chmod(0o755)
    return script


@pytest.mark.parametrize("args", [pytest.param([], id="plain"), pytest.param(["--orx"], id="orx-device")])
def test_every_port_meets_what_the_checker_says(daemon_factory, orxcu, tmp_path, args):
    d = daemon_factory(config_text=PORTS, binds={"/bin/orxcu": str(orxcu)}, args=args).start()
    result = run_checker("-c", str(d.config), *args)
    report = parse_report(result.stdout)
    assert sorted(report, key=int) == ["1", "2", "3", "4", "5", "6", "12"], result.stdout
    assert result.returncode == 1  # a3, a4, a5 and a6 cannot be read
    assert result.stdout.endswith("7 ports: {} attached, {} refused by their settings, 4 with configuration "
                                  "errors\n".format(*((1, 2) if args else (2, 1))))

    for number, (command, refused) in report.items():
        received = console_login(d, number, tmp_path)
        if refused is not None:
            assert command is None
            assert received == refused, number
        else:
            assert received.startswith(f"User alice try connect to serial port.a{number} from "), received
            wait_until(lambda: ("DEBUG", "orxd", command) in log_records(d), message=f"the command of port {number}")
    assert report["1"][0] == "/bin/orxcu port.a1 -s115200 -t7E1 --nohwfc -E '^]' --break 'b' --exit '.'"
    assert report["6"][1].endswith("invalid value: integer `0`, expected a count of sessions from 1 to 256\r\n")


def test_named_ports_include_ones_the_file_lacks(daemon_factory, orxcu, tmp_path):
    d = daemon_factory(config_text=PORTS, binds={"/bin/orxcu": str(orxcu)}).start()
    result = run_checker("-c", str(d.config), "12", "7", "01")
    report = parse_report(result.stdout)
    assert list(report) == ["12", "7", "01"]
    assert result.returncode == 1
    for number in ("7", "01"):
        assert report[number][1] == console_login(d, number, tmp_path)
        assert report[number][1].endswith(":\r\nerror converting Lua nil to table\r\n")


@pytest.mark.parametrize("text, display", [
    pytest.param("{ port = { a1 = { baudrate = } }", r"syntax error: .+:1: unexpected symbol near '{'", id="syntax"),
    pytest.param("error('no ports today', 0)", r"runtime error: no ports today", id="runtime-error"),
    pytest.param("os.exit(3)", r"runtime error: os\.exit is disabled in safe mode", id="os-exit"),
    pytest.param("ports = { a1 = {} }", r"error converting Lua nil to table", id="no-table"),
])
def test_a_broken_file_is_shown_with_the_error_every_login_gets(daemon_factory, orxcu, tmp_path, text, display):
    d = daemon_factory(config_text=text, binds={"/bin/orxcu": str(orxcu)}).start()
    result = run_checker("-c", str(d.config))
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert lines[:2] == [f"{d.config}: every console login is refused:",
                         f"  Error reading config for port a<N> from {d.config}:"], result.stdout
    assert re.fullmatch(display, lines[2][2:]), result.stdout
    assert len(lines) == 3
    assert console_login(d, "1", tmp_path) == f"Error reading config for port a1 from {d.config}:\r\n{lines[2][2:]}\r\n"


def test_a_file_without_ports_and_a_bad_argument(tmp_path):
    config = tmp_path / "orxconfig"
    config.write_text("{ port = { console = {} } }")
    config.chmod(0o644)
    result = run_checker("-c", str(config))
    assert (result.returncode, result.stdout) == (1, f"{config}: no console port (a table under a key a<N>) found\n")
    bad = subprocess.run([str(CHECKCONFIG), "-c", str(config), "a5"], capture_output=True, text=True, timeout=60)
    assert bad.returncode == 2 and "invalid port 'a5'" in bad.stderr


def test_the_shipped_example_passes(tmp_path):
    # Installed as the package installs it: root's, not writable by others (a checkout may be anyone's).
    example = tmp_path / "orxconfig"
    shutil.copyfile(BUILD.parent / "dist" / "orxconfig.example", example)
    example.chmod(0o644)
    result = run_checker("-c", str(example))
    assert result.returncode == 0, result.stdout
    assert result.stdout.endswith("3 ports: 2 attached, 1 refused by their settings, 0 with configuration errors\n")
