"""Console logins (account:port) end to end: a real SSH client logs in as alice:<port>, the daemon reads
the port from its Lua configuration file and either refuses the session with a message or greets the
user and runs /bin/orxcu through /bin/sh. /bin/orxcu is a recording script bound over the fixed path in
the daemon's private mount namespace."""

import re

import paramiko
import pytest

from conftest import TEST_PAM_MODULE, wait_until
from support import logins
from support.clients import asyncssh_session, openssh
from support.console import Client, Orxcu, lua, port_config
from support.programs import write_script
from support.records import raw_log, raw_log_records, wait_records

ENCAPSULATION = "tamber-like-reverse-ssh"
DEFAULT_COMMAND = "/bin/orxcu port.a5 -s9600 -t8N1  -E '' --break '' --exit ''"
DEFAULT_ARGV = ["port.a5", "-s9600", "-t8N1", "-E", "", "--break", "", "--exit", ""]

SU = """#!/bin/sh
printf '%s\\n' "$@" > '{record}'
echo "SU READY"
while read -r line; do :; done
"""

RECORD_START = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \w+\s+orxd\] ")


def plain_banner(account, port, peer):
    return f"User {account} try connect to serial port.a{port} from {peer}\r\n\n".encode()


@pytest.fixture
def orxcu(tmp_path):
    return Orxcu(tmp_path)


def console_daemon(daemon_factory, orxcu, config_text, args=(), env=None, bind_orxcu=True, **kwargs):
    binds = {"/bin/orxcu": str(orxcu.script)} if bind_orxcu else {}
    d = daemon_factory(binds=binds, config_text=config_text, args=list(args), env=env, **kwargs)
    if not env or "CLICOLOR_FORCE" not in env:
        # The banner's colour must come from the rule alone, not from the environment of the test run.
        for name in ("CLICOLOR_FORCE", "NO_COLOR", "CLICOLOR"):
            d.env.pop(name, None)
    return d.start()


def test_console_client_is_told_who_is_attached_from_where(daemon_factory, orxcu):
    d = console_daemon(daemon_factory, orxcu, port_config({"a5": {}}), env={"USER": "root", "LOGNAME": "root"})
    with Client(d, "alice:5") as client:
        client.channel.get_pty(term="vt220")
        client.channel.invoke_shell()
        client.read_until(b"CONSOLE READY")
        environment = orxcu.environment()
        client_address, client_port = client.peer.rsplit(":", 1)
        assert environment["SSH_CONNECTION"] == f"{client_address} {client_port} 127.0.0.1 {d.port}"
        assert (environment["USER"], environment["LOGNAME"], environment["TERM"]) == ("alice", "alice", "vt220")
        # Everything else is the daemon's own.
        assert environment["HOME"] == d.env["HOME"] and environment["PATH"] == d.env["PATH"]


def test_console_login_greets_runs_orxcu_passes_typing_and_ends_with_it(daemon_factory, orxcu):
    config = port_config({"a5": {"encapsulation": lua(ENCAPSULATION)}})
    d = console_daemon(daemon_factory, orxcu, config)
    with Client(d, "alice:5").shell() as client:
        data = client.read_until(b"CONSOLE READY")
        banner = plain_banner("alice", 5, client.peer)
        assert data.startswith(banner), data
        assert orxcu.argv() == DEFAULT_ARGV

        client.channel.sendall(b"hello console\r")
        client.read_until(b"orxcu got <hello console>")
        client.channel.sendall(b"quit\r")
        data = client.read_to_end()
        assert b"CONSOLE BYE" in data
        client.wait_closed()

    records = raw_log_records(d)
    assert ("INFO", "orxd", banner.decode().replace("\r", "")) in records
    assert ("DEBUG", "orxd", DEFAULT_COMMAND) in records
    assert not [r for r in records if r[0] == "WARN" and r[2].startswith("User ")]


@pytest.mark.parametrize("typed, status, signal", [
    (b"quit\r", 0, None),
    (b"fail\r", 7, None),
    (b"die\r", -1, ("TERM", False, "", "")),  # asyncssh's status when a signal came instead
])
def test_console_session_reports_the_console_clients_exit(daemon_factory, orxcu, typed, status, signal):
    d = console_daemon(daemon_factory, orxcu, port_config({"a5": {}}))
    output, exit_status, exit_signal = asyncssh_session(d.port, "alice:5", "secret", typed)
    assert b"CONSOLE READY" in output and b"CONSOLE BYE" in output
    assert (exit_status, exit_signal) == (status, signal)


