"""orxportd, the port service: a console port shared by several orxcu clients and recorded while nobody
is attached. Real parts throughout: socat pseudo-serial lines with the test or the simulated router on
the far end, orxcu on real terminals, real SSH sessions through orxd for the shared session."""

import os
import re
import select
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import PAM_MATRIX, ROOT, TEST_PAM_MODULE, wait_until
from support.channels import login, read_until as channel_read_until
from support.records import USER_PROCESS, login_records, settled
from support.orxcu import ORXCU, Client, SerialPair, drain, read_exactly, read_until
from support.port_service import (ESCAPES, MARKER, PORT, PortService, clients, dev_dir, line,  # noqa: F401 (fixtures)
                                  port_table, service_client, service_factory, until_marker, write_all)

def test_output_nobody_saw_is_in_the_history_and_the_log_byte_exact(line, service_factory, clients):
    service = service_factory()
    missed = b"System bootstrap, version 1.0\r\n" + bytes(range(256)) + b"\r\nkernel: panic\r\n"
    write_all(line.peer, missed)
    wait_until(lambda: missed in service.log(), message="the output in the log file")
    client = clients(service)
    history, rest = until_marker(client)
    assert history == missed
    # live from here on, and neither the marker nor any notice went to the log or the device
    write_all(line.peer, b"live\r\n")
    assert read_until(client.master, lambda d: b"live\r\n" in d, what="live output").endswith(b"live\r\n")
    assert b"history above" not in service.log()
    assert drain(line.peer) == b""
    log = service.log()
    assert re.search(rb"\[orxportd [^\]]+\] alice from 192\.0\.2\.7 port 4133 attached \(read-write\); 1 attached\n",
                     log)


def test_the_history_starts_at_a_line_start_and_holds_at_most_its_size(line, service_factory, clients):
    service = service_factory(port_table(", history_size = 1024"))
    lines = b"".join(b"line %04d ........................................\r\n" % i for i in range(100))
    write_all(line.peer, lines + b"prompt> ")
    wait_until(lambda: service.log().endswith(b"prompt> "), message="the output in the log file")
    history, _ = until_marker(clients(service))
    # the marker goes on a line of its own: orxcu starts one after the unfinished prompt
    assert history.endswith(b"prompt> \r\n")
    history = history[:-2]
    assert len(history) <= 1024
    assert (lines + b"prompt> ").endswith(history)
    assert history.startswith(b"line ")


# Real SSH sessions through orxd, each running orxcu, which attaches through the service.
def test_two_ssh_sessions_share_the_console(tmp_path, line, service_factory, daemon_factory):
    service = service_factory()
    daemon = daemon_factory(binds={"/bin/orxcu": str(ORXCU)},
                            env={"ORXCU_DEV_DIR": str(line.dev_dir), "ORXCU_SERVICE_DIR": str(service.run_dir)},
                            config_text=port_table()).start()
    transports = []

    def attach():
        transport = login(daemon, "alice:1")
        transports.append(transport)
        chan = transport.open_session()
        chan.get_pty()
        chan.invoke_shell()
        channel_read_until(chan, MARKER)
        return chan

    # orxd gives the console client USER and SSH_CONNECTION: the account and the client's address
    joined = re.compile(rb"\[alice from 127\.0\.0\.1 port \d+ joined port a1; 2 attached\]\r\n")
    left = re.compile(rb"\[alice from 127\.0\.0\.1 port \d+ left port a1; 1 attached\]\r\n")
    try:
        a = attach()
        b = attach()
        channel_read_until(a, joined)
        # Output reaches both, byte-exact.
        data = os.urandom(256 * 1024)
        write_all(line.peer, data)
        for chan in (a, b):
            got = channel_read_until(chan, re.compile(b".{%d}" % len(data), re.S), timeout=60)
            assert got[:len(data)] == data
        # Input from either reaches the device.
        a.sendall(b"from a")
        assert read_exactly(line.peer, 6) == b"from a"
        b.sendall(b"from b")
        assert read_exactly(line.peer, 6) == b"from b"
        # Each sees the other leave and join.
        a.sendall(b"\x1d.")
        channel_read_until(b, left)
        a = attach()
        channel_read_until(b, joined)
        b.sendall(b"\x1d.")
        channel_read_until(a, left)
        assert re.search(rb"\] alice from 127\.0\.0\.1 port \d+ attached \(read-write\); 2 attached\n", service.log())
    finally:
        for t in transports:
            t.close()


