"""Helpers for the fault-injection and security tests: what the daemon process holds (descriptors,
threads, resident memory, children) read from /proc, a session program chosen per test through a fake
`su`, and hand-made authentication messages for the cases a well-behaved client never sends."""

import os
import pathlib
import queue
import shutil
import socket
import time

import paramiko
from paramiko.common import cMSG_SERVICE_REQUEST, cMSG_USERAUTH_INFO_RESPONSE, cMSG_USERAUTH_REQUEST
from paramiko.message import Message

from conftest import BUILD, ORXD, PAM_BROKER, PAM_MATRIX, TEST_PAM_MODULE, wait_until


def _sanitized():
    try:
        image = ORXD.read_bytes()
    except OSError:
        return False
    return any(mark in image for mark in (b"__asan_init", b"__tsan_init", b"__ubsan_handle_"))


# A sanitizer build keeps freed memory in quarantine and shadows all of it, so its resident size says
# nothing about the daemon's own use: memory bounds are checked on plain builds only.
SANITIZED = _sanitized()

MSG_SERVICE_ACCEPT = 6
MSG_USERAUTH_FAILURE = 51
MSG_USERAUTH_SUCCESS = 52
MSG_USERAUTH_BANNER = 53
MSG_USERAUTH_INFO_REQUEST = 60


# --- the daemon process as /proc shows it ------------------------------------------------------------

