"""The orxcu console client against socat-made pseudo-serial lines, and end to end through orxd."""

import os
import re
import select
import signal
import subprocess
import termios
import threading

import paramiko
import pytest

from conftest import wait_until
from support.channels import login, read_until as session_read_until
from support.clients import OpenSshClient
from support.orxcu import ORXCU, Client, Router, SerialPair, drain, read_exactly, read_until

ALL_BYTES = bytes(range(256))


@pytest.fixture
def dev_dir(tmp_path):
    return tmp_path / "dev"


@pytest.fixture
def line(dev_dir):
    pair = SerialPair(dev_dir)
    yield pair
    pair.close()


@pytest.fixture
def client_factory(tmp_path, dev_dir):
    clients = []

    def make(*args, **kwargs):
        kwargs.setdefault("dev_dir", dev_dir)
        c = Client(tmp_path, list(args), **kwargs)
        clients.append(c)
        return c

    yield make
    for c in clients:
        c.close()


def daemon_command(key="a1", baud=9600, fmt="8N1", nohwfc=False, escape="", brk="", exit_seq=""):
    """The command line exactly as orxd builds it for /bin/sh -c (two spaces before -E with flow control)."""
    flow = "--nohwfc" if nohwfc else ""
    return f"{ORXCU} port.{key} -s{baud} -t{fmt} {flow} -E '{escape}' --break '{brk}' --exit '{exit_seq}'"


@pytest.mark.parametrize("baud", [300, 9600, 57600, 115200, 230400, 4000000])
def test_every_byte_passes_both_ways_unchanged(line, client_factory, baud):
    peer = line.open_peer()
    # Through the shell, as orxd starts it: empty escapes arrive as empty arguments.
    client = client_factory(program=["/bin/sh", "-c", daemon_command(baud=baud)])
    for _ in range(2):
        client.write(ALL_BYTES)
        assert read_exactly(peer, len(ALL_BYTES)) == ALL_BYTES
        os.write(peer, ALL_BYTES)
        assert client.read_exactly(len(ALL_BYTES)) == ALL_BYTES
    assert client.proc.poll() is None


def test_with_escapes_on_every_other_byte_passes_unchanged(line, client_factory):
    peer = line.open_peer()
    client = client_factory("port.a1", "-E", "^]", "--break", "b", "--exit", ".")
    typed = bytes(b for b in ALL_BYTES if b != 0x1D)
    client.write(typed)
    assert read_exactly(peer, len(typed)) == typed
    os.write(peer, ALL_BYTES)  # the device's output is never filtered
    assert client.read_exactly(len(ALL_BYTES)) == ALL_BYTES


def test_a_large_transfer_arrives_whole_and_in_order(line, client_factory):
    peer = line.open_peer()
    client = client_factory("port.a1", "-s115200", "--nohwfc")
    data = os.urandom(256 * 1024)
    os.write(peer, data[:4096])  # a burst larger than one read, while the other side is slow
    received = client.read_exactly(4096)
    for offset in range(4096, len(data), 4096):
        os.write(peer, data[offset:offset + 4096])
        received += client.read_exactly(len(data[offset:offset + 4096]))
    assert received == data


# CSIZE and PARENB cannot be checked here: a pseudo-terminal always reports 8 bits without parity,
# whatever it is asked for (the unit tests check what orxcu asks for). Speed, PARODD, CSTOPB and
# CRTSCTS it keeps.
@pytest.mark.parametrize("args, speed, parodd, cstopb, crtscts", [
    (["-s9600", "-t8N1"], termios.B9600, False, False, True),
    (["-s115200", "-t7E2", "--nohwfc"], termios.B115200, False, True, False),
    (["-s300", "-t5O1"], termios.B300, True, False, True),
    (["-s", "230400", "-t", "6O2", "--nohwfc"], termios.B230400, True, True, False),
    (["-s4000000", "-t8N2"], termios.B4000000, False, True, True),
])
def test_the_line_is_set_as_the_options_say_and_put_back_afterwards(line, client_factory, args, speed, parodd,
                                                                     cstopb, crtscts):
    before = line.attributes()
    client = client_factory("port.a1", *args, "-E", "^]", "--exit", ".")
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = line.attributes()
    assert (ispeed, ospeed) == (speed, speed)
    assert bool(cflag & termios.PARODD) == parodd
    assert bool(cflag & termios.CSTOPB) == cstopb
    assert bool(cflag & termios.CRTSCTS) == crtscts
    assert cflag & (termios.CLOCAL | termios.CREAD) == termios.CLOCAL | termios.CREAD
    assert lflag & (termios.ICANON | termios.ECHO | termios.ISIG) == 0
    assert oflag & termios.OPOST == 0
    assert iflag & (termios.ICRNL | termios.IXON) == 0
    assert (cc[termios.VMIN], cc[termios.VTIME]) == (1, 0)
    client.write(b"\x1d.")
    assert client.wait_exit() == 0
    assert line.attributes() == before


