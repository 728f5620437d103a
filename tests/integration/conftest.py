"""Fixtures that run the real orxd binary with real PAM stacks (pam_wrapper), a real syslog socket
and real SSH clients. Every daemon runs in a private mount namespace so that its fixed paths
(/dev/log, /bin/orxcu, /usr/sbin/orxsh) can be supplied without touching the host."""

import os
import pathlib
import random
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

# A support module that test modules load as a plugin too (its server fixtures): its asserts are rewritten
# wherever it is imported first.
pytest.register_assert_rewrite("support.identity")

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("ORXD_BUILD_DIR", ROOT / "build"))
ORXD = pathlib.Path(os.environ.get("ORXD_BINARY", BUILD / "orxd"))
NSRUN = ROOT / "tests" / "integration" / "nsrun"
PAM_WRAPPER = "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so"
PAM_MATRIX = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so"
TEST_PAM_MODULE = BUILD / "tests" / "helpers" / "pam_orxd_test.so"
# UBSan starts its reports at the beginning of a line with the source location; the daemon's own log
# records may carry "runtime error: " too (a Lua error in the configuration file), but never there.
SANITIZER_REPORT = re.compile(r"(ERROR: AddressSanitizer|ERROR: LeakSanitizer|^\S*: runtime error:|"
                              r"WARNING: ThreadSanitizer)", re.M)

DEFAULT_USERS = {"alice": "secret", "admin": "admin-pw", "bob": "bob-pw"}
# The daemon's PAM broker: a child of the daemon for as long as it runs, and never a session program.
PAM_BROKER = "orxd-pam"


def pytest_configure(config):
    config.addinivalue_line("markers", "concurrency: several clients, PAM transactions or sessions at once; "
                                       "scripts/test also runs these under ThreadSanitizer")


def _ephemeral_ports():
    try:
        low, high = map(int, pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    return low, high


def free_port():
    """A port for a listener, chosen below the range the kernel hands to outgoing connections: a port
    from that range may be taken as the local end of some client's connection between this check and
    the daemon's bind, and the daemon then fails with "Address already in use"."""
    low, _ = _ephemeral_ports()
    candidates = range(10000, low) if low > 11000 else range(1024, 65536)
    for _ in range(200):
        port = random.choice(candidates)
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=20.0, interval=0.05, message="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {message}")


class SyslogServer:
    """A syslog service on a Unix socket: datagram (default) or stream (records end with a NUL)."""

    def __init__(self, path, stream=False):
        self.path = str(path)
        self.stream = stream
        self._records = []
        self._lock = threading.Lock()
        kind = socket.SOCK_STREAM if stream else socket.SOCK_DGRAM
        self.sock = socket.socket(socket.AF_UNIX, kind)
        self.sock.bind(self.path)
        if stream:
            self.sock.listen(64)
        self.sock.settimeout(0.2)
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                if self.stream:
                    conn, _ = self.sock.accept()
                    data = b""
                    conn.settimeout(5)
                    while True:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                    conn.close()
                    with self._lock:
                        self._records.append(data)
                else:
                    data = self.sock.recv(1 << 20)
                    with self._lock:
                        self._records.append(data)
            except (socket.timeout, OSError):
                continue

    def records(self):
        with self._lock:
            return list(self._records)

    def messages(self):
        """Record texts without their "<PRI>Mmm dd hh:mm:ss orxd[pid]: " header, with their PRI."""
        out = []
        for raw in self.records():
            text = raw.rstrip(b"\0").decode("utf-8", "replace")
            m = re.match(r"<(\d+)>[A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d orxd\[\d+\]: (.*)", text, re.S)
            if m:
                out.append((int(m.group(1)), m.group(2)))
        return out

    def wait_for(self, text, timeout=20.0):
        return wait_until(lambda: any(t == text for _, t in self.messages()), timeout, message=f"syslog {text!r}")

    def close(self):
        self._stop = True
        self._thread.join(timeout=2)
        self.sock.close()


def pam_service_text(users_file, extra_auth=(), extra_session=()):
    # pam_permit asks for the user name through the conversation (orxd passes none to pam_start);
    # pam_matrix then checks the password of that user.
    lines = ["auth required pam_permit.so", f"auth required {PAM_MATRIX} passdb={users_file}"]
    lines += [f"auth {l}" for l in extra_auth]
    lines += [f"account required {PAM_MATRIX} passdb={users_file}"]
    lines += ["password required pam_permit.so"]
    lines += ["session required pam_permit.so"]
    lines += [f"session {l}" for l in extra_session]
    return "\n".join(lines) + "\n"


def slow_stack(passdb, seconds, seteuid=None):
    """alice passes at once; every other login first waits `seconds` in authenticate, as behind a RADIUS
    or TACACS+ server that does not answer; with `seteuid`, with that effective uid, as a module that
    dropped privileges."""
    wait = f"sleep={seconds}" if seteuid is None else f"seteuid={seteuid} sleep={seconds}"
    return "\n".join([
        "auth required pam_permit.so",
        f"auth [success=1 default=ignore] {TEST_PAM_MODULE} user=alice",
        f"auth required {TEST_PAM_MODULE} {wait}",
        f"auth required {PAM_MATRIX} passdb={passdb}",
        f"account required {PAM_MATRIX} passdb={passdb}",
        "session required pam_permit.so", ""])