class Process:
    def __init__(self, pid):
        self.pid = pid

    def _status(self, pid=None):
        fields = {}
        for line in pathlib.Path(f"/proc/{pid or self.pid}/status").read_text().splitlines():
            name, _, value = line.partition(":")
            fields[name] = value.strip()
        return fields

    def alive(self):
        try:
            return self._status()["State"][0] != "Z"
        except FileNotFoundError:
            return False

    def fds(self):
        """Descriptor number -> what it points to."""
        out = {}
        base = f"/proc/{self.pid}/fd"
        for name in os.listdir(base):
            try:
                out[int(name)] = os.readlink(f"{base}/{name}")
            except FileNotFoundError:
                pass
        return out

    def fd_count(self):
        return len(self.fds())

    def threads(self):
        return int(self._status()["Threads"])

    def rss_kib(self):
        return int(self._status()["VmRSS"].split()[0])

    def cpu_seconds(self):
        fields = pathlib.Path(f"/proc/{self.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def cpu_while_idle(self, seconds=2.0):
        """Processor time the daemon uses in `seconds` of wall time: about nothing when it only waits."""
        before = self.cpu_seconds()
        time.sleep(seconds)
        return self.cpu_seconds() - before

    def broker(self):
        """The pid of the daemon's PAM broker, or None."""
        for entry in os.listdir("/proc"):
            try:
                status = self._status(entry) if entry.isdigit() else {}
            except (FileNotFoundError, ProcessLookupError, PermissionError):
                continue
            if status.get("PPid") == str(self.pid) and status.get("Name") == PAM_BROKER:
                return int(entry)
        return None

    def transactions(self):
        """The pids of the PAM transaction processes: the broker's children."""
        broker = self.broker()
        if broker is None:
            return []
        out = []
        for entry in os.listdir("/proc"):
            try:
                status = self._status(entry) if entry.isdigit() else {}
            except (FileNotFoundError, ProcessLookupError, PermissionError):
                continue
            if status.get("PPid") == str(broker) and status.get("State", "Z")[0] != "Z":
                out.append(int(entry))
        return out

    def children(self):
        """(pid, state letter) of every child process but the PAM broker."""
        out = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                status = self._status(entry)
            except (FileNotFoundError, ProcessLookupError, PermissionError):
                continue
            if status.get("PPid") == str(self.pid) and status.get("Name") != PAM_BROKER:
                out.append((int(entry), status["State"][0]))
        return out

    def zombies(self):
        return [pid for pid, state in self.children() if state == "Z"]

    def snapshot(self):
        return {"fds": self.fd_count(), "threads": self.threads(), "rss_kib": self.rss_kib()}


def quiet(proc, period=1.0, timeout=30.0):
    """The snapshot once descriptors and threads have stayed the same for `period` seconds: what an idle
    daemon holds, taken as the baseline."""
    history = []

    def steady():
        history.append(proc.snapshot())
        recent = history[-int(period / 0.1) - 1:]
        return len(recent) > period / 0.1 and all(
            (h["fds"], h["threads"]) == (recent[0]["fds"], recent[0]["threads"]) for h in recent)
    wait_until(steady, timeout, interval=0.1, message="the daemon to be idle")
    return history[-1]


def memory_within(peak_kib, baseline, slack_kib):
    return SANITIZED or peak_kib <= baseline["rss_kib"] + slack_kib


def settle(proc, baseline, rss_slack_kib=10 * 1024, timeout=60.0):
    """Waits until descriptors and threads are back at the baseline and memory within the slack; returns
    the last snapshot (the assertion message shows it when the wait runs out)."""
    last = {}

    def back():
        last.update(proc.snapshot())
        return (last["fds"] <= baseline["fds"] and last["threads"] <= baseline["threads"]
                and memory_within(last["rss_kib"], baseline, rss_slack_kib))
    try:
        wait_until(back, timeout, interval=0.2, message="the daemon to settle")
    except AssertionError:
        raise AssertionError(f"daemon did not return to its baseline {baseline}: now {last}, "
                             f"descriptors {proc.fds()}") from None
    return dict(last)


# --- the session program -------------------------------------------------------------------------------

CLEAN_EXEC = BUILD / "tests" / "helpers" / "clean_exec"


def clean_program(path, script):
    """Installs a program at `path` that runs the shell script `script` without pam_wrapper in its
    environment (the daemon's children inherit the preload; see tests/helpers/clean_exec.c)."""
    path = pathlib.Path(path)
    shutil.copy(CLEAN_EXEC, path)
    sh = path.with_name(path.name + ".sh")
    sh.write_text(script)
    sh.chmod(0o755)
    return path


class SessionProgram:
    """A directory with a fake `su` (put first in the daemon's PATH): it records its arguments and runs
    the shell text of the file `program` with /bin/sh -c, so each test picks what runs behind a login."""

    def __init__(self, directory, text="echo READY; exec sleep 1000"):
        self.dir = pathlib.Path(directory) / "fake-su"
        self.dir.mkdir(exist_ok=True)
        self.args = self.dir / "su.args"
        self.program = self.dir / "program"
        clean_program(self.dir / "su", f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{self.args}'\n"
                                       f"exec /bin/sh -c \"$(cat '{self.program}')\"\n")
        self.set(text)

    def set(self, text):
        self.program.write_text(text)

    def calls(self):
        return self.args.read_text().splitlines() if self.args.exists() else []


def login(port, user="alice", password="secret", timeout=30):
    """A paramiko transport logged in with a password; the socket is returned too, so a test can drop it."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    t = paramiko.Transport(sock)
    t.start_client(timeout=timeout)
    t.auth_password(user, password)
    return t, sock


def shell(t, timeout=30):
    channel = t.open_session(timeout=timeout)
    channel.settimeout(timeout)
    channel.get_pty()
    channel.invoke_shell()
    return channel


def read_until(channel, text, limit=1 << 20):
    data = b""
    while text not in data:
        chunk = channel.recv(65536)
        if not chunk:
            raise AssertionError(f"channel ended before {text!r}; received {data[-2000:]!r}")
        data += chunk
        if len(data) > limit:
            data = data[-limit:]
    return data


# --- hand-made authentication messages -----------------------------------------------------------------

def _raw(value):
    return value if isinstance(value, bytes) else value.encode()


class RawAuth:
    """Takes the place of paramiko's authentication handler on a transport: the test sends the messages
    it wants and reads the server's answers from a queue."""

    def __init__(self, t, authenticated=False):
        self.t = t
        self.replies = queue.Queue()
        self.authenticated = authenticated
        self.banner = None
        self.username = None
        self._handler_table = {
            kind: (lambda handler, m, kind=kind: handler.replies.put((kind, m)))
            for kind in (MSG_SERVICE_ACCEPT, MSG_USERAUTH_FAILURE, MSG_USERAUTH_SUCCESS, MSG_USERAUTH_BANNER,
                         MSG_USERAUTH_INFO_REQUEST)}
        t.auth_handler = self

    # What paramiko's transport asks of its authentication handler.
    def is_authenticated(self):
        return self.authenticated

    def get_username(self):
        return self.username

    def abort(self):
        self.replies.put((None, None))

    def send(self, m):
        self.t._send_message(m)

    def service_request(self):
        m = Message()
        m.add_byte(cMSG_SERVICE_REQUEST)
        m.add_string("ssh-userauth")
        self.send(m)

    def _request(self, user, method):
        m = Message()
        m.add_byte(cMSG_USERAUTH_REQUEST)
        m.add_string(_raw(user))
        m.add_string("ssh-connection")
        m.add_string(method)
        return m

    def password(self, user, password):
        m = self._request(user, "password")
        m.add_boolean(False)
        m.add_string(_raw(password))
        self.send(m)

    def keyboard_interactive(self, user):
        m = self._request(user, "keyboard-interactive")
        m.add_string("")
        m.add_string("")
        self.send(m)

    def info_response(self, *answers):
        m = Message()
        m.add_byte(cMSG_USERAUTH_INFO_RESPONSE)
        m.add_int(len(answers))
        for a in answers:
            m.add_string(_raw(a))
        self.send(m)

    def reply(self, timeout=20, skip_banner=True):
        """The next answer as (message number, Message); (None, None) when the connection ended."""
        while True:
            try:
                kind, m = self.replies.get(timeout=timeout)
            except queue.Empty:
                if not self.t.is_active():
                    return None, None
                raise AssertionError("no answer from the server") from None
            if kind == MSG_USERAUTH_BANNER and skip_banner:
                continue
            return kind, m

    def accept_service(self):
        self.service_request()
        kind, _ = self.reply()
        assert kind == MSG_SERVICE_ACCEPT, kind


# --- processes gone, a pids cgroup ---------------------------------------------------------------------

def gone(pid):
    """True once `pid` has ended (a zombie waiting for its parent counts as ended)."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


PIDS_CGROUP = pathlib.Path("/sys/fs/cgroup/pids")


class PidsCgroup:
    """A pids cgroup (version 1 hierarchy) of its own: the processes moved into it, and whatever they
    start, may have at most `pids.max` tasks (threads included)."""

    def __init__(self, name):
        self.path = PIDS_CGROUP / name
        self.path.mkdir()

    @staticmethod
    def available():
        return (PIDS_CGROUP / "cgroup.procs").exists() and os.access(PIDS_CGROUP, os.W_OK)

    def add(self, pid):
        (self.path / "cgroup.procs").write_text(str(pid))

    def current(self):
        return int((self.path / "pids.current").read_text())

    def limit(self, count):
        (self.path / "pids.max").write_text(str(count))

    def remove(self):
        for pid in (self.path / "cgroup.procs").read_text().split():
            try:
                (PIDS_CGROUP / "cgroup.procs").write_text(pid)
            except OSError:
                pass
        wait_until(lambda: not (self.path / "cgroup.procs").read_text().split(), message="the cgroup to empty")
        self.path.rmdir()


# --- a client that stops reading -----------------------------------------------------------------------

class _StalledSocket:
    """Stands in for a transport's socket in paramiko's packetizer: writes go through, reads never
    return anything (each times out, so the transport thread ends once the transport is closed)."""

    def __init__(self, real):
        self.real = real

    def recv(self, n):
        time.sleep(0.1)
        raise socket.timeout()

    def __getattr__(self, name):
        return getattr(self.real, name)


def transport_that_stops_reading(port):
    """A transport that has completed the key exchange and reads nothing more. Its socket's receive
    buffer is small, so what the server sends piles up in the server rather than in the kernel."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    t = paramiko.Transport(sock)
    t.start_client(timeout=20)
    stop_reading(t)
    return t


def stop_reading(t):
    """From now on nothing the server sends on transport `t` is read: the bytes pile up in the
    socket buffers and then in the server, as with a client that stopped reading."""
    packetizer = t.packetizer
    packetizer._Packetizer__socket = _StalledSocket(packetizer._Packetizer__socket)


def slow_stack(passdb, seconds):
    """alice passes at once; every other login first waits `seconds` in authenticate, as behind a RADIUS
    or TACACS+ server that does not answer."""
    return "\n".join([
        "auth required pam_permit.so",
        f"auth [success=1 default=ignore] {TEST_PAM_MODULE} user=alice",
        f"auth required {TEST_PAM_MODULE} sleep={seconds}",
        f"auth required {PAM_MATRIX} passdb={passdb}",
        f"account required {PAM_MATRIX} passdb={passdb}",
        "session required pam_permit.so", ""])