ESCAPES = ["-E", "^]", "--break", "b", "--exit", "."]


@pytest.mark.parametrize("args, typed, sent", [
    (ESCAPES, b"\x1d\x1d", b"\x1d"),                    # the escape character twice: once
    (ESCAPES, b"\x1dx", b"\x1dx"),                      # anything else goes on, escape included
    (ESCAPES, b"a\x1d\x1d.", b"a\x1d."),                # a doubled escape does not start an escape
    (ESCAPES, b"\x1dx\x1d\x1d", b"\x1dx\x1d"),          # the byte after a failed escape is looked at afresh
    (["-E", "^]", "--break", "", "--exit", ""], b"\x1d.\x1db", b"\x1d.\x1db"),  # empty sequences do nothing
    (["-E", "", "--break", "b", "--exit", "."], b"\x1d.\x1db", b"\x1d.\x1db"),  # no escape character
    (["-E", "~", "--break", "B", "--exit", "q"], b"a~xb~~", b"a~xb~"),  # a literal escape character
    # a partly typed sequence is held, and goes on as typed once the next byte cannot continue it
    (["-E", "^A", "--break", "brk", "--exit", "bye"], b"\x01bx\x01by", b"\x01bx\x01by"),
])
def test_escape_rules(line, client_factory, args, typed, sent):
    peer = line.open_peer()
    client = client_factory("port.a1", *args)
    client.write(typed)
    client.write(b"END")
    assert read_until(peer, lambda d: d.endswith(b"END"), what="END on the device") == sent + b"END"
    assert client.proc.poll() is None


@pytest.mark.parametrize("args, chunks", [
    (ESCAPES, [b"before\x1d."]),
    (["-E", "^]", "--break", "b", "--exit", "quit"], [b"before\x1dqu", b"it"]),  # split across reads
    (["-E", "^A", "--exit", "^A"], [b"before\x01^A"]),  # sequences are literal text
    (["-E", "^]", "--break", ".", "--exit", "."], [b"before\x1d."]),  # the same text: exit wins
])
def test_exit_escape_ends_the_client_and_restores_both_terminals(line, client_factory, args, chunks):
    peer = line.open_peer()
    before = line.attributes()
    client = client_factory("port.a1", *args)
    for chunk in chunks:
        client.write(chunk)
    assert client.wait_exit() == 0
    assert read_exactly(peer, len(b"before")) == b"before"  # what came before the escape was sent first
    assert drain(peer) == b""
    assert client.terminal_restored()
    assert line.attributes() == before
    assert "orxcu: port.a1: disconnected" in client.stderr()


def test_break_escape_sends_a_break_and_the_session_goes_on(line, client_factory):
    peer = line.open_peer()
    client = client_factory("port.a1", *ESCAPES)
    client.write(b"x\x1db")
    client.wait_message("orxcu: port.a1: BREAK sent")
    client.write(b"y")
    assert read_exactly(peer, 2) == b"xy"  # neither the escape nor the sequence reached the line
    client.write(b"\x1db")
    wait_until(lambda: client.stderr().count("BREAK sent") == 2, message="a second BREAK")
    assert client.proc.poll() is None


def test_a_vanished_device_ends_the_client_with_a_message(line, client_factory):
    client = client_factory("port.a1", *ESCAPES)
    line.kill()
    assert client.wait_exit() == 1
    assert "orxcu: port.a1: device disconnected" in client.stderr()
    assert client.terminal_restored()


def test_a_second_client_on_the_same_port_is_told_it_is_busy(line, client_factory):
    peer = line.open_peer()
    first = client_factory("port.a1", "-E", "^]", "--exit", ".")
    second = client_factory("port.a1", wait_connected=False)
    assert second.wait_exit() == 3
    assert second.stderr() == "orxcu: port.a1 is busy: another client is connected to it\n"
    assert second.terminal_restored()
    # the first goes on undisturbed, and once it has left the port is free again
    first.write(b"still here")
    assert read_exactly(peer, 10) == b"still here"
    first.write(b"\x1d.")
    assert first.wait_exit() == 0
    third = client_factory("port.a1")
    third.write(b"!")
    assert read_exactly(peer, 1) == b"!"


