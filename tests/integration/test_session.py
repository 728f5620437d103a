"""Interactive sessions end to end: a real SSH client logs in, opens session channels and talks to the
program that the daemon started on a pseudo-terminal. On an ordinary host that program is a recording
`su` placed first in the daemon's PATH; in device mode (--orx) it is a recording /usr/sbin/orxsh bound
into the daemon's private mount namespace. Both run whatever session program the test chose."""

import hashlib
import os
import pathlib
import re
import struct
import subprocess
import threading
import time

import paramiko
import pytest

from conftest import ORXD, TEST_PAM_MODULE, Daemon, pam_service_text, wait_until
from support.channels import login, open_shell, read_to_close, read_until, wait_closed
from support.clients import OpenSshClient, asyncssh_session
from support.probes import SANITIZED, children, open_descriptors
from support.programs import INTERACTIVE_SHELL, PROMPT, READY, LoginProgram
from support.raw_ssh import send_request, string_field

READY_LINE = READY + b"\n"


def ready_then(program):
    """A session program that puts its terminal in raw mode, says so, then runs `program`."""
    return f"stty raw -echo; echo '{READY.decode()}'; {program}"


def pam_stack_with_env(passdb, entries):
    """The default stack plus the test module putting `entries` into the PAM environment at session open."""
    extra = [f"optional {TEST_PAM_MODULE} " + " ".join(f"env={e}" for e in entries)] if entries else []
    return pam_service_text(passdb, extra_session=extra)


class Host:
    """A daemon on an ordinary host with its recording `su`, shared by the tests of this module."""

    def __init__(self, daemon, su):
        self.daemon = daemon
        self.su = su


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("host")
    su = LoginProgram(tmp / "bin")
    daemon = Daemon(tmp, path_prefix=str(su.dir), env=su.env).start()
    yield Host(daemon, su)
    daemon.stop()


@pytest.fixture
def connect(host):
    """Logs in to the shared daemon; every transport is closed when the test ends."""
    transports = []
    host.su.set(INTERACTIVE_SHELL)

    def make(user="alice"):
        transport = login(host.daemon, user)
        transports.append(transport)
        return transport

    yield make
    for transport in transports:
        transport.close()


@pytest.fixture
def make_daemon(tmp_path):
    """Daemons of a test's own, each in its own directory, stopped when the test ends."""
    started = []

    def make(name, **kwargs):
        directory = tmp_path / name
        directory.mkdir()
        daemon = Daemon(directory, **kwargs)
        started.append(daemon)
        return daemon.start()

    yield make
    for daemon in started:
        daemon.stop()


def shell_line(chan, command, until):
    """Types a command line into the interactive shell and reads up to `until` and the next prompt."""
    chan.send(command + "\r")
    return read_until(chan, re.compile(re.escape(until) + rb".*" + re.escape(PROMPT), re.S))


# ---- which program runs


# Whether the TACACS+ marker counts (not on an ordinary host, nor with any other value) is a pure function
# of the mode and the PAM environment: its table is the unit test Shell.TacacsLoginReadsTheFirstTacplusAuthEntry.
@pytest.mark.parametrize("user, env_entries", [
    ("alice", []),
    ("alice:", []),
])
def test_su_runs_the_accounts_login_shell(make_daemon, tmp_path, user, env_entries):
    su = LoginProgram(tmp_path / "bin")
    passdb = tmp_path / "passdb"
    passdb.write_text("alice:secret:tamber-like-sshd\n")
    daemon = make_daemon("d", path_prefix=str(su.dir), env=su.env, pam_text=pam_stack_with_env(passdb, env_entries))
    transport = login(daemon, user, "secret")
    chan = open_shell(transport)
    read_until(chan, PROMPT)
    assert su.args() == ["su", "-l", "--", "alice"]
    transport.close()