@pytest.mark.parametrize("extra, user, toggle", [
    (', readonly_users = { "bob" }', "bob", False),
    (', ["readonly-groups"] = { "root" }', "root", False),  # root is a member of its group
    ("", "carol", True),                                     # read-only by her own choice
])
def test_a_read_only_users_keystrokes_never_reach_the_device(line, service_factory, clients, extra, user, toggle):
    service = service_factory(port_table(extra))
    writer = clients(service, user="alice")
    until_marker(writer)
    reader = clients(service, user=user)
    until_marker(reader)
    if toggle:
        reader.write(b"\x1dm")
        read_until(reader.master, lambda d: b"you are now read-only" in d, what="the read-only notice")
    reader.write(b"rm -rf /\r\x1db")
    read_until(reader.master, lambda d: b"read-only here" in d, what="the read-only notice")
    writer.write(b"ok")
    assert read_exactly(line.peer, 2) == b"ok"
    assert drain(line.peer) == b""
    if not toggle:
        reader.write(b"\x1dm")
        read_until(reader.master, lambda d: b"always read-only here" in d, what="the refusal to switch")
        reader.write(b"x")
        writer.write(b"!")
        assert read_exactly(line.peer, 1) == b"!"
        assert drain(line.peer) == b""


# A user database that matches names without regard to case, as sssd and winbind do: the test module
# settles PAM on the name in lower case, and pam_matrix checks bob's password. After login the account
# is bob for the port's lists, the console client's USER and utmp; the audit records keep what the
# client typed.
@pytest.mark.parametrize("typed", ["BOB", "Bob"])
def test_after_login_the_account_is_the_one_pam_settled_on(tmp_path, line, service_factory, daemon_factory, typed):
    table = port_table(', readonly_users = { "bob" }')
    service = service_factory(table)
    passdb = tmp_path / "passdb"
    passdb.write_text("alice:secret:tamber-like-sshd\nbob:bob-pw:tamber-like-sshd\n")
    pam_text = "\n".join([f"auth required {TEST_PAM_MODULE} fold_user",
                          f"auth required {PAM_MATRIX} passdb={passdb}",
                          f"account required {PAM_MATRIX} passdb={passdb}",
                          "session required pam_permit.so", ""])
    daemon = daemon_factory(pam_text=pam_text, binds={"/bin/orxcu": str(ORXCU)}, config_text=table,
                            env={"ORXCU_DEV_DIR": str(line.dev_dir), "ORXCU_SERVICE_DIR": str(service.run_dir)}
                            ).start()
    writer = login(daemon, "alice:1")
    transport = login(daemon, f"{typed}:1", password="bob-pw")
    try:
        chans = []
        for t in (writer, transport):
            chans.append(t.open_session())
            chans[-1].get_pty()
            chans[-1].invoke_shell()
            channel_read_until(chans[-1], MARKER)
        alice, bob = chans
        attached = re.compile(rb"\] bob from 127\.0\.0\.1 port \d+ attached \(read-only\)")
        wait_until(lambda: attached.search(service.log()), message="bob attached read-only")
        assert [user for kind, _, _, user, _ in login_records(daemon.utmp) if kind == USER_PROCESS] == \
            ["alice", "bob"]
        bob.sendall(b"reboot\r")
        channel_read_until(bob, b"read-only here")
        alice.sendall(b"ok")
        assert read_exactly(line.peer, 2) == b"ok"
        assert drain(line.peer) == b""
    finally:
        writer.close()
        transport.close()
    settled(daemon)
    texts = [text for _, text in daemon.syslog.messages()]
    assert any(re.fullmatch(rf"Accepted \S+ for user {typed}:1 127\.0\.0\.1:\d+", t) for t in texts), texts
    assert any(re.fullmatch(rf"Disconnected from user {typed}:1 127\.0\.0\.1:\d+", t) for t in texts), texts
    assert not any("bob:1" in t for t in texts)


def write_at(fd, data, rate):
    """Writes like a fast serial line: `rate` bytes a second, in small pieces."""
    started = time.monotonic()
    for at in range(0, len(data), 8192):
        write_all(fd, data[at:at + 8192])
        ahead = started + (at + 8192) / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)


def collect(fd, size, timeout=60.0):
    """Reads `size` bytes (or what came until the timeout) without dumping them into a failure message."""
    data = bytearray()
    deadline = time.monotonic() + timeout
    while len(data) < size and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.5)[0]:
            try:
                data += os.read(fd, 65536)
            except (BlockingIOError, OSError):
                pass
    return bytes(data)


