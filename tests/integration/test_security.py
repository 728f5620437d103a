"""Hostile clients against the real daemon: requests out of order around authentication, names and
passwords with bytes that C strings and shells treat specially, descriptors that could leak into a
session's program, and names and texts that end up on a shell command line. Nothing may let anyone in
but PAM, run anything but the chosen program, or stop the daemon. Refused methods (none,
hostbased), and user names and passwords with line feeds, terminal escapes, invalid UTF-8 or 64 KiB are
covered by test_auth.py."""

import socket
import threading
import time

import paramiko
import pytest
from paramiko.common import cMSG_SERVICE_REQUEST, cMSG_USERAUTH_REQUEST
from paramiko.message import Message

from conftest import TEST_PAM_MODULE, Daemon, slow_stack, wait_until
from support import channels, logins, probes, programs, raw_ssh
from support.records import log_records, wait_records

MSG_GLOBAL_REQUEST = 80
MSG_CHANNEL_OPEN = 90
MSG_CHANNEL_REQUEST = 98


def authenticated_users(d):
    return [text for _, text in d.syslog.messages() if text.startswith("Accepted ")]


def raw_auth(d):
    t = logins.transport(d.port)
    r = raw_ssh.RawAuth(t)
    r.accept_service()
    return t, r


# --- requests around authentication --------------------------------------------------------------------------

def connection_message(kind):
    m = Message()
    m.add_byte(bytes([kind]))
    if kind == MSG_GLOBAL_REQUEST:
        m.add_string("tcpip-forward")
        m.add_boolean(True)
        m.add_string("127.0.0.1")
        m.add_int(0)
    elif kind == MSG_CHANNEL_OPEN:
        m.add_string("session")
        m.add_int(0)
        m.add_int(1 << 20)
        m.add_int(32768)
    else:  # a request on a channel that was never opened: the daemon has no channel 0 yet
        m.add_int(0)
        m.add_string("shell")
        m.add_boolean(True)
    return m


@pytest.fixture(scope="module")
def guarded_daemon(tmp_path_factory):
    """One daemon, with a recording session program, for every row of the table below: each row is a
    connection of its own and picks its records out by its peer, and no row may start the program."""
    directory = tmp_path_factory.mktemp("guarded")
    program = programs.SessionProgram(directory)
    d = Daemon(directory, path_prefix=str(program.dir)).start()
    yield d, program
    d.stop()


@pytest.mark.parametrize("kind", [MSG_CHANNEL_OPEN, MSG_CHANNEL_REQUEST, MSG_GLOBAL_REQUEST],
                         ids=["channel-open", "channel-request", "global-request"])
@pytest.mark.parametrize("when", ["before-service", "after-service", "after-failed-login"])
def test_connection_requests_before_authentication_are_refused(guarded_daemon, kind, when):
    d, program = guarded_daemon
    t = logins.transport(d.port)
    peer = logins.peer_of(t)
    r = raw_ssh.RawAuth(t)
    if when != "before-service":
        r.accept_service()
    if when == "after-failed-login":
        r.password("alice", "wrong")
        assert r.reply()[0] == raw_ssh.MSG_USERAUTH_FAILURE
    r.send(connection_message(kind))
    # The engine treats them as a protocol violation and ends the connection.
    wait_until(lambda: not t.is_active(), message="the connection to end")
    t.close()
    last = f"Disconnected from {peer}"
    if when == "after-failed-login":
        last = f"Disconnected from invalid user alice {peer}"
    records = wait_records(d, peer, last)
    assert not [text for _, text in records if text.startswith("Accepted ")]
    assert program.calls() == []
    logins.login_works(d)


def test_paramiko_cannot_open_a_session_before_authentication(daemon_factory, tmp_path):
    program = programs.SessionProgram(tmp_path)
    d = daemon_factory(path_prefix=str(program.dir)).start()
    t = logins.transport(d.port)
    with pytest.raises((paramiko.SSHException, EOFError)):
        t.open_session(timeout=10)
    t.close()
    assert program.calls() == []
    logins.login_works(d)


def second_password(r, user, password):
    r.password(user, password)


def second_keyboard_interactive(r, user, password):
    r.keyboard_interactive(user)
    kind, _ = r.reply(timeout=5)
    if kind == raw_ssh.MSG_USERAUTH_INFO_REQUEST:
        r.info_response(password)


