"""Many concurrent sessions against one daemon, driven by asyncssh in a single process (what the daemon
holds meanwhile is support.probes' business). Used by the bounded load test and by bench/load for the
large sizes.

Every session's program is an echo: a `su` first in PATH (tests/helpers/load_echo_su.c, found by
programs.echo_su_dir) puts its terminal in raw mode without echo, prints a ready marker and becomes `cat`.
The client waits for the marker, streams random 7-bit bytes (valid UTF-8 however the transport cuts them,
and passed through a raw terminal unchanged) and reads the same number back, comparing sha256 digests."""

import asyncio
import hashlib
import os
import resource
import time
import warnings


with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # asyncssh imports ciphers that cryptography has deprecated
    import asyncssh

READY = b"ORXD-LOAD-READY\n"
# 7-bit bytes only: a multibyte character cut between two data messages would reach the program as
# replacement characters, which is the daemon's documented behaviour and not a loss.
SEVEN_BITS = bytes(i & 0x7F for i in range(256))


def raise_nofile(wanted):
    """Raises this process's descriptor limit (children such as the daemon inherit it), the hard limit too
    where this process may (as root, up to the system's fs.nr_open); returns the soft limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        try:
            with open("/proc/sys/fs/nr_open") as f:
                ceiling = min(wanted, int(f.read()))
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, ceiling))
            hard = ceiling
        except (OSError, ValueError):
            pass  # not root: the hard limit stands
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


class SessionResult:
    def __init__(self, index):
        self.index = index
        self.error = None
        self.sent = 0
        self.received = 0
        self.phase = "connect"


async def open_echo_session(port, user="alice", password="secret", compression=None):
    """Logs in with a password and opens a session with a terminal; returns once its echo is ready.
    `compression`: a list of compression names to offer, or None for asyncssh's default (which
    prefers zlib@openssh.com)."""
    options = {} if compression is None else {"compression_algs": compression}
    conn = await asyncssh.connect("127.0.0.1", port, username=user, password=password, known_hosts=None,
                                  client_keys=None, agent_path=None, preferred_auth=["password"],
                                  login_timeout=600, keepalive_interval=0, **options)
    try:
        proc = await conn.create_process(term_type="vt100", encoding=None)
        await proc.stdout.readuntil(READY)
    except BaseException:
        conn.close()
        raise
    return conn, proc


async def _stream(proc, nbytes, chunk, result):
    """Sends nbytes of random 7-bit data in chunks while reading the echo back; raises unless the
    echo has the same sha256 as what was sent (nothing lost, added or reordered)."""
    data = os.urandom(nbytes).translate(SEVEN_BITS)
    echoed = hashlib.sha256()

    async def write():
        for start in range(0, nbytes, chunk):
            piece = data[start:start + chunk]
            proc.stdin.write(piece)
            result.sent += len(piece)
            await proc.stdin.drain()

    async def read():
        while result.received < nbytes:
            piece = await proc.stdout.read(nbytes - result.received)
            if not piece:
                raise EOFError(f"end of output after {result.received} of {nbytes} bytes")
            echoed.update(piece)
            result.received += len(piece)

    await asyncio.gather(write(), read())
    if echoed.digest() != hashlib.sha256(data).digest():
        raise AssertionError(f"echo of {nbytes} bytes differs from what was sent")


async def run_load(port, sessions, nbytes, chunk=1024, user="alice", password="secret", connect_parallel=24,
                   deadline=600.0, progress=None, compression=None):
    """Opens `sessions` echo sessions (at most connect_parallel logins at a time), starts them streaming
    together once all are ready, then closes them all. Returns (results, timings) where results has one
    SessionResult per session and timings the seconds each phase took."""
    results = [SessionResult(i) for i in range(sessions)]
    conns = [None] * sessions
    procs = [None] * sessions
    gate = asyncio.Semaphore(connect_parallel)
    go = asyncio.Event()
    ready = 0
    timings = {}
    t0 = time.monotonic()

    async def one(i):
        nonlocal ready
        r = results[i]
        try:
            async with gate:
                conns[i], procs[i] = await open_echo_session(port, user, password, compression)
            ready += 1
            if progress and ready % 100 == 0:
                progress(f"{ready} sessions ready")
            r.phase = "wait"
            await go.wait()
            r.phase = "stream"
            await _stream(procs[i], nbytes, chunk, r)
            r.phase = "done"
        except Exception as e:  # every failure is reported per session; none may stop the others
            r.error = f"{type(e).__name__}: {e}"

    tasks = [asyncio.ensure_future(one(i)) for i in range(sessions)]

    async def open_then_go():
        while ready + sum(1 for r in results if r.error) < sessions:
            await asyncio.sleep(0.05)
        timings["connect"] = time.monotonic() - t0
        go.set()

    opener = asyncio.ensure_future(open_then_go())
    done, pending = await asyncio.wait(tasks + [opener], timeout=deadline)
    for t in pending:
        t.cancel()
    for i in range(sessions):
        if results[i].error is None and results[i].phase != "done":
            results[i].error = f"stalled in phase {results[i].phase} ({results[i].received} of {nbytes} bytes back)"
    timings["stream"] = time.monotonic() - t0 - timings.get("connect", 0.0)

    t1 = time.monotonic()
    for conn in conns:
        if conn is not None:
            conn.close()
    await asyncio.gather(*(c.wait_closed() for c in conns if c is not None), return_exceptions=True)
    timings["close"] = time.monotonic() - t1
    return results, timings