def test_a_hang_up_of_its_terminal_ends_the_client_and_restores_the_line(line, client_factory):
    before = line.attributes()
    client = client_factory("port.a1", "-s115200")
    client.hang_up()
    assert client.wait_exit() == 0
    assert line.attributes() == before


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGTERM])
def test_termination_signals_end_the_client_with_both_terminals_restored(line, client_factory, sig):
    before = line.attributes()
    client = client_factory("port.a1", "-s57600")
    client.proc.send_signal(sig)
    assert client.wait_exit() == 0
    assert client.terminal_restored()
    assert line.attributes() == before


def test_end_of_input_from_a_pipe_ends_the_client(line, dev_dir):
    peer = line.open_peer()
    env = dict(os.environ, ORXCU_DEV_DIR=str(dev_dir))
    result = subprocess.run([str(ORXCU), "port.a1"], input=b"show run\r", env=env, capture_output=True, timeout=20)
    assert result.returncode == 0, result.stderr
    assert read_exactly(peer, 9) == b"show run\r"


@pytest.mark.parametrize("args, message", [
    ([], "missing port"),
    (["a1"], "invalid port 'a1'"),
    (["port."], "invalid port 'port.'"),
    (["port.../x"], "invalid port 'port.../x'"),
    (["port.a1", "port.a2"], "unexpected argument 'port.a2'"),
    (["port.a1", "-s9601"], "invalid speed '9601'"),
    (["port.a1", "-s"], "option -s needs a value"),
    (["port.a1", "-t8X1"], "invalid line format '8X1'"),
    (["port.a1", "-t9N1"], "invalid line format '9N1'"),
    (["port.a1", "-E", "^]x"], "invalid escape character '^]x'"),
    (["port.a1", "--exit"], "option --exit needs a value"),
    (["port.a1", "--bogus"], "unknown option '--bogus'"),
    (["port.a1", "-s9600", "-s9600"], "option -s given twice"),
])
def test_a_malformed_command_line_is_refused_with_status_2(dev_dir, args, message):
    result = subprocess.run([str(ORXCU), *args], capture_output=True, text=True, timeout=20,
                            env=dict(os.environ, ORXCU_DEV_DIR=str(dev_dir)))
    assert result.returncode == 2
    assert result.stderr.startswith("orxcu: " + message)
    assert "Try 'orxcu --help'" in result.stderr


def test_help_describes_the_command_line_and_the_escapes():
    result = subprocess.run([str(ORXCU), "--help"], capture_output=True, text=True, timeout=20)
    assert result.returncode == 0
    for text in ("port.<key>", "-s<baud>", "-t<format>", "--nohwfc", "-E <char>", "--break <seq>", "--exit <seq>",
                 "ORXCU_DEV_DIR", "Exit status"):
        assert text in result.stdout


@pytest.mark.parametrize("setup, status, message", [
    ("missing", 1, "orxcu: port.a1: cannot open {dev}/port.a1: No such file or directory"),
    ("file", 1, "orxcu: port.a1: {dev}/port.a1 is not a serial device"),
])
def test_a_port_that_is_no_device_is_refused_with_status_1(dev_dir, tmp_path, setup, status, message):
    dev_dir.mkdir()
    if setup == "file":
        (dev_dir / "port.a1").write_text("")
    client = Client(tmp_path, ["port.a1"], dev_dir=dev_dir, wait_connected=False)
    try:
        assert client.wait_exit() == status
        assert client.stderr().startswith(message.format(dev=dev_dir))
        assert client.terminal_restored()
    finally:
        client.close()


# End to end: a real SSH client logs in as alice:1 through orxd, which starts /bin/orxcu (our build,
# bound in its mount namespace) on a line whose far end is a simulated router.

PORT_TABLE = """return {
  port = {
    a1 = { baudrate = 115200, flow_control = "none", ["escape-char"] = "^]", escape_break = "b",
           escape_terminate = "." },
  },
}
"""


def read_channel_until(channel, text, timeout=20.0):
    data = b""

    def seen():
        nonlocal data
        while channel.recv_ready():
            data += channel.recv(65536)
        return text in data
    wait_until(seen, timeout, message=f"{text!r} from the console; got {data!r}")
    return data


