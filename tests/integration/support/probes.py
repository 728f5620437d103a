"""What a daemon process holds, read from /proc: descriptors, threads, resident memory, processor time,
children (the PAM broker apart) and the broker's transactions; waits for it to be idle or back at a
baseline; a sampler of its peaks; and a pids cgroup to hold it in."""

import asyncio
import os
import pathlib
import time

from conftest import ORXD, PAM_BROKER, wait_until


def _sanitized():
    try:
        image = ORXD.read_bytes()
    except OSError:
        return False
    return any(mark in image for mark in (b"__asan_init", b"__tsan_init", b"__ubsan_handle_"))


# A sanitizer build keeps freed memory in quarantine and shadows all of it, so its resident size says
# nothing about the daemon's own use: memory bounds are checked on plain builds only.
SANITIZED = _sanitized()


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

    def peak_rss_kib(self):
        return int(self._status()["VmHWM"].split()[0])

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


class ProcessProbe(Process):
    """The process as the load tests and bench/load compare it: descriptors, threads and zombie children,
    the descriptors counted without reading each link, as thousands of sessions hold thousands of them."""

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def snapshot(self):
        return {"descriptors": self.descriptors(), "threads": self.threads(), "zombies": len(self.zombies())}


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


def quiet_snapshot(probe, stable_for=1.0, timeout=60.0, interval=0.2):
    """The probe's snapshot once it has stayed the same for `stable_for` seconds."""
    end = time.monotonic() + timeout
    last, since = probe.snapshot(), time.monotonic()
    while time.monotonic() < end:
        time.sleep(interval)
        now = probe.snapshot()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= stable_for:
            return now
    raise AssertionError(f"the daemon did not settle: {last}")


def wait_settled(probe, baseline, timeout=120.0, interval=0.5):
    """Polls until the probe's snapshot equals the baseline; returns the last snapshot either way."""
    end = time.monotonic() + timeout
    while True:
        now = probe.snapshot()
        if now == baseline or time.monotonic() >= end:
            return now
        time.sleep(interval)


class Sampler:
    """Samples a process's thread count and resident memory in the background, keeping the peaks."""

    def __init__(self, probe, interval=0.2):
        self.probe = probe
        self.interval = interval
        self.peak_threads = 0
        self.peak_descriptors = 0
        self.peak_rss_kib = 0
        self._task = None

    def _sample(self):
        try:
            self.peak_threads = max(self.peak_threads, self.probe.threads())
            self.peak_descriptors = max(self.peak_descriptors, self.probe.descriptors())
            self.peak_rss_kib = max(self.peak_rss_kib, self.probe.rss_kib())
        except (OSError, KeyError):
            pass

    async def _run(self):
        while True:
            self._sample()
            await asyncio.sleep(self.interval)

    def start(self):
        self._task = asyncio.get_running_loop().create_task(self._run())

    async def stop(self):
        self._sample()
        self._task.cancel()
        try:
            await self._task
        except asyncio.CancelledError:
            pass


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def children(pid):
    """(pid, state) of the direct children of `pid`, the daemon's PAM broker left out."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat_line = f.read()
        except OSError:
            continue
        # The command name is in parentheses and may hold spaces; the fields after it are fixed.
        fields = stat_line[stat_line.rindex(")") + 2:].split()
        name = stat_line[stat_line.index("(") + 1:stat_line.rindex(")")]
        if int(fields[1]) == pid and name != PAM_BROKER:
            out.append((int(entry), fields[0]))
    return out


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
