"""A shared console port against its least trusted user: read-only stays read-only whatever the port
service is doing, a user who asks and never reads costs the service a bounded amount of memory, a BREAK
on one port does not stall the others, the port's log keeps every audit line past its bound, one account
cannot take every slot, running out of descriptors does not spin the service, a reload that takes
a user off the access lists detaches that user, and a reload whose evaluation takes its time does not
stall the consoles. Real parts throughout: the real orxportd and orxcu,
socat pseudo-serial lines, the simulated router, orxcu on terminals of its own."""

import fcntl
import os
import pathlib
import re
import resource
import select
import signal
import socket
import statistics
import threading
import time

import pytest

from conftest import BUILD, NSRUN, wait_until
from support.identity import namespace_env
from support.orxcu import Client, Router, SerialPair, drain, read_until
from support.port_service import (ESCAPES, ORXPORTD, PORT, clients, dev_dir, line,  # noqa: F401 (fixtures)
                                  port_table, service_factory, until_marker, write_all)

NOT_ANSWERING = "orxcu: port a1 is served by the port service, which is not answering; try again shortly\n"
UART_BREAK = BUILD / "tests" / "helpers" / "uart_break.so"
MiB = 1 << 20
# A sanitizer build keeps freed memory in quarantine and needs descriptors of its own: the memory bound
# and the descriptor limit are checked on plain builds only.
SANITIZED = ORXPORTD.exists() and any(mark in ORXPORTD.read_bytes()
                                      for mark in (b"__asan_init", b"__tsan_init", b"__ubsan_handle_"))


def rss(pid):
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M).group(1)) * 1024


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def two_ports(extra=""):
    one = PORT.format(extra=extra).strip()
    return one.replace("} } }", "}, a2 = { baudrate = 115200, flow_control = \"none\", escape_char = \"^]\", "
                                "escape_break = \"b\", escape_terminate = \".\" } } }")


# --- read-only whatever the service does ---------------------------------------------------------------