@pytest.mark.parametrize("env_entries, extra_args", [
    ([], []),
    (["TACPLUS_AUTH=1"], ["--tac_user=alice"]),
])
def test_device_mode_runs_the_appliance_shell(make_daemon, tmp_path, env_entries, extra_args):
    orxsh = LoginProgram(tmp_path / "bin", name="orxsh")
    passdb = tmp_path / "passdb"
    passdb.write_text("alice:secret:tamber-like-sshd\n")
    daemon = make_daemon("d", args=["--orx"], binds={"/usr/sbin/orxsh": str(orxsh.script)}, env=orxsh.env,
                         pam_text=pam_stack_with_env(passdb, env_entries))
    transport = login(daemon, "alice", "secret")
    chan = open_shell(transport)
    read_until(chan, PROMPT)
    assert orxsh.args() == ["/usr/sbin/orxsh"] + extra_args
    transport.close()


AWKWARD_NAMES = ["al ice", "o'neil", "semi;touch {mark}", "dollar$HOME$(touch {mark})", "q\"u`touch {mark}`"]


def test_appliance_shell_gets_awkward_account_names_whole(make_daemon, tmp_path):
    mark = tmp_path / "injected"
    names = [n.format(mark=mark) for n in AWKWARD_NAMES]
    orxsh = LoginProgram(tmp_path / "bin", name="orxsh")
    passdb = tmp_path / "passdb"
    passdb.write_text("".join(f"{n}:pw:tamber-like-sshd\n" for n in names))
    daemon = make_daemon("d", args=["--orx"], users={n: "pw" for n in names},
                         binds={"/usr/sbin/orxsh": str(orxsh.script)}, env=orxsh.env,
                         pam_text=pam_stack_with_env(passdb, ["TACPLUS_AUTH=1"]))
    for name in names:
        orxsh.set(INTERACTIVE_SHELL)
        transport = login(daemon, name, "pw")
        chan = open_shell(transport)
        read_until(chan, PROMPT)
        assert orxsh.args() == ["/usr/sbin/orxsh", f"--tac_user={name}"], name
        transport.close()
    assert not mark.exists()


def test_missing_appliance_shell_is_reported_by_the_shell(make_daemon):
    if os.path.exists("/usr/sbin/orxsh"):
        pytest.skip("this host has an appliance shell")
    daemon = make_daemon("d", args=["--orx"])
    transport = login(daemon)
    chan = open_shell(transport)
    output = read_to_close(chan)
    assert b"/usr/sbin/orxsh" in output and b"not found" in output
    transport.close()


class DaemonWithoutSu(Daemon):
    """A daemon whose PATH holds nothing at all, so that `su` cannot be found."""

    def command(self):
        cmd = super().command()
        empty = self.tmp / "empty-path"
        empty.mkdir(exist_ok=True)
        at = cmd.index("--") + 1
        return cmd[:at] + ["/usr/bin/env", f"PATH={empty}"] + cmd[at:]


def test_program_that_cannot_start_gives_only_the_close(tmp_path):
    daemon = DaemonWithoutSu(tmp_path).start()
    try:
        transport = login(daemon)
        chan = open_shell(transport)
        assert read_to_close(chan) == b""
        wait_closed(chan)
        # Nothing but the close (libssh sends an end of file with it): no exit status for a program that never ran.
        assert [kind for kind, _ in transport.events_of(chan.chanid)] == ["success", "eof", "close"]
        records = re.findall(r"^\[\S+ (\w+)\s+orxd::pty\] (.*)$", daemon.log(), re.M)
        assert len(records) == 1, daemon.log()
        level, message = records[0]
        assert level == "INFO" and "su" in message and "No such file or directory" in message
        transport.close()
    finally:
        daemon.stop()


# ---- channel requests


def test_program_starts_for_a_client_that_asks_for_nothing(host, connect):
    # A minimal client that only reads still gets its login, after the daemon's short wait for a request.
    host.su.set(f"echo '{READY.decode()}'; exec sleep 60")
    chan = connect().open_session()
    read_until(chan, READY)


PTY_REQ = string_field("vt100") + (80).to_bytes(4, "big") + (24).to_bytes(4, "big") + bytes(8) + string_field(b"\0")
X11_REQ = b"\0" + string_field("MIT-MAGIC-COOKIE-1") + string_field("00ff00ff") + bytes(4)


