#!/usr/bin/python3
"""Holds change-event streams open against a running tavo-sync and reports the service's memory.

  streams.py rss  PORT PID COUNT              open COUNT idle streams (100 accounts), print RSS
  streams.py hold PORT COUNT EMAIL_PATTERN N  open COUNT streams spread over the N accounts
                                              EMAIL_PATTERN % i, read them until stdin closes
"""
import json
import resource
import selectors
import socket
import sys
import urllib.request


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def sign_in(port, email):
    def post(path, body):
        req = urllib.request.Request(f"http://127.0.0.1:{port}/api{path}", json.dumps(body).encode(),
                                     {"content-type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())
    code = post("/auth/send-code", {"email": email})["devCode"]
    return post("/auth/verify", {"email": email, "code": code})["token"]


def open_stream(port, token, i):
    # Many devices: spread over 64 loopback addresses, since one address holds at most a fair
    # share of the service's connections.
    s = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(f"127.0.2.{i % 64 + 1}", 0))
    s.sendall((f"GET /api/sync/events?cursor=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               f"Authorization: Bearer {token}\r\n\r\n").encode())
    head = b""
    while b"event: ready" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("stream closed: " + head.decode(errors="replace"))
        head += chunk
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(head.split(b"\r\n", 1)[0].decode())
    s.setblocking(False)
    return s


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def main():
    raise_file_limit()
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "rss":
        pid, count = int(sys.argv[3]), int(sys.argv[4])
        tokens = [sign_in(port, f"rss-{i}@example.com") for i in range(100)]
        before = rss_kib(pid)
        streams = [open_stream(port, tokens[i % len(tokens)], i) for i in range(count)]
        after = rss_kib(pid)
        print(f"{'service RSS, no streams':38} {before / 1024:7.1f} MiB")
        print(f"{f'service RSS, {count} idle streams':38} {after / 1024:7.1f} MiB"
              f"   ({(after - before) / count:.1f} KiB per stream)")
        for s in streams:
            s.close()
        return
    count, pattern, accounts = int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
    tokens = [sign_in(port, pattern % i) for i in range(accounts)]
    sel = selectors.DefaultSelector()
    for i in range(count):
        sel.register(open_stream(port, tokens[i % accounts], i), selectors.EVENT_READ)
    sel.register(sys.stdin, selectors.EVENT_READ)
    print("open", flush=True)
    events = 0
    while True:
        for key, _ in sel.select():
            if key.fileobj is sys.stdin:
                sys.stdin.read()
                print(f"{'change events delivered':38} {events:7d}", file=sys.stderr)
                return
            data = key.fileobj.recv(65536)
            if not data:
                sel.unregister(key.fileobj)
                continue
            events += data.count(b"event: change")


if __name__ == "__main__":
    main()