# "frozen": stopped with SIGSTOP, the service's socket still completes connections from its backlog.
@pytest.mark.parametrize("state", ["serving", "stopped", "killed", "not yet reloaded", "frozen"])
def test_a_read_only_user_never_reaches_the_device_whatever_state_the_service_is_in(
        tmp_path, dev_dir, line, service_factory, state):
    read_only = port_table(', readonly_users = { "bob" }')
    if state == "not yet reloaded":
        service = service_factory(PORT.format(extra="").replace("a1 =", "a7 ="))
        service.config.write_text(read_only)  # a1 is added to the file; the service has not been told
    else:
        service = service_factory(read_only)
    if state == "stopped":
        service.stop()
    elif state == "killed":
        service.proc.kill()
        service.proc.wait()
        assert service.socket().exists()  # left behind: connecting to it is refused
    elif state == "frozen":
        service.proc.send_signal(signal.SIGSTOP)
    # orxd gives --service-only for a port with read-only lists
    bob = Client(tmp_path, ["port.a1", *ESCAPES, "--service-only"], dev_dir=dev_dir, wait_connected=False,
                 env={"ORXCU_SERVICE_DIR": str(service.run_dir), "USER": "bob", "LOGNAME": "bob",
                      "SSH_CONNECTION": "192.0.2.8 4134 192.0.2.1 22"})
    try:
        bob.write(b"show version\r\x1db")
        if state == "serving":
            read_until(bob.master, lambda d: b"no BREAK sent" in d, what="the refusal of the BREAK")
        else:
            assert bob.wait_exit() == 4
            assert bob.stderr() == NOT_ANSWERING
            if state != "frozen":  # the frozen service still holds the device, as it should
                # nor is the device held: the service takes it back as soon as it is running again
                fd = os.open(line.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                finally:
                    os.close(fd)
        assert drain(line.peer, quiet=0.5) == b""
    finally:
        bob.close()
        if state == "frozen":
            service.proc.send_signal(signal.SIGCONT)


# --- a user who asks and never reads --------------------------------------------------------------------

# A group database that asks a directory which does not answer: ldap after files, and no nslcd behind
# /run/nslcd in the service's mount namespace. A group that only the directory could know cannot be
# looked up; the lists it is in must fail closed, the account named by the log.
@pytest.mark.parametrize("lists, consequence", [
    ('["readonly-groups"] = { "orxd-t-directory" }', "kept read-only"),
    ('groups = { "orxd-t-directory" }', "not let in through a group"),
])
def test_a_group_lookup_that_fails_closes_the_ports_lists(tmp_path, line, service_factory, clients, lists,
                                                          consequence):
    nsswitch = tmp_path / "nsswitch.conf"
    nsswitch.write_text("passwd: files\ngroup: files ldap\nhosts: files\n")
    (tmp_path / "no-nslcd").mkdir()
    prefix = [str(NSRUN), f"/etc/nsswitch.conf={nsswitch}", f"/run/nslcd={tmp_path / 'no-nslcd'}", "--"]
    service = service_factory(port_table(", " + lists), prefix=prefix, env=namespace_env((tmp_path,)))
    if consequence == "kept read-only":
        reader = clients(service, user="bob")
        until_marker(reader)
        reader.write(b"reboot\r\x1db")
        read_until(reader.master, lambda d: b"no BREAK sent" in d, what="the read-only notices")
        assert drain(line.peer) == b""
    else:
        refused = clients(service, user="bob", wait_connected=False)
        assert refused.wait_exit() == 1
        assert "port a1 is not open to user bob" in refused.stderr()
    failure = ("port a1: group lookup for bob failed: cannot look up group orxd-t-directory: "
               f"No such file or directory (os error 2); {consequence}")
    assert service.stderr().count(failure) == 1


def frame(kind, payload=b""):
    return bytes([kind]) + len(payload).to_bytes(4, "big") + payload


def hello(user, peer):
    text = lambda t: len(t).to_bytes(4, "big") + t  # noqa: E731
    return frame(6, b"\x01\x00" + text(user) + text(peer))


# The history escape finds the history to replay; the who escape finds a long list: a hundred sessions
# with the longest names the service takes (a who answer of some 55 KiB).
@pytest.mark.parametrize("command, sessions, seconds", [(b"h", 0, 20), (b"w", 100, 10)])
def test_a_user_who_floods_an_escape_and_never_reads_leaves_the_service_memory_as_it_was(
        line, service_factory, clients, command, sessions, seconds):
    service = service_factory(args=["--account-slots", "256"])
    history = b"".join(b"%05d console output that a replay sends again ...........\r\n" % i for i in range(1100))
    write_all(line.peer, history)
    wait_until(lambda: service.log().endswith(history[-64:]), message="the history in the log")
    alice = clients(service)
    until_marker(alice)
    others = []
    for i in range(sessions):
        s = socket.socket(socket.AF_UNIX)
        s.connect(str(service.socket()))
        s.sendall(hello(b"u%03d" % i + b"x" * 252, b"host-%03d" % i + b"y" * 200 + b" %d 192.0.2.1 22" % (40000 + i)))
        others.append(s)
    wait_until(lambda: service.log().count(b" attached (read-write)") >= sessions + 1, message="the sessions")
    eve = clients(service, user="eve", peer="203.0.113.5 6000 192.0.2.1 22")
    until_marker(eve)
    drain(alice.master)
    # from here on nothing of eve's terminal is read
    time.sleep(0.5)
    baseline = peak = rss(service.proc.pid)
    flood = (b"\x1d" + command) * 8192
    typed = 0
    # The memory bound is checked on plain builds; what a sanitized one checks, the escapes' handling of
    # memory, a few seconds of flooding cover.
    seconds = min(seconds, 3) if SANITIZED else seconds
    started = time.monotonic()
    next_sample = started
    while time.monotonic() - started < seconds:
        try:
            typed += os.write(eve.master, flood)
        except BlockingIOError:
            select.select([], [eve.master], [], 0.05)
        if time.monotonic() >= next_sample:
            peak = max(peak, rss(service.proc.pid))
            next_sample += 0.25
    peak = max(peak, rss(service.proc.pid))
    print(f"\n^]{command.decode()} flood: {typed / MiB:.1f} MiB typed in {seconds} s; orxportd VmRSS "
          f"{baseline / MiB:.2f} MiB before, {peak / MiB:.2f} MiB at most")
    assert SANITIZED or peak - baseline < MiB
    # the others are served as before
    write_all(line.peer, b"still here\r\n")
    read_until(alice.master, lambda d: b"still here\r\n" in d, what="the console on alice's terminal")
    assert eve.proc.poll() is None
    for s in others:
        s.close()


# --- a BREAK on one port, the others flowing ------------------------------------------------------------

def echo_times(client, count):
    """Round trips of single keystrokes through the service to the router's echo, in seconds."""
    times = []
    for i in range(count):
        key = b"abcdefghijklmnopqrstuvwxyz"[i % 26:i % 26 + 1]
        started = time.monotonic()
        client.write(key)
        read_until(client.master, lambda d: key in d, what="the echo")
        times.append(time.monotonic() - started)
        time.sleep(0.01)
    return times


def test_a_break_loop_on_one_port_leaves_another_ports_echo_as_it_was(tmp_path, dev_dir, line, service_factory,
                                                                        clients):
    # A pty takes a BREAK at once, a UART in 250 ms: the helper gives the pty a UART's timing, so a
    # service that waited for the BREAK would stall here as it does on hardware.
    preload = [str(UART_BREAK)]
    if os.environ.get("ORXD_SANITIZER_PRELOAD"):
        preload.insert(0, os.environ["ORXD_SANITIZER_PRELOAD"])
    second = SerialPair(dev_dir, key="a2")
    router = Router(second)
    service = service_factory(two_ports(), env={"LD_PRELOAD": ":".join(preload)})
    alice = Client(tmp_path, ["port.a2", *ESCAPES], dev_dir=dev_dir,
                   env={"ORXCU_SERVICE_DIR": str(service.run_dir), "USER": "alice"})
    bob = clients(service, user="bob")
    until_marker(bob)
    breaking = threading.Event()
    stop = threading.Event()

    # While `breaking` is set, a BREAK asked for every 20 ms, bob's screen read away; the thread mostly
    # sleeps, so the measuring thread is not the one slowed down.
    def send_breaks():
        while not stop.is_set():
            if breaking.is_set():
                for act in (lambda: bob.write(b"\x1db"), lambda: os.read(bob.master, 65536)):
                    try:
                        act()
                    except (BlockingIOError, OSError):
                        pass
            time.sleep(0.02)

    breaker = threading.Thread(target=send_breaks, daemon=True)
    try:
        alice.write(b"\r")
        read_until(alice.master, lambda d: b"Router>" in d, what="the router's prompt")
        drain(alice.master)
        breaker.start()
        # Quiet and breaking in turns, so that whatever else loads the machine weighs on both alike.
        quiet, during = [], []
        for _ in range(8):
            quiet += echo_times(alice, 10)
            breaking.set()
            time.sleep(0.05)
            during += echo_times(alice, 10)
            breaking.clear()
            time.sleep(0.3)
    finally:
        stop.set()
        breaker.join(timeout=10)
        alice.close()
        router.close()
        second.close()
    breaks = service.log().count(b"BREAK sent")
    ratio = statistics.median(during) / statistics.median(quiet)
    print(f"\necho on port a2: median {statistics.median(quiet) * 1000:.2f} ms alone, "
          f"{statistics.median(during) * 1000:.2f} ms during {breaks} BREAKs on port a1 (x{ratio:.2f})")
    assert breaks >= 8
    assert ratio < 5


# --- the port's log keeps its audit lines ---------------------------------------------------------------

def events(log):
    return re.findall(rb"\[orxportd [^\]]+\] ([^\n]*)\n", log)


def test_every_audit_line_is_written_past_the_log_bound(line, service_factory, clients):
    bound = 4096
    service = service_factory(args=["--log-max-size", str(bound)])
    write_all(line.peer, b"x" * (3 * bound))
    wait_until(lambda: service.log_path().stat().st_size >= bound, message="the log file at its bound")
    alice = clients(service)
    until_marker(alice)
    bob = clients(service, user="bob", peer="198.51.100.9 50000 192.0.2.1 22")
    until_marker(bob)
    alice.write(b"\x1dm")
    read_until(alice.master, lambda d: b"you are now read-only" in d, what="the mode notice")
    alice.write(b"\x1dm\x1db")
    read_until(alice.master, lambda d: b"[port a1: BREAK sent]" in d, what="the BREAK's confirmation")
    # the second change within the second is the log's a second after the first
    wait_until(lambda: b"is now read-write" in service.log(), message="the second mode line")
    service.reload(port_table(", history_size = 1024"))
    write_all(line.peer, b"y" * bound)
    alice.write(b"\x1d.")
    assert alice.wait_exit() == 0
    service.reload(port_table(', adm_state = "down"'))
    assert bob.wait_exit() == 1
    wait_until(lambda: b"bob from" in service.log().rsplit(b"set down", 1)[-1], message="bob's detach line")
    log = service.log()
    # console output stopped at the bound, the service's lines went on
    assert log[:bound] == b"x" * bound
    assert re.sub(rb"\[orxportd [^\]]+\] [^\n]*\n", b"", log[bound:]).strip(b"\n") == b""
    assert [e.decode() for e in events(log[bound:])] == [
        "alice from 192.0.2.7 port 4133 attached (read-write); 1 attached",
        "bob from 198.51.100.9 port 50000 attached (read-write); 2 attached",
        "alice from 192.0.2.7 port 4133 is now read-only",
        "BREAK sent (asked by alice from 192.0.2.7 port 4133)",
        "alice from 192.0.2.7 port 4133 is now read-write",
        "configuration reloaded: history size now 1024 bytes",
        "alice from 192.0.2.7 port 4133 detached; 1 attached",
        "[port a1: set down in the configuration; detached]",
        "bob from 198.51.100.9 port 50000 detached; 0 attached",
    ]


def test_mode_toggles_take_a_log_line_a_second_and_names_carry_no_controls(line, service_factory, clients):
    service = service_factory()
    alice = clients(service)
    until_marker(alice)
    # an account name with a C1 control (CSI) in it, as a directory could hold it
    eve = clients(service, user="eve\u009b31m", peer="203.0.113.5 6000 192.0.2.1 22")
    until_marker(eve)
    read_until(alice.master, lambda d: b"[eve?31m from 203.0.113.5 port 6000 joined port a1; 2 attached]" in d,
               what="eve's arrival, her name made printable")
    toggles = 400
    started = time.monotonic()
    for _ in range(toggles // 40):
        eve.write(b"\x1dm" * 40)
        drain(eve.master, quiet=0.01)
    wait_until(lambda: re.search(rb"now read-write \((\d+) mode changes", service.log()) and
               sum(int(n) for n in re.findall(rb"\((\d+) mode changes", service.log())) +
               len(re.findall(rb"is now read-\w+\n", service.log())) >= toggles,
               message="every mode change counted in the log")
    elapsed = time.monotonic() - started
    lines = [e for e in events(service.log()) if b" is now " in e]
    assert all(e.startswith(b"eve\\u{9b}31m from 203.0.113.5 port 6000 is now ") for e in lines)
    assert len(lines) <= elapsed + 2
    assert b"\xc2\x9b" not in service.log()


# --- slots and descriptors ------------------------------------------------------------------------------

# The service's share, and a port's own share overriding it (in either direction).
@pytest.mark.parametrize("args, table, share", [
    (["--account-slots", "2"], "", 2),
    ([], ', ["account-slots"] = 3', 3),
    (["--account-slots", "5"], ", account_slots = 1", 1),
])
def test_one_account_takes_only_its_share_of_a_ports_slots(tmp_path, line, service_factory, clients, args, table,
                                                            share):
    service = service_factory(port_table(table), args=args)
    for _ in range(share):
        until_marker(clients(service, user="mallory"))
    extra = clients(service, user="mallory", wait_connected=False)
    assert extra.wait_exit() == 1
    assert f"port a1: mallory has {share} sessions attached already, the most one account may have" in extra.stderr()
    until_marker(clients(service, user="alice"))


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' own checks need free descriptors")
def test_out_of_descriptors_the_listener_rests_instead_of_spinning(tmp_path, line, service_factory, clients):
    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24))

    service = service_factory(preexec_fn=few_descriptors)
    assert "1 port(s) with every slot taken need 275 descriptors; the limit is 24" in service.stderr()
    held = []
    try:
        for _ in range(40):
            s = socket.socket(socket.AF_UNIX)
            s.connect(str(service.socket()))
            held.append(s)
        service.wait_log("cannot accept users: Too many open files")
        cpu = cpu_seconds(service.proc.pid)
        time.sleep(3)
        busy = (cpu_seconds(service.proc.pid) - cpu) / 3
        print(f"\norxportd out of descriptors: {busy:.1%} of a CPU")
        assert busy < 0.1
        assert service.stderr().count("cannot accept users") == 1
    finally:
        for s in held:
            s.close()
    service.wait_log("accepting users again")
    until_marker(clients(service))


