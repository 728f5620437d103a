#!/usr/bin/python3
"""A simulated router console on the far end of a pseudo-serial line.

Usage: fake_router.py DEVICE [HOSTNAME]

Opens DEVICE (for example the peer end of a socat pty pair), echoes what is typed, and answers each
carriage return the way a router's console port does: the command's output, then the prompt
"<HOSTNAME>>" (Router> by default). Known commands: "show version", "show clock", "help"; an empty
line just prints the prompt again. It runs until the line goes away or it is terminated."""

import datetime
import os
import sys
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


def serve(fd, hostname):
    line = b""
    while True:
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
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    hostname = (sys.argv[2] if len(sys.argv) == 3 else "Router").encode()
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    serve(fd, hostname)


if __name__ == "__main__":
    main()