def test_a_stalled_user_never_holds_up_the_console_nor_the_others(line, service_factory, clients):
    service = service_factory(args=["--queue-size", str(1 << 20)])
    stalled = clients(service, user="bob")
    until_marker(stalled)
    reader = clients(service)
    _, rest = until_marker(reader)
    rest += drain(reader.master)
    assert rest == b""
    data = os.urandom(2 << 20)
    # bob reads nothing while 2 MiB pass at 1 MB/s; alice reads it all.
    writer = threading.Thread(target=write_at, args=(line.peer, data, 1_000_000), daemon=True)
    writer.start()
    got = collect(reader.master, len(data))
    writer.join(timeout=60)
    assert len(got) == len(data) and got == data, f"alice got {len(got)} bytes; first difference at " \
        f"{next((i for i, (x, y) in enumerate(zip(got, data)) if x != y), min(len(got), len(data)))}"
    # bob reads again: he is told what he missed, and the live console follows.
    notice = re.compile(rb"\[\xe2\x80\xa6 (\d+) bytes skipped\]")
    seen = b""
    deadline = time.monotonic() + 30
    while not notice.search(seen) and time.monotonic() < deadline:
        seen += collect(stalled.master, 1 << 20, timeout=0.5)
    match = notice.search(seen)
    assert match, "no skip notice"
    assert int(match.group(1)) > 0
    write_all(line.peer, b"LIVE AGAIN")
    while b"LIVE AGAIN" not in seen and time.monotonic() < deadline:
        seen += collect(stalled.master, 1 << 20, timeout=0.5)
    assert b"LIVE AGAIN" in seen
    # what bob did get around the gap is the console's own bytes: its start, and its end after the notice
    # (orxcu may have ended the line before the notice: the last two bytes before it are not compared)
    before = seen[:match.start()].split(b"2 attached]\r\n", 1)[1]
    after = seen[match.end():].split(b"LIVE AGAIN")[0]
    assert data.startswith(before[:-2])
    assert after.startswith(b"\r\n") and data.endswith(after[2:])
    assert stalled.proc.poll() is None


def restart(pair):
    """Ends socat the way a pulled adapter ends a line, and starts it again on the same link."""
    pair.proc.terminate()
    pair.proc.wait()
    os.close(pair.peer)
    pair.peer = None
    pair.log.close()
    for path in (pair.path, pair.peer_path):
        if os.path.lexists(path):
            os.unlink(path)
    return SerialPair(pair.dev_dir)


def test_the_device_goes_away_and_comes_back(line, service_factory, clients):
    service = service_factory()
    a = clients(service)
    until_marker(a)
    b = clients(service, user="bob")
    until_marker(b)
    line.proc.terminate()
    line.proc.wait()
    for c in (a, b):
        read_until(c.master, lambda d: b"[port a1: device lost (" in d, what="the device-lost message")
    time.sleep(1.5)  # a second retry finds nothing
    again = restart(line)
    try:
        peer = again.open_peer()
        for c in (a, b):
            read_until(c.master, lambda d: b"[port a1: device back]" in d, what="the device-back message")
        write_all(peer, b"console again\r\n")
        for c in (a, b):
            read_until(c.master, lambda d: b"console again\r\n" in d, what="the console again")
        a.write(b"typed")
        assert read_exactly(peer, 5) == b"typed"
        assert b"device lost" in service.log() and b"device back" in service.log()
    finally:
        again.close()


def test_a_reload_applies_line_settings_opens_new_ports_and_detaches_from_closed_ones(
        tmp_path, dev_dir, line, service_factory, clients):
    second_line = SerialPair(dev_dir, key="a2")
    try:
        service = service_factory()
        client = clients(service)
        until_marker(client)
        service.reload(PORT.format(extra="").replace("115200", "9600") +
                       "")
        wait_until(lambda: line.attributes()[4] == 0o15, message="the line at 9600 (B9600)")
        assert not service.socket("a2").exists()
        # a configuration that cannot be read changes nothing
        service.reload("return { port = { a1 = { baudrate = = 1 } } }")
        service.wait_log("the ports stay as they are")
        assert client.proc.poll() is None and service.socket("a1").exists()
        two_ports = """return { port = { a1 = { baudrate = 9600, flow_control = "none" }, a2 = { baudrate = 19200 } } }"""
        service.reload(two_ports)
        wait_until(service.socket("a2").exists, message="the new port's socket")
        assert client.proc.poll() is None
        service.reload("""return { port = { a1 = { adm_state = "down" }, a2 = { baudrate = 19200 } } }""")
        assert client.wait_exit() == 1
        assert "orxcu: port.a1: [port a1: set down in the configuration; detached]" in client.stderr()
        assert not service.socket("a1").exists()
        # with the service no longer holding it, orxcu opens the device itself
        direct = Client(tmp_path, ["port.a1", *ESCAPES], dev_dir=dev_dir,
                        env={"ORXCU_SERVICE_DIR": str(service.run_dir)})
        try:
            assert "through the port service" not in direct.stderr()
        finally:
            direct.close()
    finally:
        second_line.close()


