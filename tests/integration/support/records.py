"""What the daemon writes about connections: the audit records of one connection picked out of its syslog
stream, and the operational log (standard error) split into records."""

import re
import struct

from conftest import wait_until

RECORD_LINE = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) ([^\]]+)\] (.*)$")

# The same records read from the raw bytes: a record runs from its header through its indented
# continuation lines. Other lines are not the daemon's (pam_wrapper's own messages, written by the PAM
# broker to the same standard error) and end the record before them.
RAW_RECORD = re.compile(r"^\[(\S+) (\w+)\s+(\S+)\] (.*?\n)(?=^(?!    )|\Z)", re.M | re.S)


def records_of(daemon, peer):
    """The audit records of one connection, in arrival order, with their PRI."""
    suffix = " " + peer
    return [(pri, text) for pri, text in daemon.syslog.messages() if text.endswith(suffix)]


def wait_records(daemon, peer, last, timeout=20.0):
    """Waits until the connection's records end with `last` (the disconnect record) and returns them."""
    return wait_until(lambda: (r := records_of(daemon, peer)) and r[-1][1] == last and r, timeout,
                      message=f"syslog record {last!r}")


def log_records(daemon):
    """The operational log as (level, target, message) for every record; continuation lines are joined."""
    out = []
    for line in daemon.log().splitlines():
        m = RECORD_LINE.match(line)
        if m:
            out.append([m.group(1).strip(), m.group(2), m.group(3)])
        elif line.startswith("    ") and out:
            out[-1][2] += "\n" + line[4:]
    return [tuple(r) for r in out]


def raw_log(daemon):
    """The operational log as written: Daemon.log() reads it with newline translation, which would hide a
    carriage return."""
    return daemon.stderr_path.read_bytes().decode("utf-8", "replace")


def raw_log_records(daemon):
    """(level, target, message) of every operational record as written, carriage returns kept;
    continuation lines lose their indent."""
    return [(m.group(2), m.group(3), m.group(4)[:-1].replace("\n    ", "\n"))
            for m in RAW_RECORD.finditer(raw_log(daemon))]


def settled(daemon):
    """Waits until every connection has ended and its disconnect record, the last it writes, has been
    read from the syslog socket (one queue, in order: so has every record before it). A count taken
    after this sees neither an earlier test's late records nor misses one of its own still queued."""
    wait_until(lambda: connections_ended(daemon), message="every connection's end")
    ended = daemon.log().count("] Disconnected from ")
    wait_until(lambda: sum(text.startswith("Disconnected from ") for _, text in daemon.syslog.messages()) >= ended,
               message="every disconnect record in syslog")


def connections_ended(daemon):
    """True once every connection the daemon announced has written its disconnect record. Counted in
    the operational log (level info), which loses nothing, unlike a syslog socket that a busy test
    process may drain too slowly for the daemon's send timeout."""
    log = daemon.log()
    return log.count("] Connected from ") == log.count("] Disconnected from ")


# struct utmp on Linux (x86-64 and the other 64-bit ABIs with 32-bit times in utmp): 384 bytes.
UTMP = struct.Struct("<hxxi32s4s32s256s4xi8x16s20x")
USER_PROCESS, DEAD_PROCESS = 7, 8


def login_records(path, with_address=False):
    """(type, pid, line, user, host) of every record of a utmp or wtmp file."""
    data = path.read_bytes()
    out = []
    for offset in range(0, len(data) - len(data) % UTMP.size, UTMP.size):
        kind, pid, line, _, user, host, _, address = UTMP.unpack_from(data, offset)
        out.append((kind, pid, line.rstrip(b"\0").decode(), user.rstrip(b"\0").decode(),
                    host.rstrip(b"\0").decode()) + ((address,) if with_address else ()))
    return out
