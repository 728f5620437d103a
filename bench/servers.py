"""The servers every benchmark compares, started one way for all of them.

orxd runs as the integration tests run it (tests/integration/conftest.py's Daemon: pam_wrapper with
pam_matrix, a private mount namespace), with whatever login program a benchmark puts first in its PATH.
OpenSSH's sshd and Dropbear get a private configuration and host key in a directory of their own, let root
in with a client key only, and are started through the tests' namespace runner, so that their fixed paths
(sshd's privilege separation directory, Dropbear's ~/.ssh, root's ~/.bashrc) come from that directory and
the host's are left alone. Each server is made first and started with start(), stopped with stop()."""

import os
import pathlib
import shutil
import socket
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "integration"))

SSHD = "/usr/sbin/sshd"
DROPBEAR = "/usr/sbin/dropbear"
BROKER = "orxd-pam"  # orxd's PAM broker, a child for as long as the daemon runs


def tests():
    """The integration tests' fixtures (tests/integration/conftest.py), imported on first use: they read
    ORXD_BUILD_DIR as they are imported, so a benchmark that takes --build-dir sets it before."""
    import conftest
    return conftest


def make_client_key(path):
    """An ed25519 key pair without passphrase at `path` (and `path`.pub); returns `path`."""
    path = pathlib.Path(path)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(path)], check=True)
    return path


def cpu_seconds(pid):
    """Processor time of a process and of the children it has reaped (sshd's and Dropbear's per-connection
    processes, the sessions' programs)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(v) for v in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def _stat(pid):
    """(command name, parent pid) of a process."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    return stat[stat.index("(") + 1:stat.rindex(")")], int(stat.rsplit(")", 1)[1].split()[1])


def children_of(pid, include_broker=False):
    """The pids of the direct children of `pid`; orxd's PAM broker, which lives as long as the daemon, only
    when asked for."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                name, parent = _stat(entry)
            except OSError:
                continue
            if parent == pid and (include_broker or name != BROKER):
                out.append(int(entry))
    return out


def has_children(pid):
    """Whether the server has a child other than orxd's PAM broker: a session still going."""
    return bool(children_of(pid))


def broker_of(pid):
    """orxd's PAM broker, or None."""
    for child in children_of(pid, include_broker=True):
        try:
            if _stat(child)[0] == BROKER:
                return child
        except OSError:
            continue
    return None