def test_a_socket_nobody_listens_on_leaves_orxcu_to_open_the_device(tmp_path, dev_dir, line):
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    stale = socket.socket(socket.AF_UNIX)
    stale.bind(str(run_dir / "a1.sock"))
    stale.close()
    client = Client(tmp_path, ["port.a1", *ESCAPES], dev_dir=dev_dir, env={"ORXCU_SERVICE_DIR": str(run_dir)})
    try:
        assert "through the port service" not in client.stderr()
        client.write(b"direct")
        assert read_exactly(line.peer, 6) == b"direct"
    finally:
        client.close()


def test_escape_commands_list_replay_and_show_who(line, service_factory, clients):
    service = service_factory()
    write_all(line.peer, b"before\r\n")
    wait_until(lambda: b"before" in service.log(), message="the output in the log")
    a = clients(service)
    until_marker(a)
    b = clients(service, user="bob", peer="198.51.100.9 50000 192.0.2.1 22")
    until_marker(b)
    a.write(b"\x1d?")
    help_text = read_until(a.master, lambda d: b"this list" in d, what="the escape list")
    for text in (b"^] .", b"disconnect", b"^] b", b"BREAK", b"^] h", b"^] w", b"^] m", b"^] ?"):
        assert text in help_text
    a.write(b"\x1dw")
    who = read_until(a.master, lambda d: b"(you)" in d and b"bob" in d, what="the who list")
    assert b"2 attached to port a1:" in who
    assert b"bob from 198.51.100.9 port 50000, read-write" in who
    a.write(b"\x1dh")
    replay = read_until(a.master, lambda d: MARKER.search(d) is not None, what="the replayed history")
    assert b"before\r\n" in replay
    # the port's break escape goes through the service, after what was typed before it
    a.write(b"x\x1db")
    read_until(a.master, lambda d: b"[port a1: BREAK sent]" in d, what="the BREAK's confirmation")
    assert read_exactly(line.peer, 1) == b"x"
    assert drain(line.peer) == b""  # none of the escapes reached the device
    assert b"BREAK sent" in service.log()


def test_log_files_stay_within_their_bound_through_rotation(tmp_path, line, service_factory):
    bound = 64 * 1024
    service = service_factory(args=["--log-max-size", str(bound)])
    rules = (ROOT / "dist" / "logrotate" / "orxportd").read_text()
    rules = rules.replace("/var/log/orxportd", str(service.log_dir))
    rules = re.sub(r"systemctl kill [^\n]*", f"kill -USR1 {service.proc.pid}", rules)
    rules = re.sub(r"\bsize \S+", "size 16k", rules)
    rotate = int(re.search(r"\brotate (\d+)", rules).group(1))
    conf = tmp_path / "logrotate.conf"
    conf.write_text(rules)

    def flood(size):
        chunk = (b"x" * 1023 + b"\n")
        for _ in range(size // len(chunk)):
            write_all(line.peer, chunk)

    for round_ in range(rotate + 2):
        flood(256 * 1024)
        wait_until(lambda: service.log_path().exists() and service.log_path().stat().st_size >= 16 * 1024,
                   message=f"the log file to fill in round {round_}: "
                           f"{[(p.name, p.stat().st_size) for p in service.log_dir.iterdir()]} {service.stderr()[-500:]}")
        time.sleep(0.3)
        assert service.log_path().stat().st_size <= bound
        subprocess.run(["logrotate", "-s", str(tmp_path / "state"), str(conf)], check=True)
        wait_until(lambda: service.log_path().exists(), message="the reopened log file")
        total = sum(p.stat().st_size for p in service.log_dir.iterdir())
        assert total <= (rotate + 1) * bound
        assert len(list(service.log_dir.iterdir())) <= rotate + 1
    assert b"bytes of console output not logged" in service.log()


def test_what_the_router_logs_while_nobody_watches_is_there_at_the_next_attach(line, service_factory, clients):
    # The demo's router: a syslog-like line every few seconds (here every 0.2 s), nobody attached.
    os.close(line.peer)
    line.peer = None
    router = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tests" / "tools" / "fake_router.py"),
                               "--syslog-every", "0.2", str(line.peer_path), "Router"], start_new_session=True)
    try:
        service = service_factory()
        wait_until(lambda: service.log().count(b"heartbeat") >= 3, message="three heartbeats in the log")
        client = clients(service)
        history, _ = until_marker(client)
        heartbeats = re.findall(rb"\w{3} +\d+ \d\d:\d\d:\d\d Router syslog: heartbeat \d+: all interfaces up\r\n",
                                history)
        assert len(heartbeats) >= 3
        # the prompt ends the history; orxcu put the marker on a line of its own after it
        assert history.endswith(b"Router>\r\n") and history[:-2] in service.log()
    finally:
        router.terminate()
        router.wait(timeout=10)