def second_after_service_request(r, user, password):
    r.service_request()
    kind, _ = r.reply(timeout=5)
    if kind == raw_ssh.MSG_SERVICE_ACCEPT:
        r.password(user, password)


@pytest.mark.parametrize("again", [second_password, second_keyboard_interactive, second_after_service_request],
                         ids=["password", "keyboard-interactive", "after-a-service-request"])
@pytest.mark.parametrize("password", ["bob-pw", "wrong"])
def test_a_second_authentication_after_success_changes_nothing(daemon_factory, tmp_path, again, password):
    program = programs.SessionProgram(tmp_path)
    d = daemon_factory(path_prefix=str(program.dir)).start()
    t, sock = logins.password_login(d.port)
    peer = "{}:{}".format(*sock.getsockname()[:2])
    channels.read_until_bounded(channels.shell(t), b"READY")
    assert program.calls() == ["-l -- alice"]

    r = raw_ssh.RawAuth(t, authenticated=True)
    again(r, "bob", password)
    kind, _ = r.reply(timeout=5) if t.is_active() else (None, None)
    assert kind != raw_ssh.MSG_USERAUTH_SUCCESS
    if t.is_active():
        # Whatever the engine made of it, a new session still belongs to alice.
        channels.read_until_bounded(channels.shell(t), b"READY")
        assert program.calls() == ["-l -- alice", "-l -- alice"]
    t.close()
    records = wait_records(d, peer, f"Disconnected from user alice {peer}")
    # PAM never ran for bob: no acceptance and no failure record for him.
    assert [text for _, text in records] == [f"Accepted password/pam for user alice {peer}",
                                             f"Disconnected from user alice {peer}"]
    logins.login_works(d)


def test_keyboard_interactive_answer_counts_for_the_latest_request_only(daemon):
    t, r = raw_auth(daemon)
    peer = logins.peer_of(t)
    # The challenge was asked for alice, then for bob: alice's password is tried for bob.
    r.keyboard_interactive("alice")
    assert r.reply()[0] == raw_ssh.MSG_USERAUTH_INFO_REQUEST
    r.keyboard_interactive("bob")
    assert r.reply()[0] == raw_ssh.MSG_USERAUTH_INFO_REQUEST
    r.info_response("secret")
    assert r.reply()[0] == raw_ssh.MSG_USERAUTH_FAILURE
    # A password request in between does not change whose challenge is answered either.
    r.keyboard_interactive("bob")
    assert r.reply()[0] == raw_ssh.MSG_USERAUTH_INFO_REQUEST
    r.password("alice", "wrong")
    assert r.reply()[0] == raw_ssh.MSG_USERAUTH_FAILURE
    r.info_response("secret")
    assert r.reply()[0] == raw_ssh.MSG_USERAUTH_FAILURE
    t.close()
    records = wait_records(daemon, peer, f"Disconnected from invalid user bob {peer}")
    assert [text for _, text in records] == [
        f"PAM error Authentication failure for user bob {peer}",
        f"PAM error Authentication failure for user alice {peer}",
        f"PAM error Authentication failure for user bob {peer}",
        f"Disconnected from invalid user bob {peer}"]
    logins.login_works(daemon)


def test_keyboard_interactive_answer_without_a_challenge_is_refused(daemon):
    t, r = raw_auth(daemon)
    peer = logins.peer_of(t)
    r.info_response("secret")
    kind, _ = r.reply(timeout=10)
    assert kind in (None, raw_ssh.MSG_USERAUTH_FAILURE)
    t.close()
    wait_records(daemon, peer, f"Disconnected from {peer}")
    assert authenticated_users(daemon) == []
    logins.login_works(daemon)


# --- NUL characters in names and passwords ----------------------------------------------------------------
# The engine hands names, passwords and answers over as C strings: what follows a NUL never reaches the
# daemon. What must hold: the text after the NUL never counts, and the records name what PAM checked.

NUL_CASES = [
    # user, password, who may get in (None: nobody), the name in the records
    ("bob\0alice", "secret", None, "bob"),
    ("alice\0bob", "bob-pw", None, "alice"),
    ("alice", "wrong\0secret", None, "alice"),
    ("alice", "\0secret", None, "alice"),
    ("alice", "secret\0junk", "alice", "alice"),
    ("alice\0bob", "secret", "alice", "alice"),
]