@pytest.mark.parametrize("name, payload, replies", [
    ("exec", string_field("echo EXEC-$((40+2))"), ["failure"]),
    ("env", string_field("ORXD_CLIENT_VAR") + string_field("x"), ["failure"]),
    ("subsystem", string_field("sftp"), ["failure"]),
    ("x11-req", X11_REQ, ["failure"]),
    ("signal", string_field("INT"), []),  # libssh takes it in and never answers; RFC 4254 asks no reply
    ("shell", b"", ["success"]),
    ("pty-req", PTY_REQ, ["success"]),
    ("auth-agent-req@openssh.com", b"", ["failure"]),
    ("no-such-request@example.com", b"", ["failure"]),
])
def test_channel_request_replies(connect, name, payload, replies):
    transport = connect()
    chan = transport.open_session()
    send_request(chan, name, True, payload)
    # A request that is always answered: replies come in request order, so once its success is here,
    # whatever the request under test was going to get has arrived before it.
    send_request(chan, "pty-req", True, PTY_REQ)
    wait_until(lambda: ("success" in [k for k, _ in transport.events_of(chan.chanid)][len(replies):]),
               message="the reply to the second request")
    seen = [kind for cid, kind, _ in transport.events
            if cid in (chan.chanid, None) and kind in ("success", "failure", "global success", "global failure")]
    assert seen == replies + ["success"]


@pytest.fixture
def own_host(tmp_path):
    """A daemon of the test's own, so that its children are the test's sessions alone."""
    su = LoginProgram(tmp_path / "bin")
    daemon = Daemon(tmp_path, path_prefix=str(su.dir), env=su.env).start()
    yield Host(daemon, su)
    daemon.stop()


REFUSED = [
    pytest.param("exec", string_field("echo EXEC-$((40+2))"), id="exec"),
    pytest.param("subsystem", string_field("sftp"), id="subsystem"),
]


@pytest.mark.parametrize("name, payload", REFUSED + [
    pytest.param("env", string_field("PS1") + string_field("EXEC-42"), id="env"),
    pytest.param("x11-req", X11_REQ, id="x11-req"),
])
def test_refused_request_starts_nothing_and_a_shell_after_it_works(own_host, name, payload):
    transport = login(own_host.daemon)
    chan = transport.open_session()
    send_request(chan, name, True, payload)
    wait_until(lambda: ("failure", None) in transport.events_of(chan.chanid), message="the refusal")
    # A program starts within the daemon's spawn, before it answers the next request: had the refusal
    # started one, it would be the daemon's child by the time this request's answer is here.
    send_request(chan, "pty-req", True, PTY_REQ)
    wait_until(lambda: ("success", None) in transport.events_of(chan.chanid), message="the pty-req answer")
    assert children(own_host.daemon.proc.pid) == []
    assert not own_host.su.args_file.exists()
    chan.invoke_shell()
    output = read_until(chan, PROMPT)
    output += shell_line(chan, "echo TYPED-$((1+2))", b"TYPED-3")
    assert b"EXEC-42" not in output
    assert own_host.su.args() == ["su", "-l", "--", "alice"]


@pytest.mark.parametrize("name, payload", REFUSED)
def test_request_without_reply_is_refused_in_words_and_ends_the_session(own_host, name, payload):
    # Dropbear's client asks for no reply: it learns of the refusal from a line on its standard error and
    # the session's end with status 1, and nothing runs.
    transport = login(own_host.daemon)
    chan = transport.open_session()
    send_request(chan, name, False, payload)
    assert read_to_close(chan) == b""
    wait_closed(chan)
    assert chan.recv_stderr(1000) == b"This server gives an interactive login only: it runs no commands and no subsystems.\r\n"
    assert chan.recv_exit_status() == 1
    assert transport.events_of(chan.chanid) == [("request", "exit-status"), ("eof", None), ("close", None)]
    assert children(own_host.daemon.proc.pid) == []
    assert not own_host.su.args_file.exists()
    # The connection goes on: a new session gets its shell.
    shell = open_shell(transport)
    read_until(shell, PROMPT)


STTY_SIZE = re.compile(rb"\r\n(\d+) (\d+)\r\n" + re.escape(PROMPT))


def stty_size(chan):
    """(rows, columns) as the program's terminal has them."""
    chan.send("stty size\r")
    return STTY_SIZE.search(read_until(chan, STTY_SIZE)).groups()


