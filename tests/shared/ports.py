"""Loopback ports for the tests and their harnesses.

TAVO_TEST_PORTS=LOW-HIGH keeps every port the tests listen on within that range, so that runs
side by side on one machine, each given a range of its own, never meet. Without it, a port the
tests choose comes from 20000-32767, below the range the system hands out for port 0 and for
outgoing connections (32768-60999 on Linux), and servers that can name their own port take
port 0.

As a program: `ports.py [LOW HIGH]` prints a free port (the configured range wins over the one
given).
"""
import os
import random
import socket
import sys

DEFAULT_RANGE = (20000, 32767)
ANY = "127.0.0.1:0"  # a listen address that lets the server pick; see listen_address


def configured():
    """The range of TAVO_TEST_PORTS, or None when it is not set."""
    text = os.environ.get("TAVO_TEST_PORTS", "").strip()
    if not text:
        return None
    low, sep, high = text.partition("-")
    try:
        if not sep:
            raise ValueError
        lo, hi = int(low), int(high)
    except ValueError:
        raise SystemExit(f"TAVO_TEST_PORTS must be LOW-HIGH (for example 21000-21999), not {text!r}")
    if not 1024 <= lo <= hi <= 65535:
        raise SystemExit(f"TAVO_TEST_PORTS must lie within 1024-65535 with LOW <= HIGH, not {text!r}")
    return lo, hi


def free_port(low=None, high=None):
    """A port nobody listens on at this moment, at random within the range."""
    lo, hi = configured() or ((low, high) if low is not None else DEFAULT_RANGE)
    for _ in range(500):
        port = random.randint(lo, hi)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError(f"no free loopback port in {lo}-{hi}")


def listen_address(address=ANY):
    """`address`, with ANY turned into a free port of the configured range when there is one.
    A server started on a chosen port may still lose it to another process before it binds;
    callers start it again on a new address when it reports "Address already in use"."""
    if address != ANY or configured() is None:
        return address
    return f"127.0.0.1:{free_port()}"


if __name__ == "__main__":
    args = sys.argv[1:]
    try:
        print(free_port(int(args[0]), int(args[1])) if len(args) == 2 else free_port())
    except RuntimeError as e:
        sys.exit(str(e))