def process_table():
    """pid -> (ppid, executable path) for every process we can see."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            exe = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        table[int(entry)] = (ppid, exe)
    return table


def memory_kib(pid, field):
    """A process's "Pss" (from smaps_rollup) or "Rss" (VmRSS) in KiB; 0 once it has gone."""
    path = "smaps_rollup" if field == "Pss" else "status"
    key = field if field == "Pss" else "VmRSS"
    try:
        with open(f"/proc/{pid}/{path}") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def wait_listening(port, proc, name, timeout=30.0):
    def ready():
        if proc.poll() is not None:
            raise SystemExit(f"{name} exited with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            return False
    tests().wait_until(ready, timeout, message=f"{name} to listen on port {port}")


class Server:
    """One server under test: `name`, `port`, and once started `proc` and `pid` (the listener)."""

    name = ""
    executable = ""
    proc = None

    @property
    def pid(self):
        return self.proc.pid

    def processes(self):
        """The listener and every descendant that runs the server's own executable (not the sessions'
        shells)."""
        table = process_table()
        mine, frontier = {self.proc.pid}, [self.proc.pid]
        while frontier:
            parent = frontier.pop()
            for pid, (ppid, _) in table.items():
                if ppid == parent and pid not in mine:
                    mine.add(pid)
                    frontier.append(pid)
        return [pid for pid in mine if table.get(pid, (0, ""))[1] == self.executable]

    def memory(self):
        pids = self.processes()
        return {"processes": len(pids), "rss": sum(memory_kib(p, "Rss") for p in pids),
                "pss": sum(memory_kib(p, "Pss") for p in pids)}

    def wait_idle(self, timeout=30.0):
        """Until no session of the server is left (its per-connection processes and programs reaped)."""
        tests().wait_until(lambda: not has_children(self.pid), timeout, message=f"{self.name} to be idle")


class Orxd(Server):
    """orxd from the build: `users` for pam_matrix, `path_prefix` first in its PATH (the benchmark's `su`),
    `binds` over paths in its namespace. With `binary`, another build of it (an older one to compare
    with), under another `name`."""

    name = "orxd"

    def __init__(self, tmp, users=None, path_prefix=None, binds=None, log_filter="warn", binary=None, name=None):
        self.name = name or self.name
        # Laid out as the test fixtures do: the daemon's private /tmp keeps the directory two levels up.
        self.dir = pathlib.Path(tmp) / self.name / "d0"
        self.dir.mkdir(parents=True, exist_ok=True)
        self.executable = str(pathlib.Path(binary or tests().ORXD).resolve())
        self.daemon = tests().Daemon(self.dir, users=users, path_prefix=str(path_prefix) if path_prefix else None,
                                     binds=binds, log_filter=log_filter, binary=self.executable)
        self.port = self.daemon.port

    def start(self):
        self.daemon.start()
        self.proc = self.daemon.proc

    def stop(self):
        self.daemon.stop()


class KeyServer(Server):
    """A server that root logs in to with `client_key` (made in its directory when not given)."""

    def __init__(self, tmp, client_key=None):
        self.dir = pathlib.Path(tmp) / self.name
        self.dir.mkdir(parents=True)
        self.port = tests().free_port()
        self.client_key = pathlib.Path(client_key) if client_key else make_client_key(self.dir / "client_ed25519")
        # bash reads root's ~/.bashrc even for a command given to sshd or Dropbear; what a host keeps there
        # (version managers, greetings) would be timed and counted as output. The namespace has an empty one.
        self.bashrc = self.dir / "bashrc"
        self.bashrc.write_text("")
        self.host_key = self.dir / "host_ed25519"

    def start(self):
        binds = [f"{path}={source}" for path, source in self.binds().items()]
        self.proc = subprocess.Popen([str(tests().NSRUN), *binds, f"/root/.bashrc={self.bashrc}", "--", *self.command()],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(self.dir / "stderr", "wb"), start_new_session=True)
        wait_listening(self.port, self.proc, self.name)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Sshd(KeyServer):
    name = "sshd"
    executable = SSHD

    def __init__(self, tmp, client_key=None):
        super().__init__(tmp, client_key)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(self.host_key)], check=True)
        self.authorized_keys = self.dir / "authorized_keys"
        shutil.copy(f"{self.client_key}.pub", self.authorized_keys)
        self.privsep = self.dir / "privsep"
        self.privsep.mkdir(mode=0o755)
        self.config = self.dir / "sshd_config"
        # Held sessions and concurrent logins are opened many at a time.
        self.config.write_text("\n".join([
            f"Port {self.port}", "ListenAddress 127.0.0.1", f"HostKey {self.host_key}",
            f"PidFile {self.dir / 'sshd.pid'}", f"AuthorizedKeysFile {self.authorized_keys}", "UsePAM no",
            "PermitRootLogin prohibit-password", "PubkeyAuthentication yes", "PasswordAuthentication no",
            "KbdInteractiveAuthentication no", "StrictModes no", "UseDNS no", "PrintMotd no", "PrintLastLog no",
            "MaxStartups 1000", "MaxSessions 1000", "LogLevel ERROR", ""]))

    def binds(self):
        # sshd insists on its privilege separation directory, which this host may lack.
        return {"/run/sshd": self.privsep}

    def command(self):
        return [SSHD, "-D", "-e", "-f", str(self.config)]


class Dropbear(KeyServer):
    name = "dropbear"
    executable = DROPBEAR

    def __init__(self, tmp, client_key=None):
        super().__init__(tmp, client_key)
        subprocess.run(["dropbearkey", "-t", "ed25519", "-f", str(self.host_key)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Dropbear reads ~/.ssh/authorized_keys only: root's is shown there in its own namespace.
        self.dot_ssh = self.dir / "dot_ssh"
        self.dot_ssh.mkdir(mode=0o700)
        shutil.copy(f"{self.client_key}.pub", self.dot_ssh / "authorized_keys")
        (self.dot_ssh / "authorized_keys").chmod(0o600)

    def binds(self):
        return {"/root/.ssh": self.dot_ssh}

    def command(self):
        return [DROPBEAR, "-F", "-E", "-s", "-m", "-p", f"127.0.0.1:{self.port}", "-r", str(self.host_key),
                "-P", str(self.dir / "dropbear.pid")]