@pytest.mark.parametrize("pty_req, size", [
    (string_field("vt100") + struct.pack(">IIII", 200, 60, 1600, 960) + string_field(b"\0"), (b"60", b"200")),
    (string_field("vt100") + struct.pack(">IIII", 0, 0, 0, 0) + string_field(b"\0"), (b"24", b"80")),
    (None, (b"24", b"80")),
], ids=["pty-req", "pty-req-without-size", "no-pty-req"])
def test_terminal_starts_with_the_size_of_the_pty_request(host, connect, pty_req, size):
    transport = connect()
    chan = transport.open_session()
    if pty_req is not None:
        send_request(chan, "pty-req", True, pty_req)
    chan.invoke_shell()
    read_until(chan, PROMPT)
    assert stty_size(chan) == size


def test_window_changes_resize_the_terminal(host, connect):
    transport = connect()
    chan = transport.open_session()
    chan.get_pty(width=100, height=30)
    chan.invoke_shell()
    read_until(chan, PROMPT)
    assert stty_size(chan) == (b"30", b"100")
    chan.resize_pty(width=132, height=43)
    assert stty_size(chan) == (b"43", b"132")
    chan.resize_pty(width=0, height=0)  # unknown dimensions leave the window as it is
    assert stty_size(chan) == (b"43", b"132")
    chan.resize_pty(width=90, height=0)
    assert stty_size(chan) == (b"43", b"90")
    assert [k for k, _ in transport.events_of(chan.chanid)] == ["success", "success"]  # window changes get no reply
    log = host.daemon.log()
    assert log.count("window change: col = 132. row = 43") == 1
    assert re.search(r"^\[\S+ DEBUG\s+orxd\] window change: col = 132\. row = 43$", log, re.M)
    assert "window change: col = 100" not in log  # only window changes are recorded


@pytest.mark.parametrize("term, shown", [
    ("xterm-256color", "xterm-256color"),
    ("tmux-256color", "tmux-256color"),
    ("vt220", "vt220"),
    ("x" * 64, "x" * 64),
    ("", None),  # no terminal type: the daemon's own
    ("x" * 65, None),  # longer than any terminal type
    ("vt100\x1b[2J", None),  # not printable
    ("xterm\u00e9", None),  # not ASCII
], ids=["xterm-256color", "tmux-256color", "vt220", "64-bytes", "empty", "65-bytes", "control", "non-ascii"])
def test_environment_is_the_daemons_with_the_clients_terminal_type(host, connect, term, shown):
    transport = connect()
    chan = transport.open_session()
    send_request(chan, "pty-req", True, string_field(term) + struct.pack(">IIII", 80, 24, 0, 0) + string_field(b"\0"))
    chan.set_environment_variable("ORXD_CLIENT_VAR", "from-client")
    send_request(chan, "env", True, string_field("LANG") + string_field("xx_XX.UTF-8"))
    # The refusal must not be taken for the answer to the shell request.
    wait_until(lambda: ("failure", None) in transport.events_of(chan.chanid), message="the refusal")
    chan.invoke_shell()
    read_until(chan, PROMPT)
    output = shell_line(chan, 'echo "T=<${TERM-unset}> V=<${ORXD_CLIENT_VAR-unset}> L=<${LANG-unset}> '
                              'U=<${SSH_CONNECTION-unset}>"', b"T=<")
    term_seen = shown if shown is not None else host.daemon.env.get("TERM", "unset")
    lang = host.daemon.env.get("LANG", "unset")
    # Console sessions alone get SSH_CONNECTION; a login shell's su sets up its own session.
    assert f"T=<{term_seen}> V=<unset> L=<{lang}> U=<unset>".encode() in output


# ---- data from the client


ALL_BYTES = bytes(range(256))


def bytes_the_program_read(host, connect, messages):
    """Sends `messages` as data messages, one each, to a program that reads them all from its raw terminal
    and prints them in hex; returns what it read."""
    host.su.set(ready_then(f"head -c {sum(map(len, messages))} | od -An -v -tx1; echo END"))
    chan = open_shell(connect())
    read_until(chan, READY_LINE)
    for message in messages:
        chan.sendall(message)
    dump = read_until(chan, b"END").split(READY_LINE, 1)[-1].split(b"END")[0]
    return bytes.fromhex(dump.decode())