# --- a reload and the access lists ----------------------------------------------------------------------

@pytest.mark.parametrize("before, after, user", [
    ('users = { "alice", "bob" }', 'users = { "alice" }', "bob"),
    ('users = { "alice" }, groups = { "root" }', 'users = { "alice" }, groups = { "daemon" }', "root"),
])
def test_a_reload_detaches_a_user_the_access_lists_no_longer_let_in(line, service_factory, clients, before, after,
                                                                    user):
    service = service_factory(port_table(", " + before))
    alice = clients(service)
    until_marker(alice)
    other = clients(service, user=user, peer="198.51.100.9 50000 192.0.2.1 22")
    until_marker(other)
    service.reload(port_table(", " + after))
    assert other.wait_exit() == 1
    assert "[port a1: you are no longer let in here (the port's configuration); detached]" in other.stderr()
    read_until(alice.master, lambda d: f"[{user} from 198.51.100.9 port 50000 left port a1; 1 attached]".encode() in d,
               what="the other user leaving")
    log = service.log()
    assert f"] {user} from 198.51.100.9 port 50000 no longer let in by the port's access lists\n".encode() in log
    assert f"] {user} from 198.51.100.9 port 50000 detached; 1 attached\n".encode() in log
    again = clients(service, user=user, wait_connected=False)
    assert again.wait_exit() == 1
    assert f"port a1 is not open to user {user}" in again.stderr()
    alice.write(b"x")
    assert read_until(line.peer, lambda d: d == b"x") == b"x"


