"""Fault injection against the real daemon: a broken syslog service, PAM failing at every step,
descriptor exhaustion, a thousand connections dropped at random points, clients that stop reading or
never stop writing, and session programs that die, hide or leave children behind. After each fault the
daemon must still serve, say in its log what happened, and hold no more descriptors, threads, memory or
children than before."""

import collections
import concurrent.futures
import logging
import os
import random
import re
import resource
import signal
import struct
import socket
import threading
import time

import paramiko
import pytest

from conftest import PAM_MATRIX, TEST_PAM_MODULE, pam_service_text, slow_stack, wait_until
from support import channels, logins, probes, programs, raw_ssh
from support.records import log_records, wait_records


def stderr_lines(d, text):
    return [line for line in d.log().splitlines() if text in line]


# --- syslog ----------------------------------------------------------------------------------------------

def unix_listener(path, kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_UNIX, kind)
    s.bind(str(path))
    if kind == socket.SOCK_STREAM:
        s.listen(16)
    return s


def refusing_socket(path):
    """A socket file nobody listens on: connecting to it is refused."""
    unix_listener(path).close()
    return path


def test_no_syslog_socket(daemon_factory):
    d = daemon_factory(syslog=False).start()
    logins.login_works(d)
    logins.login_works(d)
    d.wait_log("Disconnected from user alice")
    wait_until(lambda: len(stderr_lines(d, "Impossible to connect to syslog: ")) >= 5, message="lost records")
    lost = stderr_lines(d, "Impossible to connect to syslog: ")
    # Two connections with an acceptance and a disconnect each, and the probe that waited for the port.
    assert len(lost) == 5, d.log()
    # No /dev/log and no /var/run/syslog; /var/run/log may be missing too, or be something else that
    # refuses connections (a directory on some hosts).
    assert all(line.endswith("unix socket paths not found") or "/var/run/log" in line for line in lost), lost
    assert d.log().count("Accepted password/pam for user alice") == 2


def test_syslog_socket_that_refuses_connections(daemon_factory, tmp_path):
    d = daemon_factory(syslog=False, binds={"/dev/log": str(refusing_socket(tmp_path / "dead.sock"))}).start()
    logins.login_works(d)
    d.wait_log("Disconnected from user alice")
    lost = stderr_lines(d, "Impossible to connect to syslog: ")
    assert lost and all("Connection refused" in line for line in lost), d.log()
    logins.login_works(d)


@pytest.mark.parametrize("stream", [False, True], ids=["datagram", "stream"])
def test_syslog_transports(daemon_factory, stream):
    d = daemon_factory(syslog_stream=stream).start()
    t = logins.transport(d.port)
    peer = logins.peer_of(t)
    with pytest.raises(paramiko.AuthenticationException):
        t.auth_password("alice", "wrong")
    assert t.auth_password("alice", "secret") == []
    t.close()
    records = wait_records(d, peer, f"Disconnected from user alice {peer}")
    assert [text for _, text in records] == [f"PAM error Authentication failure for user alice {peer}",
                                             f"Accepted password/pam for user alice {peer}",
                                             f"Disconnected from user alice {peer}"]
    raw = [r for r in d.syslog.records() if r.rstrip(b"\0").endswith(peer.encode())]
    # One datagram, or one stream connection, per record; a stream record ends with exactly one NUL.
    assert len(raw) == 3
    for record in raw:
        assert record.count(b"\0") == (1 if stream else 0) and record.endswith(b"\0" if stream else peer.encode())
    assert not stderr_lines(d, "Impossible to connect to syslog") and not stderr_lines(d, "could not write syslog")


class BadStreamPeer:
    """A stream syslog service that takes each connection and then closes it at once, or never reads it."""

    def __init__(self, path, behaviour):
        self.sock = unix_listener(path)
        self.sock.settimeout(0.2)
        self.behaviour = behaviour
        self.held = []
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            if self.behaviour == "close":
                conn.recv(16)
                conn.close()
            else:
                self.held.append(conn)

    def close(self):
        self.stop = True
        self.thread.join(timeout=5)
        for conn in self.held:
            conn.close()
        self.sock.close()


@pytest.mark.parametrize("behaviour", ["close", "never-read"])
def test_stream_syslog_peer_that_fails_a_record(daemon_factory, tmp_path, behaviour):
    peer_sock = tmp_path / "bad.sock"
    service = BadStreamPeer(peer_sock, behaviour)
    try:
        d = daemon_factory(syslog=False, binds={"/dev/log": str(peer_sock)}).start()
        # A client's huge name no longer makes a record larger than a socket buffer (names are cut), so a
        # write that fails half-way is the unit tests' business; here the daemon must keep serving whatever
        # the service does with what it is sent.
        t = logins.transport(d.port)
        with pytest.raises(paramiko.AuthenticationException):
            t.auth_password("x" * 240_000, "wrong")
        t.close()
        d.wait_log("Disconnected from invalid user")
        assert all(line.startswith("could not write syslog message") for line in
                   stderr_lines(d, "could not write syslog message"))
        logins.login_works(d)
        d.wait_log("Disconnected from user alice")
        assert d.proc.poll() is None
    finally:
        service.close()