def test_every_byte_value_reaches_the_program_unchanged_wherever_messages_split(host, connect):
    # Each pass sends all 256 values as two data messages split at another position, so every byte
    # value, and every UTF-8 sequence the values form, is cut at every place by some pass.
    messages = [part for cut in range(257) for part in (ALL_BYTES[:cut], ALL_BYTES[cut:]) if part]
    assert bytes_the_program_read(host, connect, messages) == ALL_BYTES * 257


@pytest.mark.parametrize("sent", [
    [b"\xc3", b"\xa9", b"\x01\x80\xff"],    # a character cut in two, then bytes that are no UTF-8
    [b"\xf0\x9f", b"\x98", b"\x80"],          # a four-byte character in three messages
    [b"\xed\xa0\x80", b"\xe9", b"a\xffb"],     # an encoded surrogate, a lone Latin-1 byte
])
def test_client_bytes_are_not_decoded(host, connect, sent):
    assert bytes_the_program_read(host, connect, sent) == b"".join(sent)


def test_ctrl_c_and_ctrl_z_reach_the_foreground_job(connect):
    chan = open_shell(connect())
    read_until(chan, PROMPT)
    # The job says when it runs: a key typed before the shell has made it the foreground job would only
    # flush the typed line.
    chan.send("sh -c 'echo RUNNING-$((1+1)); exec sleep 100'; echo SLEPT-$((2+2))\r")
    read_until(chan, b"RUNNING-2")
    chan.send(b"\x03")
    output = read_until(chan, PROMPT)
    output += shell_line(chan, "echo AFTER-$((3+3))", b"AFTER-6")
    chan.send("sh -c 'echo RUNNING-$((2+1)); exec sleep 200'\r")
    read_until(chan, b"RUNNING-3")
    chan.send(b"\x1a")
    output += read_until(chan, re.compile(rb"Stopped.*" + re.escape(PROMPT), re.S))
    output += shell_line(chan, "kill -9 %1; wait; echo KILLED-$((3+4))", b"KILLED-7")
    assert b"SLEPT-4" not in output


# ---- the end of a session


# One program that exits and one that a signal kills, as real clients see their sessions end; how every
# other end maps to its request (codes, each signal's name, core dumps) is tested on exit_request itself
# (tests/unit/exit_request_test.cpp).
EXITS = [
    # the program, the request that reports its end, and the status or signal name it carries
    pytest.param("echo BYE; exit 3", "exit-status", 3, id="exit-3"),
    pytest.param("echo BYE; kill -TERM $$", "exit-signal", "TERM", id="terminated"),
]


@pytest.mark.parametrize("program, report, value", EXITS)
def test_session_ends_with_the_last_output_the_exit_status_and_the_close(host, connect, program, report, value):
    host.su.set(program)
    transport = connect()
    chan = open_shell(transport)
    assert read_to_close(chan) == b"BYE\r\n"
    wait_closed(chan)
    assert transport.events_of(chan.chanid) == [("success", None), ("request", report), ("eof", None), ("close", None)]
    assert chan.exit_status == (value if report == "exit-status" else -1)  # paramiko ignores exit-signal


def test_asyncssh_reads_the_signal_that_killed_the_program(host):
    # paramiko ignores "exit-signal": asyncssh reads what the request carries.
    host.su.set("echo BYE; kill -TERM $$")
    output, _, signal = asyncssh_session(host.daemon.port, "alice", host.daemon.users["alice"])
    assert output == b"BYE\r\n"
    assert signal == ("TERM", False, "", "")


@pytest.mark.parametrize("program, code", [
    ("exit 0", 0),
    ("exit 3", 3),
    ("exit 255", 255),
    ("kill -TERM $$", 255),  # the OpenSSH client has no way to report a signal and says 255, as with sshd
])
def test_openssh_exits_with_the_programs_status(host, tmp_path, program, code):
    host.su.set(program)
    result = OpenSshClient(tmp_path / "ssh", host.daemon).run(["-tt"])
    assert result.returncode == code, result


