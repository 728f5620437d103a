"""Authentication against the real daemon through real PAM stacks (pam_wrapper), with paramiko, asyncssh
and the OpenSSH client; the audit records are read from the syslog socket bound over /dev/log."""

import asyncio
import logging
import re
import socket
import subprocess
import threading
import warnings

import paramiko
import pytest

from conftest import PAM_MATRIX, TEST_PAM_MODULE, wait_until
from support import logins, programs
from support.clients import openssh
from support.records import log_records, wait_records

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # asyncssh imports ciphers that cryptography has deprecated
    import asyncssh

PASSWORDS = {"alice": "secret", "admin": "admin-pw", "bob": "bob-pw"}
CHALLENGE = ("", "", [("Password: ", False)])


def interactive(*answers):
    """A paramiko keyboard-interactive handler that gives the answers in turn and records each challenge."""
    queue = list(answers)

    def handler(title, instructions, prompts):
        handler.challenges.append((title, instructions, list(prompts)))
        return [queue.pop(0)]
    handler.challenges = []
    return handler


def accepted(method, user, peer):
    return (38, f"Accepted {method}/pam for user {user} {peer}")


def pam_error(user, peer, reason="Authentication failure"):
    return (35, f"PAM error {reason} for user {user} {peer}")


def disconnected_user(user, peer):
    return (38, f"Disconnected from user {user} {peer}")


def disconnected_invalid(user, peer):
    return (38, f"Disconnected from invalid user {user} {peer}")


def password_module_stack(*auth, session=()):
    """A PAM stack that checks the password with the test module instead of pam_matrix, so that the
    PAM environment holds only what the session lines put there."""
    lines = ["auth required pam_permit.so", *[f"auth required {TEST_PAM_MODULE} {a}" for a in auth],
             "account required pam_permit.so", "password required pam_permit.so",
             "session required pam_permit.so", *[f"session required {TEST_PAM_MODULE} {s}" for s in session]]
    return "\n".join(lines) + "\n"


# --- password and keyboard-interactive, records and their order -------------------------------------

@pytest.mark.parametrize("method", ["password", "keyboard-interactive"])
def test_failure_then_success_records_in_order(daemon, method):
    t = logins.transport(daemon.port)
    peer = logins.peer_of(t)
    with pytest.raises(paramiko.AuthenticationException):
        logins.authenticate(t, method, "admin:5", "wrong")
    assert t.is_active()
    assert logins.authenticate(t, method, "admin:5", "admin-pw") == []
    t.close()
    records = wait_records(daemon, peer, "Disconnected from user admin:5 " + peer)
    assert records == [pam_error("admin:5", peer), accepted(method, "admin:5", peer),
                       disconnected_user("admin:5", peer)]

    log = [r for r in log_records(daemon) if r[1] == "orxd" and r[2].endswith(" " + peer)]
    assert log == [("INFO", "orxd", f"Connected from {peer}"),
                   ("ERROR", "orxd", f"PAM error Authentication failure for user admin:5 {peer}"),
                   ("INFO", "orxd", f"Accepted {method}/pam for user admin:5 {peer}"),
                   ("INFO", "orxd", f"Disconnected from user admin:5 {peer}")]
    # "Connected from" belongs to the operational log only.
    assert not any(text.startswith("Connected from") for _, text in daemon.syslog.messages())


def test_keyboard_interactive_challenge(daemon):
    t = logins.transport(daemon.port)
    handler = interactive("wrong", "admin-pw")
    with pytest.raises(paramiko.AuthenticationException):
        t.auth_interactive("admin", handler)
    assert t.auth_interactive("admin", handler) == []
    t.close()
    assert handler.challenges == [CHALLENGE, CHALLENGE]


def test_keyboard_interactive_empty_answer_is_an_empty_password(daemon):
    t = logins.transport(daemon.port)
    peer = logins.peer_of(t)
    handler = interactive("")
    with pytest.raises(paramiko.AuthenticationException):
        t.auth_interactive("admin", handler)
    t.close()
    assert handler.challenges == [CHALLENGE]
    assert wait_records(daemon, peer, f"Disconnected from invalid user admin {peer}") == [
        pam_error("admin", peer), disconnected_invalid("admin", peer)]