class Daemon:
    def __init__(self, tmp_path, users=None, pam_text=None, args=(), env=None, binds=None, log_filter="debug",
                 syslog=True, syslog_stream=False, path_prefix=None, config_text=None, key_path=None,
                 inherit_environment=True, binary=None):
        self.tmp = pathlib.Path(tmp_path)
        # Another build of the daemon (bench/all --compare-with) runs the same way.
        self.binary = pathlib.Path(binary) if binary else ORXD
        self.home = self.tmp / "home"
        self.home.mkdir(exist_ok=True)
        self.port = free_port()
        self.users = dict(DEFAULT_USERS if users is None else users)
        self.pam_dir = self.tmp / "pam.d"
        self.pam_dir.mkdir(exist_ok=True)
        passdb = self.tmp / "passdb"
        passdb.write_text("".join(f"{u}:{p}:tamber-like-sshd\n" for u, p in self.users.items()))
        (self.pam_dir / "tamber-like-sshd").write_text(pam_text if pam_text is not None else pam_service_text(passdb))
        self.config = self.tmp / "orxconfig"
        if config_text is not None:
            self.config.write_text(config_text)
            # The daemon refuses a configuration that anyone but root could have written.
            self.config.chmod(0o644)
        self.stderr_path = self.tmp / "orxd.stderr"
        # The sessions' login records go to files of the test's own, never to the host's.
        self.utmp = self.tmp / "utmp"
        self.wtmp = self.tmp / "wtmp"
        self.utmp.touch()
        self.wtmp.touch()
        self.binds = dict(binds or {})
        self.syslog = None
        if syslog:
            self.syslog = SyslogServer(self.tmp / "syslog.sock", stream=syslog_stream)
            self.binds["/dev/log"] = self.syslog.path
        self.args = list(args)
        self.key_path = key_path or str(self.tmp / "no-system-key")
        self.env = self._environment(log_filter, env or {}, path_prefix, inherit_environment)
        self.proc = None
        self.stdin = subprocess.DEVNULL  # a test may hand the daemon an open pipe instead
        self.cwd = None  # or a working directory of the test's choice

    def _environment(self, log_filter, extra, path_prefix, inherit):
        # Without `inherit`, the daemon starts as a service manager starts it, from an empty environment
        # (no TERM, no LANG): only the path, the sanitizers' settings and what the test machinery needs.
        base = os.environ if inherit else {k: v for k, v in os.environ.items()
                                           if k == "PATH" or k.endswith("SAN_OPTIONS")}
        env = {k: v for k, v in base.items() if not k.startswith(("ORXD_", "PAM_WRAPPER", "LD_PRELOAD"))}
        preload = [PAM_WRAPPER]
        if os.environ.get("ORXD_SANITIZER_PRELOAD"):
            preload.insert(0, os.environ["ORXD_SANITIZER_PRELOAD"])
        env.update({
            # nsrun hands the preload to the daemon alone: none of its own commands needs it.
            "ORXD_NSRUN_LD_PRELOAD": ":".join(preload),
            "PAM_WRAPPER": "1",
            "PAM_WRAPPER_SERVICE_DIR": str(self.pam_dir),
            "HOME": str(self.home),
            "ORXD_LOG_STYLE": "never",
            "ORXD_TEST_UTMP": str(self.utmp),
            "ORXD_TEST_WTMP": str(self.wtmp),
            # The private /tmp of the namespace would hide a checkout or build below /tmp.
            "ORXD_NSRUN_KEEP": ":".join(str(p) for p in (self.tmp.parent.parent, ROOT, BUILD, self.binary.parent)),
        })
        if log_filter is not None:
            env["ORXD_LOG"] = log_filter
        if path_prefix:
            env["PATH"] = f"{path_prefix}:{env.get('PATH', '/usr/bin:/bin')}"
        env.update(extra)
        return env

    def command(self):
        # A test run that is killed must not leave its daemons listening (and their sessions running).
        ns = ["setpriv", "--pdeathsig", "TERM", str(NSRUN)]
        ns += [f"{dst}={src}" for dst, src in self.binds.items()] + ["--"]
        return ns + [str(self.binary), "-p", str(self.port), "-s", self.key_path, "-c", str(self.config)] + self.args

    def start(self, wait=True):
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(self.command(), env=self.env, stdin=self.stdin, cwd=self.cwd,
                                     stdout=subprocess.DEVNULL, stderr=self._stderr, start_new_session=True)
        if wait:
            self.wait_listening()
        return self

    def wait_listening(self, timeout=30.0):
        def ready():
            if self.proc.poll() is not None:
                raise AssertionError(f"orxd exited with {self.proc.returncode}:\n{self.log()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return True
            except OSError:
                return False
        wait_until(ready, timeout, message="orxd to listen")

    def log(self):
        return self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""

    def wait_log(self, text, timeout=20.0):
        return wait_until(lambda: text in self.log(), timeout, message=f"log line {text!r}")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if getattr(self, "_stderr", None):
            self._stderr.close()
        if self.syslog:
            self.syslog.close()
        report = SANITIZER_REPORT.search(self.log())
        assert report is None, f"sanitizer report in the daemon's standard error:\n{self.log()[-6000:]}"


@pytest.fixture
def daemon_factory(tmp_path):
    started = []

    def make(**kwargs):
        sub = tmp_path / f"d{len(started)}"
        sub.mkdir()
        d = Daemon(sub, **kwargs)
        started.append(d)
        return d

    yield make
    for d in started:
        d.stop()


@pytest.fixture
def daemon(daemon_factory):
    return daemon_factory().start()


@pytest.fixture(scope="module")
def shared_daemon(tmp_path_factory):
    """One daemon with the default users for every test of a module that asks for it: for the rows of a
    table that each open connections of their own and pick their records out by their peer, so that the
    table does not start a daemon per row."""
    d = Daemon(tmp_path_factory.mktemp("shared")).start()
    yield d
    d.stop()