# The command is a pure function of the port's record: its table, single quotes and every other shell
# character included, is the unit test Console.CommandLineCarriesTheLineSettings (with
# Console.EscapeTextsReachTheClientUnchanged). Here each way through a real login runs once.
@pytest.mark.parametrize("args, fields, argv, command", [
    pytest.param([], {}, DEFAULT_ARGV, DEFAULT_COMMAND, id="no-encapsulation-outside-device-mode"),
    pytest.param(["--orx"], {"encapsulation": lua(ENCAPSULATION)}, DEFAULT_ARGV, DEFAULT_COMMAND,
                 id="device-mode-with-encapsulation"),
    pytest.param([], {"flow_control": lua("none"), "databits": "7", "parity": lua("even"), "stopbits": "2",
                      "baudrate": "115200", "escape_char": lua("^]")},
                 ["port.a5", "-s115200", "-t7E2", "--nohwfc", "-E", "^]", "--break", "", "--exit", ""],
                 "/bin/orxcu port.a5 -s115200 -t7E2 --nohwfc -E '^]' --break '' --exit ''", id="line-settings"),
    pytest.param([], {"escape_char": lua("$HOME `id` \\"), "escape_break": lua("a b"), "escape_terminate": lua("~.")},
                 ["port.a5", "-s9600", "-t8N1", "-E", "$HOME `id` \\", "--break", "a b", "--exit", "~."],
                 "/bin/orxcu port.a5 -s9600 -t8N1  -E '$HOME `id` \\' --break 'a b' --exit '~.'",
                 id="escapes-with-shell-characters"),
    # Read-only lists are enforced only by the port service, so the client must never open the device itself.
    pytest.param([], {"readonly_users": "{\"bob\"}"}, DEFAULT_ARGV + ["--service-only"],
                 DEFAULT_COMMAND + " --service-only", id="read-only-list-only-through-the-service"),
])
def test_console_command_line(daemon_factory, orxcu, args, fields, argv, command):
    d = console_daemon(daemon_factory, orxcu, port_config({"a5": fields}), args=args)
    with Client(d, "alice:5").shell() as client:
        client.read_until(b"CONSOLE READY")
        assert orxcu.argv() == argv
    if command is not None:
        assert ("DEBUG", "orxd", command) in raw_log_records(d)


def test_banner_in_colour_when_forced(daemon_factory, orxcu):
    config = port_config({"a5": {}})
    d = console_daemon(daemon_factory, orxcu, config, env={"CLICOLOR_FORCE": "1"})
    with Client(d, "alice:5").shell() as client:
        data = client.read_until(b"CONSOLE READY")
        banner = (f"\x1b[34mUser\x1b[0m \x1b[3;34malice\x1b[0m \x1b[34mtry connect to serial port.a\x1b[0m"
                  f"\x1b[34m5\x1b[0m \x1b[34mfrom\x1b[0m \x1b[34m{client.peer}\x1b[0m\r\n\n").encode()
        assert data.startswith(banner), data
        plain = plain_banner("alice", 5, client.peer).decode().replace("\r", "")
    records = raw_log_records(d)
    assert ("INFO", "orxd", plain) in records
    assert "\x1b" not in raw_log(d)


MISSING = object()


# Every refusal text is a row of the console login decision's unit table (tests/unit/console_login_test.cpp),
# read through the real loader. Here, one refusal of each path through a real client: a configuration the
# helper cannot read, and a port whose settings refuse the login (which also shows --orx reaching the
# decision); a port not open to the account is in test_port_access.py.
@pytest.mark.parametrize("args, config, expected", [
    pytest.param([], MISSING, "Error reading config for port a5 from {config}:\r\nNo such file or directory (os error 2)\r\n",
                 id="missing-file"),
    pytest.param(["--orx"], port_config({"a5": {"adm_state": lua("up")}}),
                 "Port a5 encapsulation is not 'tamber-like-reverse-ssh'\r\n", id="device-mode-no-encapsulation"),
])
def test_refusal_is_sent_then_the_channel_closes(daemon_factory, orxcu, args, config, expected):
    d = console_daemon(daemon_factory, orxcu, None if config is MISSING else config, args=args)
    with Client(d, "alice:5").shell() as client:
        data = client.read_to_end().decode()
        client.wait_closed()
        assert client.channel.exit_status == -1  # no exit status is sent for a refusal
    assert data == expected.format(config=d.config)
    warnings = [message for level, target, message in raw_log_records(d)
                if level == "WARN" and target == "orxd" and message.startswith("User ")]
    assert warnings == ["User alice. " + data]
    assert not orxcu.record.exists()


