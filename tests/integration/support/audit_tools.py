"""The administrator's log tools, each run for real with a configuration and files of the test's own:
rsyslogd (writing auth.log as Debian 12 does), systemd-journald in a private mount namespace (forwarding
to that rsyslogd, as on a Debian system with both), fail2ban-regex, and a fail2ban server in a network
namespace of the test's own with the nftables action. Nothing of the host's logging, journal or
firewall is touched. Clients connect from loopback addresses of the test's choosing (logins.login_from),
so that each record and each ban names a known address."""

import contextlib
import ctypes
import os
import pathlib
import shutil
import subprocess
import time

from conftest import NSRUN, ROOT, wait_until

FAIL2BAN_DIST = ROOT / "dist" / "fail2ban"
FAIL2BAN_STOCK = pathlib.Path("/etc/fail2ban")
JOURNALD = "/lib/systemd/systemd-journald"
CLONE_NEWNET = 0x40000000


def _stop(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Rsyslog:
    """rsyslogd reading one Unix socket and writing facility auth to auth.log in its default (RFC 3339)
    format and to auth.traditional.log in the traditional one, with the stock message size limit."""

    def __init__(self, directory, socket_path):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "work").mkdir(exist_ok=True)
        self.socket = pathlib.Path(socket_path)
        self.auth_log = self.dir / "auth.log"
        self.traditional_log = self.dir / "auth.traditional.log"
        # There from the start, as on a running system: fail2ban refuses a jail whose log is missing.
        self.auth_log.touch()
        conf = self.dir / "rsyslog.conf"
        conf.write_text(f"""\
global(workDirectory="{self.dir / 'work'}")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="{self.socket}" RateLimit.Interval="0")
auth,authpriv.* action(type="omfile" file="{self.auth_log}")
auth,authpriv.* action(type="omfile" file="{self.traditional_log}" template="RSYSLOG_TraditionalFileFormat")
""")
        self.proc = subprocess.Popen(["rsyslogd", "-n", "-f", str(conf), "-i", str(self.dir / "rsyslogd.pid")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(self.dir / "rsyslogd.stderr", "wb"), start_new_session=True)
        wait_until(lambda: self.socket.exists() or self.proc.poll() is not None, message="rsyslogd's socket")
        assert self.proc.poll() is None, (self.dir / "rsyslogd.stderr").read_text()

    def lines(self, path=None):
        path = path or self.auth_log
        return path.read_text(errors="replace").splitlines() if path.exists() else []

    def wait_for(self, text, path=None):
        return wait_until(lambda: any(line.endswith(text) for line in self.lines(path)),
                          message=f"auth.log line {text!r}")

    def stop(self):
        _stop(self.proc)


class Journald:
    """systemd-journald in a private mount namespace: its sockets under `directory`/run, its (volatile)
    journal under `directory`/journal, forwarding every entry to `forward_to` as journald forwards to
    rsyslog."""

    def __init__(self, directory, forward_to):
        self.dir = pathlib.Path(directory)
        self.run_dir = self.dir / "run"
        self.journal_dir = self.dir / "journal"
        self.run_dir.mkdir(parents=True, exist_ok=True)
        self.journal_dir.mkdir(exist_ok=True)
        conf = self.dir / "journald.conf"
        conf.write_text("[Journal]\nStorage=volatile\nForwardToSyslog=yes\nReadKMsg=no\nRateLimitBurst=0\n"
                        "MaxLevelSyslog=debug\n")
        # journald forwards to /run/systemd/journal/syslog: that is rsyslogd's socket here.
        forward = self.run_dir / "syslog"
        forward.touch()
        self.proc = subprocess.Popen(
            [str(NSRUN), f"/run/systemd/journal={self.run_dir}", f"/run/log/journal={self.journal_dir}",
             f"/etc/systemd/journald.conf={conf}", f"/run/systemd/journal/syslog={forward_to}", "--", JOURNALD],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(self.dir / "journald.stderr", "wb"),
            start_new_session=True)
        self.dev_log = self.run_dir / "dev-log"
        wait_until(lambda: self.dev_log.exists() or self.proc.poll() is not None, message="journald's socket")
        assert self.proc.poll() is None, (self.dir / "journald.stderr").read_text()

    def messages(self):
        """The texts of the entries written to the journal so far."""
        result = subprocess.run(["journalctl", "--directory", str(self.journal_dir), "--output", "cat",
                                 "--no-pager"], capture_output=True, text=True, timeout=30)
        return result.stdout.splitlines()

    def source(self):
        """The journal as fail2ban-regex's log source."""
        return f"systemd-journal[journalpath={self.journal_dir}]"

    def stop(self):
        _stop(self.proc)


def fail2ban_config(directory, jail_local):
    """A fail2ban configuration directory: the stock actions, filters and paths, the package's orxd
    filter and jail as shipped, no other jail, and `jail_local` as jail.d/orxd.local."""
    conf = pathlib.Path(directory)
    conf.mkdir(parents=True, exist_ok=True)
    for name in ("action.d", "filter.d"):
        shutil.copytree(FAIL2BAN_STOCK / name, conf / name)
    for path in FAIL2BAN_STOCK.glob("*.conf"):
        shutil.copy(path, conf / path.name)
    (conf / "jail.d").mkdir()
    shutil.copy(FAIL2BAN_DIST / "filter.d" / "orxd.conf", conf / "filter.d" / "orxd.conf")
    shutil.copy(FAIL2BAN_DIST / "jail.d" / "orxd.conf", conf / "jail.d" / "orxd.conf")
    (conf / "jail.d" / "orxd.local").write_text(jail_local)
    return conf


def fail2ban_regex(conf, source, out="ip"):
    """What fail2ban-regex finds in `source` with the orxd filter: one `out` value per failure."""
    result = subprocess.run(["fail2ban-regex", "--out", out, str(source), str(conf / "filter.d" / "orxd.conf")],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout.splitlines()


class Fail2ban:
    """A fail2ban server in the foreground with its socket, pid file, database and log in `conf`'s
    directory."""

    def __init__(self, conf):
        self.conf = pathlib.Path(conf)
        self.socket = self.conf / "fail2ban.sock"
        self.log = self.conf / "fail2ban.log"
        (self.conf / "fail2ban.local").write_text(f"""\
[Definition]
logtarget = {self.log}
socket = {self.socket}
pidfile = {self.conf / 'fail2ban.pid'}
dbfile = {self.conf / 'fail2ban.sqlite3'}
""")
        self.proc = subprocess.Popen(["fail2ban-client", "-c", str(self.conf), "-x", "-f", "start"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(self.conf / "fail2ban.stderr", "wb"), start_new_session=True)
        wait_until(lambda: self._ping() or self.proc.poll() is not None, 30, message="the fail2ban server")
        assert self.proc.poll() is None, self.diagnostics()

    def client(self, *args):
        return subprocess.run(["fail2ban-client", "-c", str(self.conf), *args], capture_output=True, text=True,
                              timeout=30)

    def _ping(self):
        return self.socket.exists() and self.client("status", "orxd").returncode == 0

    def banned(self):
        result = self.client("get", "orxd", "banned")
        return result.stdout.strip() if result.returncode == 0 else ""

    def diagnostics(self):
        texts = [p.read_text(errors="replace") for p in (self.conf / "fail2ban.stderr", self.log) if p.exists()]
        return "\n".join(texts)[-4000:]

    def stop(self):
        if self.proc.poll() is None:
            self.client("stop")
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.proc.wait(timeout=10)
        _stop(self.proc)


@contextlib.contextmanager
def network_namespace():
    """Moves the calling thread into a new network namespace with the loopback interface up, for as long
    as the block runs: the sockets it opens and the processes it starts belong to that namespace."""
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    try:
        if libc.unshare(CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
        try:
            subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
            yield
        finally:
            if libc.setns(own, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back to the test's network namespace")
    finally:
        os.close(own)


def wait_refused(connect, timeout=20.0):
    """Waits until `connect()` raises OSError (the firewall refuses); returns the error."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            connect().close()
        except OSError as error:
            return error
        if time.monotonic() > deadline:
            raise AssertionError("connections are still let through")
        time.sleep(0.2)