# --- PAM failing at each step ----------------------------------------------------------------------------

GETENVLIST_NULL = TEST_PAM_MODULE.parent / "pam_getenvlist_null.so"


def failing_stack(record, step=None, code=None):
    """Any user with the password "secret" passes, unless the test module fails `step` with `code`."""
    fail = f" fail={step} code={code}" if step else ""
    module = f"{TEST_PAM_MODULE} record={record}{fail}"
    return "\n".join(["auth required pam_permit.so", f"auth required {module} prompts=1 password=secret",
                      f"account required {module}", "password required pam_permit.so",
                      f"session required {module}", ""])


def preload_before_pam(d, library):
    preload = d.env["ORXD_NSRUN_LD_PRELOAD"].split(":")
    preload.insert(len(preload) - 1, str(library))  # after a sanitizer runtime, before pam_wrapper
    d.env["ORXD_NSRUN_LD_PRELOAD"] = ":".join(preload)


def attempt(d):
    """One password login as alice; returns ("accepted" | "rejected" | "closed", peer)."""
    t = logins.transport(d.port)
    peer = logins.peer_of(t)
    t.auth_timeout = 60
    try:
        t.auth_password("alice", "secret")
        outcome = "accepted"
    except paramiko.AuthenticationException:
        # paramiko reports a connection closed during authentication as a failed authentication too.
        outcome = "rejected" if t.is_active() else "closed"
    finally:
        t.close()
    return outcome, peer


PAM_STEPS = [
    # step, code, PAM's text for the code
    ("authenticate", 9, "Authentication service cannot retrieve authentication info"),
    ("account", 13, "User account has expired"),
    ("setcred_establish", 17, "Failure setting user credentials"),
    ("open_session", 14, "Cannot make/remove an entry for the specified session"),
    ("setcred_reinit", 16, "User credentials expired"),
]


@pytest.mark.parametrize("step, code, text", PAM_STEPS, ids=[s[0] for s in PAM_STEPS])
def test_pam_step_failure_rejects_and_leaves_nothing_behind(daemon_factory, tmp_path, step, code, text):
    record = tmp_path / "pam.record"
    d = daemon_factory(pam_text=failing_stack(record, step, code)).start()
    proc = probes.Process(d.proc.pid)
    outcome, peer = attempt(d)  # the first one also sets up what the process keeps for good
    assert outcome == "rejected"
    assert wait_records(d, peer, f"Disconnected from invalid user alice {peer}") == [
        (35, f"PAM error {text} for user alice {peer}"), (38, f"Disconnected from invalid user alice {peer}")]
    baseline = probes.quiet(proc)
    for _ in range(5):
        outcome, peer = attempt(d)
        assert outcome == "rejected"
        wait_records(d, peer, f"Disconnected from invalid user alice {peer}")
    probes.settle(proc, baseline, rss_slack_kib=4096)
    calls = record.read_text().splitlines()
    # Every transaction ended its handle once, and closed every session it opened.
    assert len([c for c in calls if c.startswith("end ")]) == 6
    opened = calls.count("open_session 0x0") - (6 if step == "open_session" else 0)
    assert calls.count("close_session 0x0") == opened
    if step in ("open_session", "setcred_reinit"):
        assert calls.count("setcred 0x4") == 6  # the credentials were deleted again
    assert d.proc.poll() is None


@pytest.mark.parametrize("fault", ["start", "environment"])
def test_pam_that_cannot_start_or_give_its_environment_closes_the_connection(daemon_factory, tmp_path, fault):
    record = tmp_path / "pam.record"
    d = daemon_factory(pam_text=failing_stack(record))
    if fault == "start":
        (d.pam_dir / "tamber-like-sshd").unlink()
    else:
        preload_before_pam(d, GETENVLIST_NULL)
    d.start()
    proc = probes.Process(d.proc.pid)
    outcome, peer = attempt(d)
    assert outcome == "closed"
    assert wait_records(d, peer, f"Disconnected from {peer}") == [(38, f"Disconnected from {peer}")]
    baseline = probes.quiet(proc)
    for _ in range(5):
        outcome, peer = attempt(d)
        assert outcome == "closed"
        wait_records(d, peer, f"Disconnected from {peer}")
    probes.settle(proc, baseline, rss_slack_kib=4096)
    failures = [m for level, _, m in log_records(d) if level == "ERROR"]
    assert len(failures) == 6 and all(m.startswith("Failed to initialize PAM context") for m in failures), failures
    if fault == "environment":
        calls = record.read_text().splitlines()
        assert len([c for c in calls if c.startswith("end ")]) == 6
        assert calls.count("open_session 0x0") == calls.count("close_session 0x0") == 6
    assert not [t for _, t in d.syslog.messages() if t.startswith(("Accepted", "PAM error"))]