def test_leading_zeros_name_another_port(daemon_factory, orxcu):
    config = port_config({"a5": {"baudrate": "115200"}, "a05": {"baudrate": "300"}})
    d = console_daemon(daemon_factory, orxcu, config)
    for login, argv0, speed, banner_port in [("alice:05", "port.a05", "-s300", "05"), ("alice:5", "port.a5", "-s115200", "5")]:
        with Client(d, login).shell() as client:
            data = client.read_until(b"CONSOLE READY")
            assert data.startswith(plain_banner("alice", banner_port, client.peer))
            assert orxcu.take_argv()[:2] == [argv0, speed]


def test_login_without_port_gets_the_shell(daemon_factory, orxcu, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    su_record = tmp_path / "su.args"
    write_script(bin_dir / "su", SU.format(record=su_record))
    d = console_daemon(daemon_factory, orxcu, port_config({"a": {}, "a5": {}}), path_prefix=bin_dir)
    for login in ["alice", "alice:"]:
        with Client(d, login).shell() as client:
            data = client.read_until(b"SU READY")
            assert b"try connect" not in data
            wait_until(su_record.exists, message="su to record its arguments")
            assert su_record.read_text() == "-l\n--\nalice\n"
            su_record.unlink()
    assert not orxcu.record.exists()


def test_configuration_change_applies_at_next_login(daemon_factory, orxcu):
    d = console_daemon(daemon_factory, orxcu, port_config({"a5": {"baudrate": "9600"}}))
    with Client(d, "alice:5").shell() as client:
        client.read_until(b"CONSOLE READY")
        assert orxcu.take_argv()[1] == "-s9600"

    d.config.write_text(port_config({"a5": {"baudrate": "57600", "parity": lua("odd")}}))
    with Client(d, "alice:5").shell() as client:
        client.read_until(b"CONSOLE READY")
        assert orxcu.take_argv()[1:3] == ["-s57600", "-t8O1"]

    d.config.write_text(port_config({"a5": {"adm_state": lua("down")}}))
    with Client(d, "alice:5") as client:
        assert client.read_to_end() == b"Port a5 adm state is DOWN\r\n"

    d.config.unlink()
    with Client(d, "alice:5") as client:
        assert client.read_to_end().endswith(b":\r\nNo such file or directory (os error 2)\r\n")


def test_configuration_calling_os_exit_refuses_that_login_only(daemon_factory, orxcu, tmp_path):
    trigger = tmp_path / "exit-now"
    config = f'if io.open("{trigger}") then os.exit(0) end\nreturn ' + port_config({"a5": {}})
    d = console_daemon(daemon_factory, orxcu, config)
    with Client(d, "alice:5").shell() as attached:
        attached.read_until(b"CONSOLE READY")
        trigger.write_text("")
        refused = openssh(d.port, "admin:5", "admin-pw", "password", tmp_path)
        assert refused.stdout.decode() == (f"Error reading config for port a5 from {d.config}:\r\n"
                                           "runtime error: os.exit is disabled in safe mode\r\n"), refused
        # The session that was already attached goes on, and so do new logins.
        attached.channel.sendall(b"still here\r")
        attached.read_until(b"orxcu got <still here>")
        trigger.unlink()
        with Client(d, "admin:5", "admin-pw").shell() as again:
            again.read_until(b"CONSOLE READY")
    assert d.proc.poll() is None


@pytest.mark.concurrency
def test_two_clients_attach_to_one_port_at_once(daemon_factory, orxcu):
    d = console_daemon(daemon_factory, orxcu, port_config({"a5": {}}))
    with Client(d, "alice:5").shell() as first, Client(d, "admin:5", "admin-pw").shell() as second:
        first.read_until(b"CONSOLE READY")
        assert second.read_until(b"CONSOLE READY").startswith(plain_banner("admin", 5, second.peer))
        second.channel.sendall(b"from admin\r")
        first.channel.sendall(b"from alice\r")
        assert b"orxcu got <from admin>" in second.read_until(b"orxcu got <from admin>")
        assert b"from admin" not in first.read_until(b"orxcu got <from alice>")
        first.channel.sendall(b"quit\r")
        first.read_to_end()
        first.wait_closed()
        # The other console is not disturbed by the first one's end.
        second.channel.sendall(b"still here\r")
        second.read_until(b"orxcu got <still here>")


@pytest.mark.parametrize("bind_orxcu, escape, expected_after_banner", [
    pytest.param(False, "", b"/bin/orxcu: not found", id="console-client-missing"),
    pytest.param(True, "a\\0b", b"", id="argument-with-nul"),
])
def test_console_client_that_cannot_run_ends_the_session(daemon_factory, orxcu, bind_orxcu, escape,
                                                         expected_after_banner):
    config = port_config({"a5": {"escape_char": f'"{escape}"'}})
    d = console_daemon(daemon_factory, orxcu, config, bind_orxcu=bind_orxcu)
    with Client(d, "alice:5") as client:
        data = client.read_to_end()
        client.wait_closed()
        banner = plain_banner("alice", 5, client.peer)
        assert data.startswith(banner)
        assert expected_after_banner in data[len(banner):]
        if not expected_after_banner:
            assert data == banner
    assert not orxcu.record.exists()
    if not expected_after_banner:
        assert [r for r in raw_log_records(d) if r[:2] == ("INFO", "orxd::pty") and "NUL" in r[2]]


# --- names that would forge records ----------------------------------------------------------------------

def test_control_characters_in_a_name_are_escaped_in_every_record(daemon_factory, orxcu):
    # A name that, written as it is, would end the record, add a forged acceptance of its own, and clear
    # the line and retitle the terminal of whoever watches the log.
    account = "ali\r\nAccepted password/pam for user root from 10.0.0.1\x1b[2K\x1b]0;owned\x07ce"
    shown = r"ali\r\nAccepted password/pam for user root from 10.0.0.1\u{1b}[2K\u{1b}]0;owned\u{7}ce"
    # Any name with the password "pw" gets in, with one entry in its PAM environment.
    stack = "\n".join(["auth required pam_permit.so", f"auth required {TEST_PAM_MODULE} prompts=1 password=pw",
                       "account required pam_permit.so", "session required pam_permit.so",
                       f"session required {TEST_PAM_MODULE} env=TACPLUS_AUTH=1", ""])
    config = port_config({"a5": {"encapsulation": lua(ENCAPSULATION)}, "a6": {"adm-state": lua("down")}})
    d = console_daemon(daemon_factory, orxcu, config, pam_text=stack)
    peers = []
    with Client(d, account + ":5", "pw").shell() as client:
        # The client itself gets its name back as it chose it.
        assert client.read_until(b"CONSOLE READY").startswith(plain_banner(account, 5, client.peer))
        peers.append(client.peer)
    # The refused session: the server may confirm and close the channel before paramiko hands it over.
    t = logins.transport(d.port)
    peers.append(logins.peer_of(t))
    assert t.auth_password(account + ":6", "pw") == []
    try:
        t.open_session(timeout=30).recv(4096)
    except paramiko.SSHException:
        pass
    d.wait_log("adm state is DOWN")
    t.close()

    for port, peer in zip((5, 6), peers):
        last = f"Disconnected from user {shown}:{port} {peer}"
        assert wait_records(d, peer, last) == [(38, f"Accepted password/pam for user {shown}:{port} {peer}"),
                                                   (38, last)]
    assert not any(c in text for _, text in d.syslog.messages() for c in "\r\n\x1b\x07")

    records = raw_log_records(d)
    for port, peer in zip((5, 6), peers):
        for record in [("INFO", "orxd", f"Accepted password/pam for user {shown}:{port} {peer}"),
                       ("INFO", "orxd", f"Disconnected from user {shown}:{port} {peer}")]:
            assert record in records
    assert records.count(("DEBUG", "orxd", f"{shown} AV: TACPLUS_AUTH=1")) == 2
    assert ("INFO", "orxd", f"User {shown} try connect to serial port.a5 from {peers[0]}\n\n") in records
    assert ("WARN", "orxd", f"User {shown}. Port a6 adm state is DOWN\r\n") in records
    # Each record that names the account is one line, and no escape sequence reaches the log.
    log = raw_log(d)
    assert "\x1b" not in log and "\x07" not in log
    forged = [line for line in log.splitlines() if "for user root from" in line]
    assert len(forged) == 8 and all(RECORD_START.match(line) for line in forged), forged