@pytest.mark.parametrize("method", ["password", "keyboard-interactive"])
@pytest.mark.parametrize("user, password, allowed, shown", NUL_CASES, ids=[repr(c[:2]) for c in NUL_CASES])
def test_nul_in_names_and_passwords(shared_daemon, method, user, password, allowed, shown):
    daemon = shared_daemon
    t, r = raw_auth(daemon)
    peer = logins.peer_of(t)
    if method == "password":
        r.password(user, password)
    else:
        r.keyboard_interactive(user)
        assert r.reply()[0] == raw_ssh.MSG_USERAUTH_INFO_REQUEST
        r.info_response(password)
    kind, _ = r.reply()
    t.close()
    if allowed is None:
        assert kind == raw_ssh.MSG_USERAUTH_FAILURE
        last = f"Disconnected from invalid user {shown} {peer}"
        records = wait_records(daemon, peer, last)
        assert [text for _, text in records] == [f"PAM error Authentication failure for user {shown} {peer}", last]
    else:
        # The cut text is the account's true password: the login is what a client without the NUL gets.
        assert kind in (raw_ssh.MSG_USERAUTH_SUCCESS, raw_ssh.MSG_USERAUTH_FAILURE)
        if kind == raw_ssh.MSG_USERAUTH_SUCCESS:
            last = f"Disconnected from user {shown} {peer}"
            records = wait_records(daemon, peer, last)
            assert [text for _, text in records] == [f"Accepted {method}/pam for user {shown} {peer}", last]
        print(f"{user!r}/{password!r} by {method}: {'accepted' if kind == raw_ssh.MSG_USERAUTH_SUCCESS else 'refused'}")
    assert "\0" not in daemon.log()
    logins.login_works(daemon)


# --- descriptors of the daemon in session programs -----------------------------------------------------

def test_session_programs_hold_only_their_terminal(daemon_factory, tmp_path):
    program = programs.SessionProgram(tmp_path, "echo READY; exec sleep 1000")
    d = daemon_factory(path_prefix=str(program.dir)).start()
    proc = probes.Process(d.proc.pid)
    clients = []
    try:
        for _ in range(2):
            t, _ = logins.password_login(d.port)
            channels.read_until_bounded(channels.shell(t), b"READY")
            clients.append(t)
        # With a failed login and a connection still in key exchange next to them.
        extra = logins.transport(d.port)
        with pytest.raises(paramiko.AuthenticationException):
            extra.auth_password("alice", "wrong")
        raw = socket.create_connection(("127.0.0.1", d.port))
        raw.recv(64)
        ours = list(proc.fds().values())
        assert ours.count("/dev/ptmx") >= 2 and sum(v.startswith("socket:") for v in ours) >= 5, ours
        children = wait_until(lambda: len(proc.children()) == 2 and proc.children(), message="two programs")
        terminals = []
        for pid, _ in children:
            fds = probes.Process(pid).fds()
            assert sorted(fds) == [0, 1, 2], fds
            assert len(set(fds.values())) == 1 and fds[0].startswith("/dev/pts/"), fds
            terminals.append(fds[0])
        assert len(set(terminals)) == 2
        # What a program sees of itself from inside agrees.
        program.set("ls -l /proc/self/fd; echo LISTED; exec sleep 1000")
        t, _ = logins.password_login(d.port)
        listing = channels.read_until_bounded(channels.shell(t), b"LISTED").decode()
        clients.append(t)
        entries = [line.split()[-3:] for line in listing.splitlines() if " -> " in line]
        names = {name: target for name, _, target in entries}
        assert set(names) == {"0", "1", "2", "3"}, listing
        assert names["0"] == names["1"] == names["2"] and names["0"].startswith("/dev/pts/")
        assert names["3"].startswith("/proc/")  # the listing's own directory
        extra.close()
        raw.close()
    finally:
        for t in clients:
            t.close()


# --- names and texts that reach a shell ------------------------------------------------------------------

def hostile_texts(marker):
    return [
        f"x;touch {marker}",
        f"x'; touch {marker}; '",
        f"x\"; touch {marker}; \"",
        f"$(touch {marker})",
        f"`touch {marker}`",
        f"x|touch {marker}",
        f"x&&touch {marker}",
        f"x\ntouch {marker}",
        f"x\\'; touch {marker}; '\\",
        f"-x; touch {marker}",
    ]