# --- PAM modules that change or end the process they run in ------------------------------------------------

def process_state(pid):
    """What a PAM module can change of the process it runs in, as /proc shows it."""
    status = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status").read().splitlines())
    return {"limits": open(f"/proc/{pid}/limits").read(), "umask": status["Umask"].strip(),
            "ignored": status["SigIgn"].strip(), "caught": status["SigCgt"].strip()}


def test_module_changes_to_their_process_do_not_reach_the_daemon(daemon_factory, tmp_path):
    # pam_limits needs accounts that exist: daemon gets 40 descriptors, bin whatever it has.
    record = tmp_path / "pam.record"
    limits = tmp_path / "limits.conf"
    limits.write_text("daemon - nofile 40\n")
    d = daemon_factory(users={"daemon": "daemon-pw", "bin": "bin-pw"})
    passdb = d.tmp / "passdb"
    d.pam_dir.joinpath("tamber-like-sshd").write_text(pam_service_text(passdb, extra_session=[
        f"required pam_limits.so conf={limits}", f"required {TEST_PAM_MODULE} record={record} disturb state"]))
    d.start()
    proc = probes.Process(d.proc.pid)
    daemon_before, broker_before = process_state(proc.pid), process_state(proc.broker())

    logins.login_works(d, "daemon", "daemon-pw")
    # The modules did change the process they ran in.
    assert "state nofile=40 umask=0" in record.read_text().splitlines()
    assert process_state(proc.pid) == daemon_before
    assert process_state(proc.broker()) == broker_before
    for _ in range(3):
        logins.login_works(d, "bin", "bin-pw")
    assert process_state(proc.pid) == daemon_before
    assert d.proc.poll() is None


def crashing_stack(passdb, how):
    """alice passes; every other login meets a module that ends its process in authenticate."""
    return "\n".join([
        "auth required pam_permit.so",
        f"auth [success=1 default=ignore] {TEST_PAM_MODULE} user=alice",
        f"auth required {TEST_PAM_MODULE} crash={how}",
        f"auth required {PAM_MATRIX} passdb={passdb}",
        f"account required {PAM_MATRIX} passdb={passdb}",
        "session required pam_permit.so", ""])


@pytest.mark.parametrize("how", ["abort", "kill"])
def test_transaction_that_dies_fails_only_its_own_attempt(daemon_factory, how):
    d = daemon_factory()
    d.pam_dir.joinpath("tamber-like-sshd").write_text(crashing_stack(d.tmp / "passdb", how))
    d.start()
    t = logins.transport(d.port)
    peer = logins.peer_of(t)
    with pytest.raises(paramiko.AuthenticationException):
        t.auth_password("bob", "bob-pw")
    assert t.is_active()
    assert t.auth_password("alice", "secret") == []  # the next attempt, on the same connection
    t.close()
    failure = f"PAM error Critical error - immediate abort for user bob {peer}"
    assert wait_records(d, peer, f"Disconnected from user alice {peer}") == [
        (35, failure), (38, f"Accepted password/pam for user alice {peer}"),
        (38, f"Disconnected from user alice {peer}")]
    assert [m for level, target, m in log_records(d)
            if target == "orxd" and level in ("ERROR", "WARN")] == [failure]
    logins.login_works(d)
    assert d.proc.poll() is None


def test_concurrent_transactions_share_the_test_pam_set_up_once(daemon_factory):
    """pam_wrapper forgets in a forked child that it was set up; had every transaction set it up anew,
    concurrent ones would race for its directories under /tmp and now and then a login would fail."""
    d = daemon_factory(env={"PAM_WRAPPER_DEBUGLEVEL": "3"}).start()
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        outcomes = list(pool.map(lambda _: attempt(d)[0], range(64)))
    assert outcomes == ["accepted"] * 64
    # The daemon sets it up as it starts (again when it restarts itself in place), and the broker once
    # before its first transaction: two processes, whatever the number of transactions.
    set_up_by = {re.search(r"\((\d+)\)", line).group(1) for line in stderr_lines(d, "Initialize pam_wrapper")}
    assert len(set_up_by) == 2


