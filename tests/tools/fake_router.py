#!/usr/bin/python3
"""A simulated router console on the far end of a pseudo-serial line.

Usage: fake_router.py [--syslog-every SECONDS] DEVICE [HOSTNAME]

Opens DEVICE (for example the peer end of a socat pty pair), echoes what is typed, and answers each
carriage return the way a router's console port does: the command's output, then the prompt
"<HOSTNAME>>" (Router> by default). Known commands: "show version", "show clock", "help"; an empty
line just prints the prompt again. With --syslog-every it also prints a timestamped, syslog-like
message line every SECONDS seconds, as a router's console does whether anybody watches or not. It
runs until the line goes away or it is terminated."""

import argparse
import datetime
import os
import select
import time
import tty

COMMANDS = {
    b"show version": b"ORX fake router, software version 1.0 (simulated console)\r\n",
    b"help": b"Commands: show version, show clock, help\r\n",
}


def answer(line, hostname):
    line = line.strip()
    if line == b"show clock":
        out = datetime.datetime.now().strftime("%H:%M:%S %a %b %d %Y").encode() + b"\r\n"
    elif line in COMMANDS:
        out = COMMANDS[line]
    elif line:
        out = b"% Unknown command: " + line + b"\r\n"
    else:
        out = b""
    return out + hostname + b">"


def syslog_line(hostname, count):
    stamp = datetime.datetime.now().strftime("%b %d %H:%M:%S").encode()
    return b"\r\n" + stamp + b" " + hostname + b" syslog: heartbeat %d: all interfaces up\r\n" % count


def serve(fd, hostname, every=None):
    line = b""
    count = 0
    next_line = time.monotonic() + every if every else None
    while True:
        if next_line is not None:
            wait = max(0.0, next_line - time.monotonic())
            if not select.select([fd], [], [], wait)[0]:
                count += 1
                os.write(fd, syslog_line(hostname, count) + hostname + b">" + line)
                next_line += every
                continue
        try:
            data = os.read(fd, 1024)
        except OSError:  # EIO: the line is gone
            return
        if not data:
            return
        out = b""
        for byte in data:
            c = bytes([byte])
            if c == b"\r":
                out += b"\r\n" + answer(line, hostname)
                line = b""
            elif c == b"\n":
                continue
            elif c in (b"\x7f", b"\x08"):
                if line:
                    line = line[:-1]
                    out += b"\x08 \x08"
            else:
                line += c
                out += c
        os.write(fd, out)


def main():
    parser = argparse.ArgumentParser(usage=__doc__.splitlines()[2][len("Usage: "):])
    parser.add_argument("--syslog-every", type=float, metavar="SECONDS")
    parser.add_argument("device")
    parser.add_argument("hostname", nargs="?", default="Router")
    args = parser.parse_args()
    fd = os.open(args.device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    serve(fd, args.hostname.encode(), args.syslog_every)


if __name__ == "__main__":
    main()