def frames_until_closed(sock, timeout=10.0):
    sock.settimeout(timeout)  # a service that keeps the socket open fails the test here
    received = b""
    while chunk := sock.recv(65536):
        received += chunk
    frames = []
    while received:
        size = int.from_bytes(received[1:5], "big")
        frames.append((received[0], received[5:5 + size]))
        received = received[5 + size:]
    return frames


# Whoever opens the port's socket is nobody until its hello is taken: the console that prints while it
# waits, or before the lists refuse it, is not for it. (A client slow to say hello was once sent the
# console live, and a refused one could read it before its goodbye.)
@pytest.mark.parametrize("says", [b"nothing", b"a refused hello", b"no hello"])
def test_the_console_reaches_no_one_before_the_port_lets_them_in(line, service_factory, says):
    service = service_factory(port_table(', users = { "alice" }'))
    sock = socket.socket(socket.AF_UNIX)
    sock.connect(str(service.socket()))
    write_all(line.peer, b"secret on the console\r\n")
    wait_until(lambda: service.log().endswith(b"secret on the console\r\n"), message="the console in the log")
    time.sleep(0.3)  # the service flushes consoles on a short timer; give it a few rounds
    if says == b"nothing":
        sock.setblocking(False)
        with pytest.raises(BlockingIOError):
            sock.recv(65536)
        frames = []
    else:
        sock.sendall(hello(b"mallory", b"203.0.113.5 6000 192.0.2.1 22") if says == b"a refused hello"
                     else frame(1, b"show running-config\r"))
        frames = frames_until_closed(sock)
        assert [kind for kind, _ in frames] == [8]  # the goodbye alone
    sock.close()
    assert all(b"secret" not in payload for _, payload in frames)
    assert drain(line.peer) == b""