@pytest.mark.parametrize("typed_after_exit", [b"", b"too late\r" * 100], ids=["quiet", "input-after-exit"])
def test_output_left_in_the_terminal_at_exit_reaches_a_slow_reader(host, connect, tmp_path, typed_after_exit):
    # 38000 bytes against paramiko's smallest window (32 KiB): the program has exited while the rest of
    # its output still sits in the terminal, and the client takes it only later, a little at a time.
    size = 38000
    done = tmp_path / "done"
    command = GENERATOR.format(size=size)
    expected = subprocess.run(["sh", "-c", command], capture_output=True, check=True).stdout
    host.su.set(ready_then(f"{command}; touch {done}; exit 5"))
    chan = open_shell(connect(), window_size=32768, max_packet_size=4096)
    received = read_until(chan, READY_LINE).split(READY_LINE, 1)[1]
    wait_until(done.exists, message="the program to have written everything")
    time.sleep(0.3)  # let it exit with the window still full
    if typed_after_exit:
        chan.sendall(typed_after_exit)
    chan.settimeout(30)
    while True:
        chunk = chan.recv(1000)
        if not chunk:
            break
        received += chunk
        time.sleep(0.005)
    assert received == expected
    assert chan.recv_exit_status() == 5


def test_sessions_on_one_connection_run_side_by_side(host, connect, tmp_path):
    transport = connect()
    host.su.set("echo FIRST; while read line; do echo \"first got <$line>\"; done; exit 4")
    first = open_shell(transport)
    read_until(first, b"FIRST")
    host.su.set("echo SECOND; while read line; do echo \"second got <$line>\"; done; exit 5")
    second = open_shell(transport)
    read_until(second, b"SECOND")
    # Each channel's data goes to its own program, whichever channel was opened last.
    first.send("one\r")
    second.send("two\r")
    read_until(first, b"first got <one>")
    read_until(second, b"second got <two>")
    # One ends with its own status; the other goes on.
    first.send(b"\x04")
    assert first.recv_exit_status() == 4
    second.send("three\r")
    output = read_until(second, b"second got <three>")
    assert b"one" not in output
    second.send(b"\x04")
    assert second.recv_exit_status() == 5


SESSION_LIMIT = 10


def test_eleventh_session_is_refused_and_the_ten_go_on(host, connect):
    host.su.set(INTERACTIVE_SHELL)
    transport = connect()
    shells = [open_shell(transport) for _ in range(SESSION_LIMIT)]
    for chan in shells:
        read_until(chan, PROMPT)
    with pytest.raises(paramiko.ChannelException) as refused:
        transport.open_session(timeout=30)
    assert refused.value.code == paramiko.common.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED
    assert "session refused, 10 sessions already open" in host.daemon.log()
    for i, chan in enumerate(shells):
        shell_line(chan, f"echo SHELL-$((100+{i}))", f"SHELL-{100 + i}".encode())
    # A session that ends makes room for a new one.
    shells[0].send("exit 6\r")
    assert shells[0].recv_exit_status() == 6
    wait_until(lambda: shells[0].closed, message="the first session's close")
    again = open_shell(transport)
    read_until(again, PROMPT)
    shell_line(shells[1], "echo STILL-$((5+5))", b"STILL-10")


def test_client_closing_its_channel_leaves_the_connection_working(host, connect, tmp_path):
    mark = tmp_path / "hup"
    host.su.set(f"trap 'echo hup > {mark}; exit 0' HUP; while :; do echo chatter; done")
    transport = connect()
    first = open_shell(transport)
    read_until(first, b"chatter\r\nchatter")
    first.close()
    host.su.set(INTERACTIVE_SHELL)
    second = open_shell(transport)
    read_until(second, PROMPT)
    shell_line(second, "echo STILL-$((5+5))", b"STILL-10")
    # The chatty program is hung up with its channel, not left running, unread, until the connection ends:
    # a client opening and closing sessions would otherwise pile programs up.
    wait_until(mark.exists, message="the first program's hang-up")
    shell_line(second, "echo STILL-$((6+6))", b"STILL-12")