@pytest.mark.parametrize("method", ["password", "keyboard-interactive"])
def test_empty_password_reaches_pam(daemon_factory, method):
    # This stack accepts exactly the empty password.
    d = daemon_factory(pam_text=password_module_stack("prompts=1")).start()
    t = logins.transport(d.port)
    peer = logins.peer_of(t)
    with pytest.raises(paramiko.AuthenticationException):
        logins.authenticate(t, method, "admin", "x")
    assert logins.authenticate(t, method, "admin", "") == []
    t.close()
    assert wait_records(d, peer, f"Disconnected from user admin {peer}") == [
        pam_error("admin", peer), accepted(method, "admin", peer), disconnected_user("admin", peer)]


class KbdintClient(asyncssh.SSHClient):
    """Answers each keyboard-interactive challenge with the next list of answers, raw bytes allowed."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.challenges = []

    def kbdint_auth_requested(self):
        return ""

    def kbdint_challenge_received(self, name, instructions, lang, prompts):
        self.challenges.append((name, instructions, list(prompts)))
        return self.answers.pop(0) if self.answers else None


async def kbdint_login(port, user, answers):
    conn, client = await asyncssh.create_connection(
        lambda: KbdintClient(answers), "127.0.0.1", port, username=user, known_hosts=None,
        preferred_auth="keyboard-interactive")
    peer = "{}:{}".format(*conn.get_extra_info("sockname")[:2])
    conn.close()
    await conn.wait_closed()
    return peer, client.challenges


@pytest.mark.parametrize("first", [[], [b"\xff\xfe"], [b"admin-pw\xc3"]], ids=["no-answer", "not-utf8", "cut-utf8"])
def test_keyboard_interactive_repeats_the_challenge_without_pam(daemon, first):
    peer, challenges = asyncio.run(kbdint_login(daemon.port, "admin", [first, ["admin-pw"]]))
    assert challenges == [("", "", [("Password: ", False)])] * 2
    # No PAM attempt for the unusable answer: no "PAM error" record.
    assert wait_records(daemon, peer, f"Disconnected from user admin {peer}") == [
        accepted("keyboard-interactive", "admin", peer), disconnected_user("admin", peer)]


def test_keyboard_interactive_uses_the_first_answer_only(daemon):
    peer, challenges = asyncio.run(kbdint_login(daemon.port, "admin", [["admin-pw", "ignored"]]))
    assert len(challenges) == 1
    assert wait_records(daemon, peer, f"Disconnected from user admin {peer}")[0] == \
        accepted("keyboard-interactive", "admin", peer)


# --- the OpenSSH client ---------------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["password", "keyboard-interactive"])
@pytest.mark.parametrize("password, ok", [("admin-pw", True), ("wrong", False)], ids=["right", "wrong"])
def test_openssh_client(daemon_factory, tmp_path, method, password, ok):
    bin_dir, su_args = programs.fake_su_dir(tmp_path)
    d = daemon_factory(path_prefix=str(bin_dir)).start()
    # No command: the session runs the login shell through su, here the fake one.
    result = openssh(d.port, "admin", password, method, tmp_path)
    assert len(result.prompts) == 1
    if method == "keyboard-interactive":
        assert result.prompts[0].endswith("Password: ")
    if ok:
        assert b"fake-su says hello" in result.stdout, result.stderr
        first = wait_until(lambda: [t for _, t in d.syslog.messages() if t.startswith("Accepted ")])[0]
        peer = first.rsplit(" ", 1)[1]
        assert wait_records(d, peer, f"Disconnected from user admin {peer}") == [
            accepted(method, "admin", peer), disconnected_user("admin", peer)]
    else:
        assert result.returncode == 255
        assert b"Permission denied" in result.stderr
        assert not su_args.exists()
        first = wait_until(lambda: [t for _, t in d.syslog.messages() if t.startswith("PAM error ")])[0]
        peer = first.rsplit(" ", 1)[1]
        assert wait_records(d, peer, f"Disconnected from invalid user admin {peer}") == [
            pam_error("admin", peer), disconnected_invalid("admin", peer)]


# --- connection records ---------------------------------------------------------------------------------

def close_after_tcp(port):

    s = socket.create_connection(("127.0.0.1", port))
    peer = "{}:{}".format(*s.getsockname()[:2])
    s.close()
    return peer, None


def close_after(step):
    def run(port):
        t = logins.transport(port)
        peer = logins.peer_of(t)
        try:
            step(t)
        finally:
            t.close()
        return peer, t
    return run


def close_in_key_exchange(port):
    s = socket.create_connection(("127.0.0.1", port))
    peer = "{}:{}".format(*s.getsockname()[:2])
    s.recv(256)
    s.sendall(b"SSH-2.0-garbage\r\n" + b"\x00\x00\x00\x0c\x0a" + b"\xff" * 11)
    s.close()
    return peer, None


def fail_once(t):
    with pytest.raises(paramiko.AuthenticationException):
        t.auth_password("admin:5", "wrong")


def none_only(t):
    with pytest.raises(paramiko.BadAuthenticationType):
        t.auth_none("admin:5")


@pytest.mark.parametrize("connect, record", [
    (close_after_tcp, "Disconnected from {peer}"),
    (close_in_key_exchange, "Disconnected from {peer}"),
    (close_after(lambda t: None), "Disconnected from {peer}"),
    (close_after(none_only), "Disconnected from {peer}"),
    (close_after(fail_once), "Disconnected from invalid user admin:5 {peer}"),
    (close_after(lambda t: t.auth_password("admin:5", "admin-pw")), "Disconnected from user admin:5 {peer}"),
], ids=["before-key-exchange", "bad-key-exchange", "after-key-exchange", "only-none", "last-attempt-failed", "logged-in"])
def test_disconnect_record_forms(shared_daemon, connect, record):
    daemon = shared_daemon
    peer, _ = connect(daemon.port)
    expected = record.format(peer=peer)
    records = wait_records(daemon, peer, expected)
    assert records[-1] == (38, expected)
    assert [t for _, t in records].count(expected) == 1
    assert ("INFO", "orxd", expected) in log_records(daemon)
    log = daemon.log()
    assert log.index(f"Connected from {peer}") < log.index(expected)


def test_records_reach_syslog_with_the_log_off(daemon_factory):
    d = daemon_factory(log_filter=None, args=["--debug-level", "off"])
    # A default service keeps pam_wrapper from complaining on standard error about its absence.
    (d.pam_dir / "other").write_text("auth required pam_deny.so\naccount required pam_deny.so\n")
    d.start()
    t = logins.transport(d.port)
    peer = logins.peer_of(t)
    with pytest.raises(paramiko.AuthenticationException):
        t.auth_password("admin", "wrong")
    t.auth_password("admin", "admin-pw")
    t.close()
    assert wait_records(d, peer, f"Disconnected from user admin {peer}") == [
        pam_error("admin", peer), accepted("password", "admin", peer), disconnected_user("admin", peer)]
    assert d.log() == ""


def test_user_name_that_does_not_split_authenticates_the_empty_account(daemon_factory):
    # "ad" with "pw" would succeed: ad:min must not be taken for account ad.
    d = daemon_factory(users={"ad": "pw", "alice": "secret"}).start()
    t = logins.transport(d.port)
    peer = logins.peer_of(t)
    with pytest.raises(paramiko.AuthenticationException):
        t.auth_password("ad:min", "pw")
    assert t.auth_password("ad", "pw") == []
    t.close()
    records = wait_records(d, peer, f"Disconnected from user ad {peer}")
    assert records[0][0] == 35
    assert records[0][1].startswith("PAM error ") and records[0][1].endswith(f" for user ad:min {peer}")
    assert records[1:] == [accepted("password", "ad", peer), disconnected_user("ad", peer)]


# --- the PAM environment ----------------------------------------------------------------------------------

@pytest.mark.parametrize("entries, lines", [
    ([], []),
    ([b"TACPLUS_AUTH=1"], ["Environment:", "admin AV: TACPLUS_AUTH=1"]),
    ([b"TACPLUS_AUTH=1", b"BYTES=a\xffb"], ["Environment:", "admin AV: TACPLUS_AUTH=1", "admin AV: BYTES=a\ufffdb"]),
    ([b"SHOWN=\x1b[2J\xe2\x80\xa8\xe2\x80\xaex"], ["Environment:", r"admin AV: SHOWN=\u{1b}[2J\u{2028}\u{202e}x"]),
], ids=["none", "one", "two-with-invalid-utf8", "controls-escaped"])
def test_environment_debug_lines(daemon_factory, entries, lines):
    d = daemon_factory()
    stack = password_module_stack("prompts=1 password=admin-pw", session=["env=" + e.decode("latin-1") for e in entries])
    (d.pam_dir / "tamber-like-sshd").write_bytes(stack.encode("latin-1"))
    d.start()
    t = logins.transport(d.port)
    peer = logins.peer_of(t)
    assert t.auth_password("admin:5", "admin-pw") == []
    t.close()
    wait_records(d, peer, f"Disconnected from user admin:5 {peer}")
    records = [r for r in log_records(d) if r[1] == "orxd"]
    at = records.index(("INFO", "orxd", f"Accepted password/pam for user admin:5 {peer}"))
    after = records[at + 1:at + 1 + len(lines) + 1]
    assert [m for level, _, m in after if level == "DEBUG"] == lines
    assert all(level == "DEBUG" for level, _, _ in after[:len(lines)])


# --- a slow PAM stack delays only its own connection ---------------------------------------------------------

@pytest.mark.concurrency
def test_slow_login_does_not_hold_up_another_connection(daemon_factory, tmp_path):
    slow_started = tmp_path / "slow.record"
    users = tmp_path / "users"
    users.write_text("".join(f"{u}:{p}:tamber-like-sshd\n" for u, p in PASSWORDS.items()))
    # alice jumps over the sleeping module; everybody else sleeps in it.
    stack = "\n".join([
        "auth required pam_permit.so",
        f"auth [success=1 default=ignore] {TEST_PAM_MODULE} user=alice",
        f"auth required {TEST_PAM_MODULE} sleep=3 record={slow_started}",
        f"auth required {PAM_MATRIX} passdb={users}",
        f"account required {PAM_MATRIX} passdb={users}",
        "session required pam_permit.so", ""])
    d = daemon_factory(pam_text=stack).start()

    slow = logins.transport(d.port)
    slow_peer = logins.peer_of(slow)
    outcome = {}
    worker = threading.Thread(target=lambda: outcome.setdefault("slow", slow.auth_password("bob", "bob-pw")))
    worker.start()
    try:
        wait_until(lambda: slow_started.exists() and "authenticate" in slow_started.read_text(),
                   message="the slow PAM module to start")
        fast = logins.transport(d.port)
        fast_peer = logins.peer_of(fast)
        with pytest.raises(paramiko.BadAuthenticationType):
            fast.auth_none("alice")
        assert fast.get_banner() == logins.BANNER.encode()
        assert fast.auth_password("alice", "secret") == []
        fast.close()
    finally:
        worker.join(timeout=60)
    assert outcome.get("slow") == []
    slow.close()
    wait_records(d, slow_peer, f"Disconnected from user bob {slow_peer}")
    texts = [t for _, t in d.syslog.messages()]
    assert texts.index(accepted("password", "alice", fast_peer)[1]) < \
        texts.index(accepted("password", "bob", slow_peer)[1])


@pytest.mark.concurrency
def test_client_leaving_during_pam_gets_the_plain_disconnect_record(daemon_factory, tmp_path):
    started = tmp_path / "slow.record"
    d = daemon_factory(pam_text=password_module_stack(f"sleep=3 record={started}", "prompts=1")).start()
    t = logins.transport(d.port)
    peer = logins.peer_of(t)
    t.auth_timeout = 60
    worker = threading.Thread(target=lambda: pytest.raises(Exception, t.auth_password, "admin", ""))
    worker.start()
    wait_until(lambda: started.exists() and "authenticate" in started.read_text(), message="PAM to start")
    t.close()
    worker.join(timeout=60)
    # The attempt never completed for the connection: no authentication record, the plain disconnect form.
    assert wait_records(d, peer, f"Disconnected from {peer}") == [(38, f"Disconnected from {peer}")]
    good_login_after = logins.transport(d.port)
    try:
        assert good_login_after.auth_password("admin", "") == []
    finally:
        good_login_after.close()
    assert len([t for _, t in d.syslog.messages() if t.endswith(" " + peer)]) == 1


# --- attempts and methods ---------------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["password", "keyboard-interactive"])
def test_connection_closed_after_ten_failed_attempts(daemon, method):
    t = logins.transport(daemon.port)
    peer = logins.peer_of(t)
    attempts = 0
    while t.is_active() and attempts < 20:
        attempts += 1
        try:
            logins.authenticate(t, method, "admin", f"wrong{attempts}")
        except (paramiko.AuthenticationException, paramiko.SSHException, EOFError, ConnectionResetError):
            # A reset: the daemon closed the connection with the eleventh request still unread.
            pass
    t.close()
    # The close can reach the client just after it sent an eleventh request, which then goes unanswered.
    assert attempts in (10, 11)
    assert not t.is_active()
    records = wait_records(daemon, peer, f"Disconnected from invalid user admin {peer}")
    assert records == [pam_error("admin", peer)] * 10 + [disconnected_invalid("admin", peer)]


def client_key(tmp_path):
    path = tmp_path / "client_key"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", str(path)], check=True)
    return path


def test_none_never_succeeds_and_an_unknown_key_fails(daemon, tmp_path):
    # admin has no entry in the password database, so no key of it is accepted.
    t = logins.transport(daemon.port)
    peer = logins.peer_of(t)
    with pytest.raises(paramiko.BadAuthenticationType) as refused:
        t.auth_none("admin")
    assert refused.value.allowed_types == logins.ALL_METHODS
    with pytest.raises(paramiko.AuthenticationException):
        t.auth_publickey("admin", paramiko.Ed25519Key.from_private_key_file(str(client_key(tmp_path))))
    assert t.is_active() and not t.is_authenticated()
    with pytest.raises(paramiko.BadAuthenticationType) as refused:
        t.auth_none("admin")
    assert refused.value.allowed_types == logins.ALL_METHODS
    t.close()
    records = wait_records(daemon, peer, f"Disconnected from invalid user admin {peer}")
    assert records == [(38, f"Disconnected from invalid user admin {peer}")]
    failed, = [m for m in daemon.syslog.messages() if m[1].startswith(f"Failed publickey for user admin {peer} ")]
    assert failed[0] == 35 and re.fullmatch(r"Failed publickey for user admin \S+ ssh-ed25519 SHA256:\S+", failed[1])


def test_openssh_publickey_is_refused(daemon, tmp_path):
    # OpenSSH first asks whether the key would do (no signature), then gives up.
    result = subprocess.run(
        ["ssh", "-F", "/dev/null", "-p", str(daemon.port), "-i", str(client_key(tmp_path)), "-o", "BatchMode=yes",
         "-o", "PreferredAuthentications=publickey", "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "admin@127.0.0.1", "true"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert result.returncode == 255
    assert "Permission denied (publickey,keyboard-interactive,password)" in result.stderr
    assert not any(t.startswith(("Accepted ", "PAM error ")) for _, t in daemon.syslog.messages())


async def hostbased_login(port, key):
    conn = await asyncssh.connect("127.0.0.1", port, username="admin", known_hosts=None,
                                  preferred_auth="hostbased", client_host_keys=[key], client_host="localhost",
                                  client_username="admin", client_keys=None)
    conn.close()


def test_hostbased_never_succeeds(daemon_factory):
    d = daemon_factory(log_filter="debug,libssh=trace").start()
    key = asyncssh.generate_private_key("ssh-ed25519")
    # The method is not listed, so the client does not even try it.
    with pytest.raises(asyncssh.PermissionDenied):
        asyncio.run(hostbased_login(d.port, key))
    assert not any(t.startswith(("Accepted ", "PAM error ")) for _, t in d.syslog.messages())


# --- PAM cannot start -----------------------------------------------------------------------------------

def test_pam_start_failure_closes_the_connection_without_an_answer(daemon_factory, caplog):
    d = daemon_factory()
    (d.pam_dir / "tamber-like-sshd").unlink()
    assert list(d.pam_dir.iterdir()) == []
    d.start()
    caplog.set_level(logging.INFO, logger="paramiko.transport")
    t = logins.transport(d.port)
    peer = logins.peer_of(t)
    with pytest.raises(paramiko.AuthenticationException):
        t.auth_password("admin", "admin-pw")
    wait_until(lambda: not t.is_active(), message="the connection to close")
    t.close()
    # paramiko reports the closed connection as a failed authentication; a real failure answer is logged.
    assert "Authentication (password) failed." not in caplog.text
    assert wait_records(d, peer, f"Disconnected from {peer}") == [(38, f"Disconnected from {peer}")]
    assert any(level == "ERROR" and m.startswith("Failed to initialize PAM context")
               for level, _, m in log_records(d))


# --- bad input ------------------------------------------------------------------------------------------

# One real client per behaviour; how each kind of name is shown is a pure function of the name, whose
# table (more names of each kind) is the unit test EscapeControls.HostileUserNamesAsTheRecordsShowThem.
BAD_INPUT = [
    ("", "admin-pw", ""),
    ("admin", "", "admin"),
    # Client-chosen text is cut after 256 characters in every record.
    ("a" * 65536, "admin-pw", "a" * 256 + "...[65280 more bytes]"),
    ("admin", "p" * 65536, "admin"),
    # Control characters in a name are shown escaped in every record, a console login's name too.
    ("ad\nmin:5", "admin-pw", r"ad\nmin:5"),
    ("admin", "admin-pw\n", "admin"),
    ("\x1b[31madmin\x1b[0m", "admin-pw", r"\u{1b}[31madmin\u{1b}[0m"),
    # So are the controls that show text in another order.
    ("\u202eadmin\u202a\u202c\u2066\u2069", "admin-pw", r"\u{202e}admin\u{202a}\u{202c}\u{2066}\u{2069}"),
    ("admin", "\x1b[2J\x1b[H", "admin"),
    (b"ad\xffmin", "admin-pw", "ad\ufffdmin"),
    ("admin", b"admin-pw\xff", "admin"),
]


def bad_input_id(case):
    user, password, _ = case
    short = lambda v: (repr(v[:12]) + f"..{len(v)}") if len(v) > 16 else repr(v)
    return f"user={short(user)},password={short(password)}"


@pytest.mark.parametrize("method", ["password", "keyboard-interactive"])
@pytest.mark.parametrize("user, password, shown", BAD_INPUT, ids=[bad_input_id(c) for c in BAD_INPUT])
def test_bad_input_is_refused_and_recorded(shared_daemon, method, user, password, shown):
    if method == "keyboard-interactive" and isinstance(password, bytes):
        pytest.skip("an answer that is not UTF-8 gets the challenge again (tested above)")
    daemon = shared_daemon
    t = logins.transport(daemon.port)
    peer = logins.peer_of(t)
    with pytest.raises(paramiko.AuthenticationException):
        logins.authenticate(t, method, user, password)
    t.close()
    assert wait_records(daemon, peer, f"Disconnected from invalid user {shown} {peer}") == [
        pam_error(shown, peer), disconnected_invalid(shown, peer)]
    assert ("ERROR", "orxd", f"PAM error Authentication failure for user {shown} {peer}") in log_records(daemon)
    logins.login_works(daemon)