# --- a slow reload, the consoles flowing ----------------------------------------------------------------

def test_the_consoles_flow_while_a_reload_is_evaluated(tmp_path, dev_dir, line, service_factory, clients):
    # The new configuration waits on a fifo that the test opens only after the echo came back: the
    # evaluation is under way for the whole exchange, however loaded the machine is.
    gate = tmp_path / "gate"
    os.mkfifo(gate)
    second = SerialPair(dev_dir, key="a2")
    router = Router(second)
    service = service_factory(two_ports(), env={"ORXD_TEST_CONFIG_DEADLINE_SECONDS": "120"})
    alice = Client(tmp_path, ["port.a2", *ESCAPES], dev_dir=dev_dir,
                   env={"ORXCU_SERVICE_DIR": str(service.run_dir), "USER": "alice"})
    try:
        alice.write(b"\r")
        read_until(alice.master, lambda d: b"Router>" in d, what="the router's prompt")
        # Every port's table is an evaluation of its own: only the first waits.
        passed = tmp_path / "passed"
        service.config.write_text(f'if not io.open("{passed}") then\n'
                                  f'  io.open("{gate}"):read("*l")\n'
                                  f'  io.open("{passed}", "w"):close()\n'
                                  f'end\n' + two_ports(", history_size = 1024"))
        served = service.stderr().count("serving ")
        service.proc.send_signal(signal.SIGHUP)
        service.wait_log("reloading ")
        echoes = echo_times(alice, 5)
        assert len(echoes) == 5
        assert service.stderr().count("serving ") == served, "the reload was over before the echo came"
        with open(gate, "w") as opened:
            opened.write("go\n")
        service.wait_log("serving 2 port(s)", served + 1)
        assert "error" not in service.stderr()
    finally:
        alice.close()
        router.close()
        second.close()