# ---- volume


def test_large_paste_into_an_echoing_program(host, connect):
    size = 4 << 20
    data = os.urandom(size)  # every byte value, cut into data messages wherever the client cuts them
    host.su.set(ready_then("cat"))
    chan = open_shell(connect())
    read_until(chan, READY_LINE)
    sender = threading.Thread(target=chan.sendall, args=(data,), daemon=True)
    sender.start()
    digest = hashlib.sha256()
    got = 0
    chan.settimeout(120)
    while got < size:
        chunk = chan.recv(1 << 20)
        assert chunk, f"channel closed after {got} bytes"
        digest.update(chunk)
        got += len(chunk)
    sender.join(timeout=120)
    assert got == size
    assert digest.hexdigest() == hashlib.sha256(data).hexdigest()


OUTPUT_SIZE = 200 << 20
# A reproducible stream of bytes of every value: AES in counter mode over zeros.
GENERATOR = ("openssl enc -aes-128-ctr -nosalt -K 00000000000000000000000000000000 "
             "-iv 00000000000000000000000000000000 < /dev/zero 2>/dev/null | head -c {size}")


def test_large_output_arrives_intact(host, connect):
    command = GENERATOR.format(size=OUTPUT_SIZE)
    expected = subprocess.run(["sh", "-c", command + " | sha256sum"], capture_output=True, check=True).stdout.split()[0]
    host.su.set(ready_then(command))
    chan = open_shell(connect())
    head = read_until(chan, READY_LINE).split(READY_LINE, 1)[1]
    digest = hashlib.sha256(head)
    got = len(head)
    chan.settimeout(300)
    while got < OUTPUT_SIZE:
        chunk = chan.recv(1 << 20)
        assert chunk, f"channel closed after {got} bytes"
        digest.update(chunk[:OUTPUT_SIZE - got])
        got += len(chunk)
    assert got == OUTPUT_SIZE
    assert digest.hexdigest().encode() == expected
    assert read_to_close(chan) == b""


def test_output_after_idle_spells_arrives_intact(host, connect):
    # A session idle for a second gives its output buffer's pages back. Output held back by a client who
    # does not read (its window full, the terminal unread) must continue intact once it reads again, and
    # what the program writes after a pause must arrive whole.
    part = 300 << 10
    generated = subprocess.run(["sh", "-c", GENERATOR.format(size=2 * part)], capture_output=True, check=True).stdout
    host.su.set(ready_then(f"f=$(mktemp); {GENERATOR.format(size=2 * part)} > $f; head -c {part} $f; sleep 1.5; "
                           f"tail -c +{part + 1} $f; rm -f $f"))
    chan = open_shell(connect(), window_size=64 << 10)
    received = read_until(chan, READY_LINE).split(READY_LINE, 1)[1]
    time.sleep(2.5)  # the window fills and the daemon holds the next burst while the connection idles
    received += read_to_close(chan, timeout=120)
    assert len(received) == len(generated)
    assert received == generated


def test_sessions_leave_no_zombies_and_no_descriptors(tmp_path):
    su = LoginProgram(tmp_path / "bin")
    daemon = Daemon(tmp_path, path_prefix=str(su.dir), env=su.env).start()
    pid = daemon.proc.pid
    assert os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(ORXD)
    try:
        shell = open_shell

        def one_connection():
            transport = login(daemon)
            su.set("echo A; exec sleep 60")  # runs beside the others until the connection ends
            a = shell(transport)
            read_until(a, b"A")
            su.set("trap '' HUP; echo B; exec sleep 1")  # ignores the hang-up and outlives its bridge
            b = shell(transport)
            read_until(b, b"B")
            su.set("echo C")  # ends by itself
            c = shell(transport)
            read_to_close(c)
            su.set("while :; do echo D; done")  # its channel closed by the client, output still flowing
            d = shell(transport)
            read_until(d, b"D\r\nD")
            d.close()
            su.set("echo E; exec sleep 60")  # running when the connection ends
            e = shell(transport)
            read_until(e, b"E")
            transport.close()

        one_connection()
        wait_until(lambda: not children(pid), timeout=60, message="the first connection's programs to end")
        wait_until(lambda: "Disconnected from user alice" in daemon.log(), message="the first disconnect")
        baseline = open_descriptors(pid)
        for _ in range(40):  # 5 sessions each
            one_connection()
        wait_until(lambda: not children(pid), timeout=60, message="every program to end and be reaped")
        wait_until(lambda: daemon.log().count("Disconnected from user alice") == 41, message="every disconnect")
        wait_until(lambda: open_descriptors(pid) <= baseline, timeout=30,
                   message=f"descriptors back to {baseline} (now {open_descriptors(pid)})")
    finally:
        daemon.stop()


