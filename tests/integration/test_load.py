"""Load: hundreds of concurrent sessions streaming checksummed data both ways through one daemon, and
session churn; afterwards the daemon holds no more descriptors, threads or zombie children than before.
The large sizes are in bench/load."""

import asyncio
import os
import time

import pytest

from conftest import wait_until
from support import load, probes, programs
from support.records import connections_ended

pytestmark = pytest.mark.concurrency

# 500 concurrent sessions with one asyncssh client process take well under two minutes on two cores. A
# sanitized daemon runs the same code several times slower; what its run looks for, memory and thread
# faults, 200 sessions bring out as well: still hundreds of connection threads side by side.
SESSIONS = int(os.environ.get("ORXD_LOAD_SESSIONS", "200" if probes.SANITIZED else "500"))
BYTES_PER_SESSION = 32 * 1024
DEADLINE = 600.0


@pytest.fixture
def echo_daemon(daemon_factory):
    """A daemon whose sessions are raw echoes, with descriptor limits that fit the load (it inherits ours)."""
    # The daemon needs about five descriptors per session (socket, wake-up, terminal twice, pidfd).
    limit = load.raise_nofile(65536)
    if limit < 6 * SESSIONS + 256:
        pytest.skip(f"descriptor limit {limit} is too low for {SESSIONS} sessions")
    d = daemon_factory(path_prefix=str(programs.echo_su_dir()), log_filter="info").start()
    d.probe = probes.ProcessProbe(d.proc.pid)
    return d


def baseline(d):
    """The daemon's holdings once one complete session has come and gone (lazy set-up included)."""
    results, _ = asyncio.run(load.run_load(d.port, 1, 1024))
    assert results[0].error is None, results[0].error
    wait_until(lambda: connections_ended(d), 30, message="the warm-up connection to end")
    return probes.quiet_snapshot(d.probe)


def assert_back_to(d, base):
    wait_until(lambda: connections_ended(d), 120, message="every connection to write its disconnect record")
    after = probes.wait_settled(d.probe, base, timeout=120)
    assert after == base, f"the daemon holds more than before the load: {after} after, {base} before"


def disconnect_records(d):
    marker = "] Disconnected from user alice "
    return [line[line.index(marker) + 2:] for line in d.log().splitlines() if marker in line]


def test_concurrent_sessions_echo_every_byte_and_leave_nothing_behind(echo_daemon):
    d = echo_daemon
    base = baseline(d)
    before = len(disconnect_records(d))

    results, timings = asyncio.run(load.run_load(d.port, SESSIONS, BYTES_PER_SESSION, deadline=DEADLINE))

    failed = [f"session {r.index}: {r.error}" for r in results if r.error]
    assert not failed, f"{len(failed)} of {SESSIONS} sessions failed ({timings}):\n" + "\n".join(failed[:20])
    assert all(r.sent == r.received == BYTES_PER_SESSION for r in results)
    assert_back_to(d, base)
    # Every connection wrote exactly one disconnect record, each with its own peer.
    records = disconnect_records(d)[before:]
    assert len(records) == SESSIONS and len(set(records)) == SESSIONS


async def side_by_side_sessions(port, connections, idle_probe):
    """Each connection opens two sessions; the client closes the first while its program runs, and the
    second still echoes; then, with all connections still open, `idle_probe` runs."""
    opened = []
    try:
        for _ in range(connections):
            conn, first = await load.open_echo_session(port)
            opened.append(conn)
            second = await conn.create_process(term_type="vt100", encoding=None)
            await second.stdout.readuntil(load.READY)
            first.close()
            await asyncio.wait_for(first.wait_closed(), 60)
            second.stdin.write(b"side by\r")
            assert await asyncio.wait_for(second.stdout.readexactly(8), 60) == b"side by\r"
        await asyncio.get_running_loop().run_in_executor(None, idle_probe)
    finally:
        for conn in opened:
            conn.close()
        await asyncio.gather(*(c.wait_closed() for c in opened), return_exceptions=True)


def test_sessions_side_by_side_leave_no_busy_loop_and_nothing_behind(echo_daemon):
    # Two sessions on each connection; the client has closed the first while its program ran, which hangs
    # that program up. The connections stay open and must go back to sleep (a stale watch once made one
    # spin), with only the second session's program left; once they end, every program is reaped.
    d = echo_daemon
    base = baseline(d)
    connections = 20

    def idle_probe():
        deadline = time.monotonic() + 60
        while len(d.probe.children()) != connections:
            assert time.monotonic() < deadline, \
                f"{connections} programs expected, the daemon has these children: {d.probe.children()}"
            time.sleep(0.2)
        start = d.probe.cpu_seconds()
        time.sleep(3)
        used = d.probe.cpu_seconds() - start
        # Idle connections cost nothing; one spinning thread alone would take a large share of 3 s.
        assert used < 0.5, f"the daemon used {used:.2f} s of CPU in 3 s with {connections} idle connections"

    asyncio.run(side_by_side_sessions(d.port, connections, idle_probe))
    assert_back_to(d, base)