def test_a_console_login_reaches_the_simulated_router(daemon_factory, dev_dir):
    pair = SerialPair(dev_dir)
    router = Router(pair)
    daemon = daemon_factory(binds={"/bin/orxcu": str(ORXCU)}, env={"ORXCU_DEV_DIR": str(dev_dir)},
                            config_text=PORT_TABLE).start()
    client = paramiko.SSHClient()
    client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    try:
        client.connect("127.0.0.1", port=daemon.port, username="alice:1", password="secret",
                       look_for_keys=False, allow_agent=False, timeout=20)
        channel = client.invoke_shell()
        assert b"try connect to serial port.a1" in read_channel_until(channel, b"connected to port.a1")
        assert pair.attributes()[4] == termios.B115200
        channel.send(b"\r")
        read_channel_until(channel, b"Router>")
        channel.send(b"show version\r")
        assert b"ORX fake router" in read_channel_until(channel, b"ORX fake router")
        channel.send(b"\x1d.")
        read_channel_until(channel, b"orxcu: port.a1: disconnected")
        wait_until(lambda: channel.closed, message="the channel to close")
        daemon.wait_log("/bin/orxcu port.a1 -s115200 -t8N1 --nohwfc -E '^]' --break 'b' --exit '.'")
    finally:
        client.close()
        router.close()
        pair.close()


def test_console_input_typed_ahead_reaches_the_router_unchanged(daemon_factory, dev_dir, tmp_path):
    # `printf '\rshow version\r' | ssh -tt alice:1@...`: the input is on its way before orxcu has even
    # started. It must reach the router as typed: carriage returns, and no echo from the terminal in between.
    pair = SerialPair(dev_dir)
    router = Router(pair)
    daemon = daemon_factory(binds={"/bin/orxcu": str(ORXCU)}, env={"ORXCU_DEV_DIR": str(dev_dir)},
                            config_text=PORT_TABLE).start()
    ssh = OpenSshClient(tmp_path / "ssh", daemon, user="alice:1")
    proc = subprocess.Popen(ssh.command(["-tt"]), env=ssh.environment(), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        proc.stdin.write(b"\rshow version\r")
        proc.stdin.close()
        os.set_blocking(proc.stdout.fileno(), False)
        output = read_until(proc.stdout.fileno(), lambda d: b"ORX fake router" in d and d.endswith(b"Router>"),
                            what="the router's answer")
        assert output.count(b"show version") == 1, output  # the router's echo alone
    finally:
        proc.kill()
        proc.wait()
        router.close()
        pair.close()


BINARY_PORT_TABLE = """return {{
  port = {{
    a1 = {{ baudrate = {baud}, flow_control = "none", escape_char = "", escape_break = "", escape_terminate = "" }},
  }},
}}
"""


def echo_back(fd, stop):
    """The far end of the line: sends back every byte it receives, until told to stop."""
    pending = b""
    while not stop.is_set():
        readable, writable, _ = select.select([fd], [fd] if pending else [], [], 0.2)
        if readable:
            try:
                pending += os.read(fd, 65536)
            except (BlockingIOError, OSError):
                pass
        if pending and (writable or readable):
            try:
                pending = pending[os.write(fd, pending):]
            except BlockingIOError:
                pass


@pytest.mark.parametrize("baud", [115200, 9600])
def test_binary_data_makes_the_round_trip_through_the_console_path(daemon_factory, dev_dir, baud):
    # Random bytes hold every value, the escape character and the terminal's control characters included:
    # with the port's escape texts empty, all of them reach the device and come back unchanged.
    pair = SerialPair(dev_dir)
    stop = threading.Event()
    echo = threading.Thread(target=echo_back, args=(pair.open_peer(), stop), daemon=True)
    echo.start()
    daemon = daemon_factory(binds={"/bin/orxcu": str(ORXCU)}, env={"ORXCU_DEV_DIR": str(dev_dir)},
                            config_text=BINARY_PORT_TABLE.format(baud=baud)).start()
    transport = login(daemon, "alice:1")
    try:
        channel = transport.open_session()
        channel.get_pty()
        channel.invoke_shell()
        greeting = rb"connected to port\.a1 \(" + str(baud).encode() + rb" .*\)\r\n"
        after = re.split(greeting, session_read_until(channel, re.compile(greeting)), maxsplit=1)[1]
        data = os.urandom(1 << 20)
        sender = threading.Thread(target=channel.sendall, args=(data,), daemon=True)
        sender.start()
        received = session_read_until(channel, re.compile(b".{%d}" % len(data), re.S), timeout=120, buffer=after)
        sender.join(timeout=60)
        assert len(received) == len(data)
        assert received == data
    finally:
        transport.close()
        stop.set()
        echo.join(timeout=10)
        pair.close()