def password_in_flight(d, user="bob", password="bob-pw"):
    """A connection whose password attempt is with PAM: (transport, raw handler, peer)."""
    t = logins.transport(d.port)
    r = raw_ssh.RawAuth(t)
    r.accept_service()
    r.password(user, password)
    return t, r, logins.peer_of(t)


# The module the transaction waits in keeps root's effective uid, or drops it (as pam_env and others do,
# which clears the transaction's parent-death signal).
@pytest.mark.parametrize("seteuid", [None, 65534], ids=["root", "dropped-privileges"])
def test_a_killed_pam_broker_is_replaced(daemon_factory, seteuid):
    d = daemon_factory()
    d.pam_dir.joinpath("tamber-like-sshd").write_text(slow_stack(d.tmp / "passdb", 60, seteuid))
    d.start()
    proc = probes.Process(d.proc.pid)
    t, r, peer = password_in_flight(d)
    [transaction] = wait_until(proc.transactions, message="the transaction to start")
    old = proc.broker()
    os.kill(old, signal.SIGKILL)
    # No waiting for the new broker: an attempt made meanwhile waits for it.
    logins.login_works(d)
    new = proc.broker()
    assert new not in (None, old)
    # The attempt in flight fails as one whose transaction died, and its connection goes on.
    assert r.reply()[0] == raw_ssh.MSG_USERAUTH_FAILURE
    assert probes.gone(transaction)
    assert wait_records(d, peer, f"PAM error Critical error - immediate abort for user bob {peer}")
    assert t.is_active()
    t.close()
    # Two threads write these, in either order.
    errors = [m for level, _, m in log_records(d) if level == "ERROR"]
    assert sorted(errors) == [f"PAM error Critical error - immediate abort for user bob {peer}",
                              "The PAM broker has ended (killed by SIGKILL); starting a new one"]
    logins.login_works(d)
    assert d.proc.poll() is None


def test_pam_processes_do_not_outlive_the_daemon(daemon_factory):
    d = daemon_factory()
    d.pam_dir.joinpath("tamber-like-sshd").write_text(slow_stack(d.tmp / "passdb", 60))
    d.start()
    proc = probes.Process(d.proc.pid)
    held = [password_in_flight(d) for _ in range(3)]
    transactions = wait_until(lambda: len(t := proc.transactions()) == 3 and t, message="three transactions")
    broker = proc.broker()
    d.proc.kill()
    d.proc.wait()
    wait_until(lambda: all(probes.gone(pid) for pid in [broker, *transactions]), message="the PAM processes to end")
    for t, _, _ in held:
        t.close()


@pytest.mark.skipif(not probes.PidsCgroup.available(), reason="needs a writable pids cgroup hierarchy")
def test_the_daemon_exits_when_no_new_pam_broker_can_start(daemon_factory):
    d = daemon_factory().start()
    proc = probes.Process(d.proc.pid)
    logins.login_works(d)
    # The login's connection thread may still be ending: a limit taken while it counts would leave room
    # for one more process once it has gone.
    probes.quiet(proc)
    broker = proc.broker()
    group = probes.PidsCgroup(f"orxd-test-{os.getpid()}-{d.port}")
    try:
        group.add(d.proc.pid)
        group.limit(group.current())  # not one process or thread more
        os.kill(broker, signal.SIGKILL)
        assert d.proc.wait(timeout=30) == 101
    finally:
        group.remove()
    assert "Error: cannot start the PAM broker: Resource temporarily unavailable (os error 11)" in d.log()
    assert [m for level, _, m in log_records(d) if level == "ERROR"] == [
        "The PAM broker has ended (killed by SIGKILL); starting a new one",
        "cannot start the PAM broker: Resource temporarily unavailable (os error 11)"]


# --- descriptor exhaustion -------------------------------------------------------------------------------

def with_descriptor_limit(d, limit):
    """Runs the daemon under prlimit inside its namespace, so its own process has the low limit."""
    command = d.command
    d.command = lambda: (lambda c: c[:c.index("--") + 1] + ["prlimit", f"--nofile={limit}:{limit}"]
                         + c[c.index("--") + 1:])(command())
    return d


@pytest.mark.skipif(probes.SANITIZED, reason="the sanitizers' own checks need free descriptors (UBSan's vptr check "
                                          "opens a pipe) and report errors that are not there without them")