RECORDER = """#!/bin/sh
printf '%s\\0' "$@" > '{record}'
echo RECORDED
exec sleep 1000
"""


def recorded_args(record):
    wait_until(record.exists, message="the program to record its arguments")
    wait_until(lambda: record.read_bytes().endswith(b"\0"), message="the whole record")
    return record.read_bytes().decode().split("\0")[:-1]


def tacacs_stack():
    """Any name logs in with the password "pw"; the PAM environment says the login came through TACACS+."""
    return "\n".join(["auth required pam_permit.so", f"auth required {TEST_PAM_MODULE} prompts=1 password=pw",
                      "account required pam_permit.so", "password required pam_permit.so",
                      f"session required {TEST_PAM_MODULE} env=TACPLUS_AUTH=1", ""])


def test_tacacs_user_names_cannot_run_commands(daemon_factory, tmp_path):
    marker = tmp_path / "pwned"
    record = tmp_path / "orxsh.args"
    orxsh = tmp_path / "orxsh"
    orxsh.write_text(RECORDER.format(record=record))
    orxsh.chmod(0o755)
    d = daemon_factory(pam_text=tacacs_stack(), args=["--orx"], binds={"/usr/sbin/orxsh": str(orxsh)}).start()
    for name in hostile_texts(marker):
        t, _ = logins.password_login(d.port, name, "pw")
        channels.read_until_bounded(channels.shell(t), b"RECORDED")
        t.close()
        assert recorded_args(record) == [f"--tac_user={name}"]
        record.unlink()
        assert not marker.exists(), name
    assert d.proc.poll() is None


def lua_string(text):
    return '"' + "".join(c if c.isalnum() or c in " ;'`$|&-_./()" else f"\\{ord(c)}" for c in text) + '"'


def test_console_escape_texts_cannot_run_commands(daemon_factory, tmp_path):
    marker = tmp_path / "pwned"
    record = tmp_path / "orxcu.args"
    orxcu = tmp_path / "orxcu"
    orxcu.write_text(RECORDER.format(record=record))
    orxcu.chmod(0o755)
    texts = hostile_texts(marker)
    ports = ",\n".join(
        f'    a{i} = {{ escape_char = {lua_string(text)}, escape_break = {lua_string(text)}, '
        f'escape_terminate = {lua_string(text)} }}' for i, text in enumerate(texts, 1))
    d = daemon_factory(binds={"/bin/orxcu": str(orxcu)}, config_text=f"{{\n  port = {{\n{ports}\n  }}\n}}\n").start()
    for i, text in enumerate(texts, 1):
        t, _ = logins.password_login(d.port, f"alice:{i}")
        channels.read_until_bounded(channels.shell(t), b"RECORDED")
        t.close()
        argv = recorded_args(record)
        record.unlink()
        assert argv[argv.index("-E"):] == ["-E", text, "--break", text, "--exit", text], argv
        assert not marker.exists(), text
    assert d.proc.poll() is None


# --- what a client can make the daemon hold before login ------------------------------------------------

def password_and_leave(port):
    """Connects, sends one password for bob without waiting for the answer, and closes."""
    t = logins.transport(port)
    try:
        r = raw_ssh.RawAuth(t)
        r.service_request()
        r.password("bob", "bob-pw")
    finally:
        t.close()


@pytest.mark.concurrency
def test_clients_that_leave_during_pam_leave_no_transactions_behind(daemon_factory):
    """Connect, one password, close, in a loop, against a PAM stack that makes the attempt wait: each
    transaction ends with its connection, so their number stays bounded, and a real login works
    meanwhile and after."""
    d = daemon_factory()
    d.pam_dir.joinpath("tamber-like-sshd").write_text(slow_stack(d.tmp / "passdb", 60))
    d.start()
    proc = probes.Process(d.proc.pid)
    stop = threading.Event()
    attempts = []
    most = [0]

    def loop():
        while not stop.is_set():
            try:
                password_and_leave(d.port)
                attempts.append(1)
            except (paramiko.SSHException, OSError, EOFError):
                pass

    def watch():
        while not stop.is_set():
            most[0] = max(most[0], len(proc.transactions()))
            time.sleep(0.02)

    threads = [threading.Thread(target=loop) for _ in range(4)] + [threading.Thread(target=watch)]
    for thread in threads:
        thread.start()
    try:
        # Long enough for more attempts than the bound (each would hold its process for a minute).
        wait_until(lambda: len(attempts) > 300, timeout=90, message="300 attempts")
        logins.login_works(d)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    print(f"{len(attempts)} attempts, at most {most[0]} transaction processes at once")
    assert most[0] <= 128
    wait_until(lambda: not proc.transactions(), message="the transactions to end")
    logins.login_works(d)
    assert d.proc.poll() is None