@pytest.mark.concurrency
def test_parallel_clients_each_get_their_session(host):
    # Many logins, four at a time: a PAM result or session data that arrives while libssh polls on
    # the daemon's behalf (inside its own calls) must still be acted on.
    host.su.set(f"echo '{READY.decode()}'")
    errors = []

    def client():
        try:
            for _ in range(20):
                transport = login(host.daemon)
                try:
                    channel = open_shell(transport)  # the program's end closes the channel at once
                    assert READY in read_to_close(channel)
                finally:
                    transport.close()
        except Exception as e:  # reported by the test thread below
            errors.append(e)

    threads = [threading.Thread(target=client) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not errors, errors


# ---- the OpenSSH client


def test_openssh_interactive_shell(host, tmp_path):
    host.su.set(INTERACTIVE_SHELL)
    client = OpenSshClient(tmp_path / "ssh", host.daemon)
    result = client.run(["-tt"], input=b"echo ANSWER-$((6*7))\nexit\n", stdin=None)
    assert b"ANSWER-42" in result.stdout, result


def test_rapid_keystrokes_are_all_echoed(host, connect):
    # Each keystroke is its own data message and its echo goes out while later ones arrive, so input
    # keeps landing while the bridge is busy writing output.
    keys = bytes(0x61 + i % 26 for i in range(2000))
    host.su.set(ready_then("cat"))
    chan = open_shell(connect())
    echoed = read_until(chan, READY_LINE).split(READY_LINE, 1)[1]
    for i in range(len(keys)):
        chan.send(keys[i:i + 1])
    echoed = read_until(chan, re.compile(b".{%d}" % len(keys), re.S), buffer=echoed)
    assert echoed == keys


# ---- the allocator's setting, and the environment the login program inherits

@pytest.mark.parametrize("operator, restarted", [
    (None, True),
    ("", True),
    ("glibc.malloc.arena_max=2", True),
    ("glibc.malloc.tcache_count=3", False),  # the operator's choice stands
], ids=["unset", "empty", "other-tunable", "operator-chose-the-cache"])
def test_daemon_restarts_once_for_its_allocator_setting_and_passes_the_environment_on_unchanged(
        tmp_path, operator, restarted):
    su = LoginProgram(tmp_path / "bin")
    env = dict(su.env) if operator is None else dict(su.env, GLIBC_TUNABLES=operator)
    saved = os.environ.pop("GLIBC_TUNABLES", None)
    try:
        daemon = Daemon(tmp_path, path_prefix=str(su.dir), env=env).start()
    finally:
        if saved is not None:
            os.environ["GLIBC_TUNABLES"] = saved
    try:
        pid = daemon.proc.pid
        # What the process was last started with (the C library edits its own copy of GLIBC_TUNABLES).
        with open(f"/proc/{pid}/environ", "rb") as f:
            started_with = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
        # A sanitizer's allocator is not the C library's: a sanitized daemon has nothing to restart for.
        assert (b"ORXD_SAVED_GLIBC_TUNABLES" in started_with) == (restarted and not SANITIZED)
        assert pathlib.Path(f"/proc/{pid}/comm").read_text() == "orxd\n"
        su.set("printf '[%s]' \"${GLIBC_TUNABLES-unset}\" \"${ORXD_SAVED_GLIBC_TUNABLES-unset}\"")
        transport = login(daemon)
        channel = open_shell(transport)
        inherited = read_to_close(channel)
        transport.close()
        assert inherited == f"[{'unset' if operator is None else operator}][unset]".encode()
    finally:
        daemon.stop()