def test_descriptor_exhaustion_is_survived(daemon_factory, tmp_path):
    program = programs.SessionProgram(tmp_path)
    d = with_descriptor_limit(daemon_factory(path_prefix=str(program.dir)), 64).start()
    proc = probes.Process(d.proc.pid)
    assert descriptor_limit(proc.pid) == 64
    logins.login_works(d)
    baseline = probes.quiet(proc)
    # A client that logged in before the descriptors ran out, and asks for its session after.
    t, _ = logins.password_login(d.port)
    held = []
    try:
        # Each connection holds descriptors of the daemon until accept itself fails.
        for _ in range(200):
            s = socket.create_connection(("127.0.0.1", d.port), timeout=3)
            held.append(s)
            try:
                s.recv(64)  # the identification line, or the end of a connection that could not be set up
            except socket.timeout:
                break  # left in the listen queue: the daemon no longer accepts
        else:
            pytest.fail("the daemon accepted 200 connections under a limit of 64 descriptors")
        d.wait_log("Failed to accept a connection: Too many open files; retrying")
        # No terminal can be opened for it: its channel is closed, with no output and no exit status, once
        # the client has asked for its shell; and its connection goes on.
        refused = channels.shell(t)
        assert refused.recv(65536) == b""
        assert refused.recv_exit_status() == -1  # paramiko's value when none came
        assert t.is_active()
        assert any(level == "INFO" and target == "orxd::pty" and "Too many open files" in m
                   for level, target, m in log_records(d))
        assert d.proc.poll() is None
    finally:
        for s in held:
            s.close()
    # The connection left in the queue is taken once descriptors are free again; then logins work,
    # and so does the session that failed before.
    logins.login_works(d)
    channels.read_until_bounded(channels.shell(t), b"READY")
    t.close()
    probes.settle(proc, baseline)
    assert d.proc.poll() is None
    warnings = stderr_lines(d, "Failed to accept a connection")
    assert all(line.endswith("Failed to accept a connection: Too many open files; retrying") for line in warnings)
    print(f"descriptor exhaustion: {len(held)} connections held, {len(warnings)} accept retries, "
          f"baseline {baseline}")


def descriptor_limit(pid):
    for line in open(f"/proc/{pid}/limits"):
        if line.startswith("Max open files"):
            return int(line.split()[3])
    return None


# --- connections that never log in ----------------------------------------------------------------------

MAX_UNAUTHENTICATED = 128


def raise_own_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted if hard == resource.RLIM_INFINITY else min(wanted, hard), hard))


def silent_connection(port):
    """A TCP connection that reads the identification line (so the daemon has admitted it) and says nothing."""
    s, peer = raw_connection(port)
    assert s.recv(256).startswith(b"SSH-2.0-")
    return s, peer


def closed_by_daemon(s):
    """True once the daemon has closed the connection; any bytes it sent before are skipped."""
    s.setblocking(False)
    try:
        while True:
            if not s.recv(65536):
                return True
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True


def stuck_at_password_prompt(port):
    """An SSH client that completed the key exchange, asked for keyboard-interactive and never answers."""
    t = logins.transport(port)
    r = raw_ssh.RawAuth(t)
    r.accept_service()
    r.keyboard_interactive("alice")
    assert r.reply()[0] == raw_ssh.MSG_USERAUTH_INFO_REQUEST
    return t


def disconnect_reasons(caplog):
    return [r.getMessage() for r in caplog.records if r.getMessage().startswith("Disconnect (code ")]


class PeakSampler:
    """Samples the daemon's threads and descriptors in the background; keeps the highest of each."""

    def __init__(self, proc):
        self.proc = proc
        self.peak = {"threads": 0, "fds": 0}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                self.peak["threads"] = max(self.peak["threads"], self.proc.threads())
                self.peak["fds"] = max(self.peak["fds"], self.proc.fd_count())
            except (FileNotFoundError, ProcessLookupError):
                return
            time.sleep(0.02)

    def finish(self):
        self.stop.set()
        self.thread.join(timeout=5)
        return self.peak


def test_idle_connections_cannot_keep_a_login_out(daemon_factory):
    raise_own_descriptor_limit(2048)
    d = with_descriptor_limit(daemon_factory(), 1024).start()
    proc = probes.Process(d.proc.pid)
    assert descriptor_limit(proc.pid) == 1024
    sampler = PeakSampler(proc)
    held, peers = [], []
    try:
        for _ in range(600):
            s, peer = raw_connection(d.port)
            held.append(s)
            peers.append(peer)
        # Behind 600 connections in the listen queue, a real login still gets in.
        logins.login_works(d)
        peak = sampler.finish()
        assert peak["threads"] <= 300 and peak["fds"] <= 700, peak
        # Only the newest are still open; the oldest were closed to make room, each with its record.
        open_ones = [s for s in held if not closed_by_daemon(s)]
        assert len(open_ones) <= MAX_UNAUTHENTICATED
        assert not closed_by_daemon(held[-1])
    finally:
        sampler.finish()
        for s in held:
            s.close()
    wait_until(lambda: set(peers) <= {text.rsplit(" ", 1)[1] for text in fs_disconnects(d)}, timeout=60,
               message="a disconnect record for every idle connection")
    assert d.proc.poll() is None
    print(f"600 idle connections: peak {peak}, {len(open_ones)} left open when the login came through")