MSG_UNASSIGNED = 200


def flood_message(kind, channel=None):
    m = Message()
    if kind == "service-request":
        m.add_byte(cMSG_SERVICE_REQUEST)
        m.add_string("ssh-userauth")
    elif kind == "none":
        m.add_byte(cMSG_USERAUTH_REQUEST)
        m.add_string("bob")
        m.add_string("ssh-connection")
        m.add_string("none")
    elif kind == "keepalive":  # as OpenSSH's ServerAliveInterval sends it; the engine answers each
        m.add_byte(bytes([MSG_GLOBAL_REQUEST]))
        m.add_string("keepalive@openssh.com")
        m.add_boolean(True)
    elif kind == "channel-request":  # a request the session does not know, refused with a reply
        m.add_byte(bytes([MSG_CHANNEL_REQUEST]))
        m.add_int(channel.remote_chanid)
        m.add_string("x-flood@example.com")
        m.add_boolean(True)
    else:  # no such message: the engine answers each with SSH_MSG_UNIMPLEMENTED
        m.add_byte(bytes([MSG_UNASSIGNED]))
    return m.asbytes()


def flooding_client(port, kind):
    """A client for one row of the table below, which reads nothing from now on: (transport, the channel
    its requests name, if any)."""
    if kind not in ("keepalive", "channel-request"):
        t = raw_ssh.transport_that_stops_reading(port)
        if kind == "none":
            raw_ssh.RawAuth(t).service_request()
        return t, None
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    t = paramiko.Transport(sock)
    t.start_client(timeout=20)
    t.auth_password("bob", "bob-pw")
    channel = t.open_session() if kind == "channel-request" else None
    raw_ssh.stop_reading(t)
    return t, channel


# kind, whether the daemon ends the connection (its requests are counted) or only stops reading it, and
# whether the client has logged in first (its requests come after login)
FLOODS = [("service-request", True, False), ("none", True, False), ("unassigned-message", False, False),
          ("keepalive", False, True), ("channel-request", False, True)]


@pytest.mark.parametrize("kind, counted, logged_in", FLOODS, ids=[f[0] for f in FLOODS])
def test_clients_that_do_not_read_cannot_make_the_daemon_grow(daemon_factory, kind, counted, logged_in):
    """Two clients stop reading, after the key exchange or after login, and send requests without end:
    the daemon stops reading a connection whose replies wait, and ends one whose requests pass the cap;
    its memory stays near where it was, and it still serves others."""
    d = daemon_factory(log_filter="info").start()
    proc = probes.Process(d.proc.pid)
    logins.login_works(d)
    baseline = probes.quiet(proc)
    stop = threading.Event()
    clients = []
    for _ in range(2):
        t, channel = flooding_client(d.port, kind)
        clients.append((t, logins.peer_of(t), [0], channel))

    def flood(t, sent, channel):
        message = Message(flood_message(kind, channel))
        while not stop.is_set():
            try:
                t._send_message(message)
            except (EOFError, OSError, paramiko.SSHException):
                return
            sent[0] += 1

    threads = [threading.Thread(target=flood, args=(t, sent, channel)) for t, _, sent, channel in clients]
    for thread in threads:
        thread.start()
    # Until the daemon has ended both connections, or has stopped reading both for a second (or the
    # daemon had plenty of time to grow, had it kept reading).
    peak = baseline["rss_kib"]
    deadline = time.monotonic() + 15
    progress = (None, time.monotonic())
    while time.monotonic() < deadline and any(thread.is_alive() for thread in threads):
        peak = max(peak, proc.rss_kib())
        counts = [sent[0] for _, _, sent, _ in clients]
        if counts != progress[0]:
            progress = (counts, time.monotonic())
        elif time.monotonic() - progress[1] > 1:
            break
        time.sleep(0.05)
    peak = max(peak, proc.rss_kib())
    # Another client is served meanwhile.
    logins.login_works(d)
    stop.set()
    for t, _, _, _ in clients:
        t.close()
    for thread in threads:
        thread.join()
    print(f"{kind}: sent {[sent[0] for _, _, sent, _ in clients]}, RSS {baseline['rss_kib']} -> peak {peak} KiB")
    assert probes.memory_within(peak, baseline, 5 * 1024)
    for _, peer, _, _ in clients:
        assert wait_records(d, peer, f"Disconnected from {'user bob ' if logged_in else ''}{peer}")
    cut_off = [m for _, _, m in log_records(d) if m.startswith("Too many authentication requests from ")]
    assert sorted(cut_off) == sorted(f"Too many authentication requests from {peer}"
                                     for _, peer, _, _ in clients if counted)
    logins.login_works(d)