@pytest.mark.concurrency
def test_the_oldest_unauthenticated_connection_is_shed_first(daemon_factory, caplog):
    caplog.set_level(logging.INFO, logger="paramiko.transport")
    d = daemon_factory().start()
    logged_in, _ = logins.password_login(d.port)
    oldest = stuck_at_password_prompt(d.port)
    oldest_peer = logins.peer_of(oldest)
    silent = [silent_connection(d.port) for _ in range(MAX_UNAUTHENTICATED - 1)]
    try:
        # One more: the client stuck at its password prompt goes, with a reason; the next oldest stays.
        silent.append(silent_connection(d.port))
        wait_until(lambda: not oldest.is_active(), message="the oldest connection to be closed")
        assert disconnect_reasons(caplog) == ["Disconnect (code 11): too many unauthenticated connections"]
        assert not closed_by_daemon(silent[0][0])
        # Another: the silent connection that came next is closed, without an SSH message (it never got
        # that far); the one after it stays, and so does the logged-in client.
        silent.append(silent_connection(d.port))
        wait_until(lambda: closed_by_daemon(silent[0][0]), message="the next oldest to be closed")
        assert not closed_by_daemon(silent[1][0])
        assert logged_in.is_active()
    finally:
        for s, _ in silent:
            s.close()
        oldest.close()
        logged_in.close()
    for peer in (oldest_peer, silent[0][1]):
        wait_records(d, peer, f"Disconnected from {peer}")
        d.wait_log(f"Too many unauthenticated connections: closing the oldest, from {peer}")


def test_login_grace_time_closes_clients_that_never_log_in(daemon_factory, caplog):
    caplog.set_level(logging.INFO, logger="paramiko.transport")
    d = daemon_factory(env={"ORXD_TEST_LOGIN_GRACE_SECONDS": "2"}).start()
    logged_in, _ = logins.password_login(d.port)
    silent, silent_peer = silent_connection(d.port)
    prompted = stuck_at_password_prompt(d.port)
    prompted_peer = logins.peer_of(prompted)
    try:
        # Packets keep the connection from being idle, but not from the grace time.
        def closed_while_sending():
            prompted.send_ignore()
            return not prompted.is_active()
        wait_until(closed_while_sending, interval=0.2, message="the prompted client to be closed")
        assert disconnect_reasons(caplog) == ["Disconnect (code 11): login grace time exceeded"]
        wait_until(lambda: closed_by_daemon(silent), message="the silent connection to be closed")
        # A connection that logged in has only the inactivity timeout.
        assert logged_in.is_active()
        logged_in.open_session(timeout=20).close()
    finally:
        silent.close()
        prompted.close()
        logged_in.close()
    for peer in (silent_peer, prompted_peer):
        wait_records(d, peer, f"Disconnected from {peer}")
        d.wait_log(f"Timeout before authentication for {peer}")


# --- a thousand connections dropped at random points -----------------------------------------------------