def test_a_shed_connection_leaves_no_transaction_behind(daemon_factory):
    """Every connection that may wait for login holds a slow PAM attempt: the next client sheds the oldest,
    whose transaction ends with it, so the number of transactions stays at the bound and the newcomer's
    login works."""
    d = daemon_factory()
    d.pam_dir.joinpath("tamber-like-sshd").write_text(slow_stack(d.tmp / "passdb", 60))
    d.start()
    proc = probes.Process(d.proc.pid)
    count = 128  # the bound on connections waiting for login
    baseline = probes.quiet(proc)
    held = []
    try:
        for _ in range(count):
            t = logins.transport(d.port)
            r = raw_ssh.RawAuth(t)
            r.service_request()
            r.password("bob", "bob-pw")
            held.append((t, logins.peer_of(t)))
        transactions = wait_until(lambda: len(p := proc.transactions()) == count and p, timeout=60,
                                  message=f"{count} transactions")
        print(f"{count} connections waiting for PAM: RSS {baseline['rss_kib']} -> {proc.rss_kib()} KiB, "
              f"{proc.threads()} threads, {proc.fd_count()} descriptors")
        logins.login_works(d)
        oldest = held[0][1]
        d.wait_log(f"Too many unauthenticated connections: closing the oldest, from {oldest}")
        assert len(proc.transactions()) <= count
        assert any(probes.gone(pid) for pid in transactions)
    finally:
        for t, _ in held:
            t.close()
    wait_until(lambda: not proc.transactions(), message="the transactions to end")


# --- client-chosen text in records -----------------------------------------------------------------------

# Escape and bell sequences that would retitle and clear the terminal of whoever reads the log.
EVIL_VERSION = "SSH-2.0-evil\x1b]0;owned\x07\x1b[2J"


def test_a_huge_hostile_name_is_escaped_and_cut_in_every_record(daemon_factory):
    """At every level, the engine's own records included: no record holds the name in full or any raw
    control, separator or bidirectional control; the client's identification string is shown escaped."""
    d = daemon_factory(log_filter="trace").start()
    name = "\u2028\u202e" + "a" * 200_000
    t = paramiko.Transport(("127.0.0.1", d.port))
    t.local_version = EVIL_VERSION
    t.start_client(timeout=20)
    peer = logins.peer_of(t)
    with pytest.raises(paramiko.AuthenticationException):
        t.auth_password(name, "wrong")
    t.close()

    shown = r"\u{2028}\u{202e}" + "a" * 254 + "...[199746 more bytes]"
    last = f"Disconnected from invalid user {shown} {peer}"
    records = wait_records(d, peer, last)
    assert [text for _, text in records] == [f"PAM error Authentication failure for user {shown} {peer}", last]
    log = d.log()
    assert f"ERROR orxd] PAM error Authentication failure for user {shown} {peer}" in log
    assert r"SSH-2.0-evil\u{1b}]0;owned\u{7}\u{1b}[2J" in log
    for text in [log] + [text for _, text in d.syslog.messages()]:
        assert not any(c in text for c in "\x1b\x07\u2028\u2029\u202e"), "a raw control in a record"
        assert "a" * 2000 not in text, "the name in full"
    logins.login_works(d)