def drop(sock, abort):
    """Closes a client socket, with a reset instead of an orderly end when `abort`."""
    if abort:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def raw_connection(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    return s, "{}:{}".format(*s.getsockname()[:2])


def drop_at_once(port, rng):
    s, peer = raw_connection(port)
    drop(s, rng.random() < 0.5)
    return peer


def drop_after_identification(port, rng):
    s, peer = raw_connection(port)
    s.recv(256)
    s.sendall(b"SSH-2.0-dropper\r\n")
    if rng.random() < 0.5:
        s.sendall(b"\x00\x00\x01\x00\x0a\x14" + rng.randbytes(rng.randrange(1, 200)))  # a cut KEXINIT
    drop(s, rng.random() < 0.5)
    return peer


def paramiko_client(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    peer = "{}:{}".format(*sock.getsockname()[:2])
    t = paramiko.Transport(sock)
    t.start_client(timeout=30)
    return t, sock, peer


def drop_after_key_exchange(port, rng):
    t, sock, peer = paramiko_client(port)
    drop(sock, rng.random() < 0.5)
    t.close()
    return peer


def drop_after_failed_login(port, rng):
    t, sock, peer = paramiko_client(port)
    try:
        t.auth_password("alice", "wrong")
    except paramiko.AuthenticationException:
        pass
    drop(sock, rng.random() < 0.5)
    t.close()
    return peer


def drop_during_pam(port, rng):
    # bob's PAM stack sleeps a second before it checks anything.
    t, sock, peer = paramiko_client(port)
    t.auth_timeout = 30
    worker = threading.Thread(target=lambda: pytest.raises(Exception, t.auth_password, "bob", "bob-pw"), daemon=True)
    worker.start()
    time.sleep(rng.uniform(0.05, 0.8))
    drop(sock, rng.random() < 0.5)
    t.close()
    worker.join(timeout=30)
    return peer


def drop_after_login(port, rng):
    t, sock, peer = paramiko_client(port)
    t.auth_password("alice", "secret")
    drop(sock, rng.random() < 0.5)
    t.close()
    return peer


def drop_during_output(port, rng):
    t, sock, peer = paramiko_client(port)
    t.auth_password("alice", "secret")
    channel = channels.shell(t)
    channels.read_until_bounded(channel, b"flood\r\nflood\r\n")
    for _ in range(rng.randrange(0, 20)):
        channel.recv(32768)
    drop(sock, rng.random() < 0.5)
    t.close()
    return peer


DROPS = [drop_at_once, drop_after_identification, drop_after_key_exchange, drop_after_failed_login,
         drop_during_pam, drop_after_login, drop_during_output]


def dropping_stack(passdb):
    return "\n".join([
        "auth required pam_permit.so",
        f"auth [success=1 default=ignore] {TEST_PAM_MODULE} user=alice",
        f"auth required {TEST_PAM_MODULE} sleep=1",
        f"auth required {PAM_MATRIX} passdb={passdb}",
        f"account required {PAM_MATRIX} passdb={passdb}",
        "session required pam_permit.so", ""])


def test_a_thousand_connections_dropped_at_random_points(daemon_factory, tmp_path):
    rng = random.Random(7)
    program = programs.SessionProgram(tmp_path, "exec yes flood")
    d = daemon_factory(path_prefix=str(program.dir))
    d.pam_dir.joinpath("tamber-like-sshd").write_text(dropping_stack(d.tmp / "passdb"))
    d.start()
    proc = probes.Process(d.proc.pid)

    # The connection that waited for the port to open is the first one; client ports get reused later
    # (a reset leaves no TIME_WAIT), so connections are counted per peer.
    d.wait_log("] Connected from ")
    peers = [stderr_lines(d, "] Connected from ")[0].rsplit(" ", 1)[1]]
    for kind in DROPS:  # once each before the baseline: what the process keeps for good is set up by then
        peers.append(kind(d.port, rng))
    wait_until(lambda: len(fs_disconnects(d)) >= len(peers), message="the warm-up disconnect records")
    baseline = probes.quiet(proc)

    plan = [(rng.choice(DROPS), random.Random(rng.random())) for _ in range(1000)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=20) as pool:
        peers += list(pool.map(lambda p: p[0](d.port, p[1]), plan))
    assert d.proc.poll() is None

    wait_until(lambda: len(fs_disconnects(d)) >= len(peers), timeout=120, message="every disconnect record")
    after = probes.settle(proc, baseline, timeout=120)
    wait_until(lambda: not proc.children(), timeout=60, message="the session programs to end")

    expected = collections.Counter(peers)
    assert collections.Counter(text.rsplit(" ", 1)[1] for text in fs_disconnects(d)) == expected
    assert collections.Counter(line.rsplit(" ", 1)[1] for line in stderr_lines(d, "] Connected from ")) == expected
    assert not stderr_lines(d, "could not write syslog message")
    logins.login_works(d)
    print(f"dropped connections: {len(plan)} (+{len(DROPS)} warm-up, +1 probe); kinds "
          f"{dict(collections.Counter(k.__name__ for k, _ in plan))}; disconnect records {len(fs_disconnects(d))}; "
          f"baseline {baseline}; after {after}")


def fs_disconnects(d):
    return [text for _, text in d.syslog.messages() if text.startswith("Disconnected from ")]


# --- clients that stop reading, or never stop writing ----------------------------------------------------

def rss_peak(proc, seconds):
    peak = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        peak = max(peak, proc.rss_kib())
        time.sleep(0.1)
    return peak


def test_client_that_stops_reading_endless_output_holds_memory_bounded(daemon_factory, tmp_path):
    program = programs.SessionProgram(tmp_path, "exec yes endless")
    d = daemon_factory(path_prefix=str(program.dir)).start()
    proc = probes.Process(d.proc.pid)
    baseline = probes.quiet(proc)
    t, _ = logins.password_login(d.port)
    channel = channels.shell(t)
    channels.read_until_bounded(channel, b"endless\r\nendless\r\n")
    # From here on nothing is read: the client's window closes and the program blocks on its terminal.
    peak = rss_peak(proc, 4)
    assert probes.memory_within(peak, baseline, 20 * 1024), (baseline, peak)
    assert not channel.closed and t.is_active()
    # Reading again resumes the flow.
    channels.read_until_bounded(channel, b"endless\r\n" * 100)
    t.close()
    probes.settle(proc, baseline)
    wait_until(lambda: not proc.children(), message="the program to end with its terminal")
    print(f"slow reader: baseline {baseline}, peak RSS {peak} KiB")


def test_client_pasting_into_a_program_that_never_reads_holds_memory_bounded(daemon_factory, tmp_path):
    program = programs.SessionProgram(tmp_path, "echo READY; exec sleep 1000")
    d = daemon_factory(path_prefix=str(program.dir)).start()
    proc = probes.Process(d.proc.pid)
    baseline = probes.quiet(proc)
    t, _ = logins.password_login(d.port)
    channel = channels.shell(t)
    channels.read_until_bounded(channel, b"READY")
    channel.settimeout(0.5)
    stop = threading.Event()
    sent = [0]

    def paste():
        line = b"pasted text that nobody reads " * 3 + b"\r"
        while not stop.is_set():
            try:
                sent[0] += channel.send(line * 300)
            except socket.timeout:
                continue  # the window is closed: the daemon takes no more
            except (OSError, EOFError):
                return
    paster = threading.Thread(target=paste, daemon=True)
    paster.start()
    try:
        wait_until(lambda: sent[0] > 1 << 20, message="a first megabyte to be taken")
        peak = rss_peak(proc, 4)
    finally:
        stop.set()
        paster.join(timeout=10)
    assert probes.memory_within(peak, baseline, 20 * 1024), (baseline, peak)
    assert t.is_active()
    t.close()
    probes.settle(proc, baseline)
    wait_until(lambda: not proc.children(), message="the program to end with its terminal")
    print(f"paste: {sent[0]} bytes taken; baseline {baseline}, peak RSS {peak} KiB")


# --- session programs that die, hide or leave children behind --------------------------------------------

PROGRAM_ENDINGS = {
    # The program kills itself: the bridge sees the exit and reports the signal (paramiko, which ignores
    # "exit-signal", shows no status).
    "killed": ("echo READY; kill -KILL $$", -1),
    # The program closes its terminal and carries on (ignoring the hang-up): the bridge sees the terminal's
    # input/output error, waits a little for the program's exit, and closes without a status; the program is
    # reaped when it finally exits.
    "closes-terminal": ("trap '' HUP; echo READY; exec 0<&- 1>&- 2>&-; sleep 6; touch {done}", -1),
    # A child keeps the terminal open after the program exits: the program's exit, once what it left in the
    # terminal has gone out, ends the session.
    "leaves-child": ("sleep 5 & echo READY; touch {done}; exit 0", 0),
    # A child left behind that ignores the hang-up and floods the terminal: once what the program left there
    # has gone out, the rest is the child's, and the session still ends; the child stops when its terminal goes.
    "leaves-chatty-child": ("(trap '' HUP; while echo flood; do :; done) & echo READY; touch {done}; exit 0", 0),
}


@pytest.mark.parametrize("ending", PROGRAM_ENDINGS)
def test_session_program_endings_close_the_channel_and_leave_no_zombie(daemon_factory, tmp_path, ending):
    done = tmp_path / "done"
    text, status = PROGRAM_ENDINGS[ending]
    program = programs.SessionProgram(tmp_path, text.format(done=done))
    d = daemon_factory(path_prefix=str(program.dir)).start()
    proc = probes.Process(d.proc.pid)
    baseline = probes.quiet(proc)
    t, _ = logins.password_login(d.port)
    channel = channels.shell(t)
    channels.read_until_bounded(channel, b"READY")
    wait_until(lambda: channel.closed, message="the channel close")
    if ending == "closes-terminal":
        assert not done.exists()  # closed while the program still ran
    assert channel.exit_status == status
    assert t.is_active()
    if ending != "killed":
        wait_until(done.exists, message="the program to finish")
    # Once the program is gone the daemon has reaped it: no zombie, and no child at all.
    wait_until(lambda: not proc.children(), message="the program to be reaped")
    # Nothing of the ended session is still watched: the connection waits without spinning.
    assert proc.cpu_while_idle() < 0.25
    # The connection goes on: another session on it works.
    program.set("echo AGAIN; exec sleep 1000")
    channels.read_until_bounded(channels.shell(t), b"AGAIN")
    t.close()
    probes.settle(proc, baseline)
    wait_until(lambda: not proc.children(), message="the second program to end")
