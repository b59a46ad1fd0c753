#!/usr/bin/python3
"""Peak resident memory of tavo-sync (defaults) under each attack, next to its memory budget.
Loopback only; each attack is bounded in count and time. Prints figures, asserts nothing."""
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "service", "tests"))
from abuse_test import head, raw_request, status_kib  # noqa: E402
from http_test import Client, Server, op, todo  # noqa: E402

MiB = 1024 * 1024


def parallel(n, fn):
    threads = [threading.Thread(target=fn, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)


def main(work):
    server = Server("sqlite:" + os.path.join(work, "attack.db"), "--rate-limit", "0")
    pid = server.proc.pid

    def report(name, note=""):
        print(f"{name:<48} peak {status_kib(pid, 'VmHWM') / 1024:6.0f} MiB  now {status_kib(pid, 'VmRSS') / 1024:5.0f} MiB"
              f"  (budget 512 MiB of bodies with their parse, bound 1024 MiB){note}")

    try:
        report("at rest")
        # Replies first: they should cost little, and the peak only grows from here.
        c = Client(server.port)
        own, _ = c.sign_in()
        c.ok("POST", "/sync/push", {"operations": [op(todo("big", notes="n" * (1000 * 1024)), action="create")]}, own)
        stale = {"operations": [op(todo("big", title=f"stale {i}")) for i in range(200)]}
        _, reply, _ = c.request("POST", "/sync/push", stale, own)
        report("200 stale operations on a 1000 KiB record", f"; reply {len(json.dumps(reply)) / MiB:.2f} MiB")
        zeros = b'{"todos": [' + b"0," * (2 * MiB - 1) + b'0], "categories": [], "settings": {}}'
        _, reply, _ = c.request("POST", "/sync/migrate", token=own, raw=zeros)
        report("a 4 MiB migrate of 0 entries", f"; reply {len(json.dumps(reply))} bytes")
        junk = b'{"operations": [' + b" " * (60 * MiB) + b"]}"
        parallel(8, lambda i: raw_request(server.port, head("POST", "/sync/push", len(junk)), junk, timeout=120))
        report("8 unauthenticated 60 MiB pushes")

        token, _ = Client(server.port).sign_in()
        body = json.dumps({"operations": [op(todo(f"t{i}", notes="n" * 900)) for i in range(40000)]}).encode()
        answers = []
        parallel(6, lambda i: answers.append(raw_request(server.port, head("POST", "/sync/push", len(body), token),
                                                         body, source=f"127.0.0.{10 + i}", timeout=300)))
        report("6 signed-in 45 MiB pushes, 6 addresses",
                f"; answers {sorted(a.split()[1] for a in answers)}")

        snaps = []
        parallel(4, lambda i: snaps.append(raw_request(server.port, head("GET", "/todos", token=token),
                                                       source=f"127.0.0.{20 + i}", timeout=300)))
        report("4 parallel snapshots of a 40 MiB account", f"; answers {sorted(s.split()[1] for s in snaps)}")

        pages = []
        parallel(16, lambda i: pages.append(raw_request(server.port, head("GET", "/sync/pull?cursor=0&limit=1000", token=token),
                                                        source=f"127.0.0.{30 + i}", timeout=300)))
        report("16 parallel pulls of 1000-record pages")

        import socket

        def endless_chunk_line(i):
            # A chunk-size line that never ends: cut at its bound, whatever follows.
            s = socket.create_connection(("127.0.0.1", server.port), timeout=30, source_address=(f"127.0.0.{50 + i}", 0))
            s.sendall(head("POST", "/auth/send-code", extra="Transfer-Encoding: chunked\r\n") + b"1;ext=")
            try:
                for _ in range(150 * MiB // (64 * 1024)):
                    s.sendall(b"x" * 64 * 1024)
            except OSError:
                pass  # cut, as it should be
            s.close()
        parallel(4, endless_chunk_line)
        report("4 endless chunk-size lines of up to 150 MiB")

        taken = "".join("\\u%04x" % cp for cp in range(0xE000, 0xF8FF))
        surrogates = ('{"email":"' + taken + "\\ud800x" * ((4 * MiB - len(taken)) // 7) + '"}').encode()
        began = time.monotonic()
        parallel(4, lambda i: raw_request(server.port, head("POST", "/auth/send-code", len(surrogates)), surrogates,
                                          source=f"127.0.0.{60 + i}", timeout=300))
        report("4 parallel 4 MiB surrogate-escape bodies", f"; answered in {time.monotonic() - began:.1f} s")

        small, _ = Client(server.port).sign_in()
        for batch in range(4):
            Client(server.port).ok("POST", "/sync/push", {"operations": [op(todo(f"u{batch}-{i}", notes="n" * 5400))
                                                                      for i in range(250)]}, small)
        unread = []
        for i in range(20):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.bind((f"127.0.0.{70 + i}", 0))
            s.connect(("127.0.0.1", server.port))
            s.sendall(head("GET", "/todos", token=small))
            unread.append(s)
        time.sleep(3)
        report("20 unread snapshots of a 5.4 MiB account")
        began = time.monotonic()
        while time.monotonic() - began < 60:
            if raw_request(server.port, head("GET", "/todos", token=small), source="127.0.0.99").startswith("HTTP/1.1 200"):
                break
            time.sleep(1)
        report("  ... after they were dropped", f"; budget back after {time.monotonic() - began + 3:.0f} s")
        for s in unread:
            s.close()

        flood = []
        for i in range(400):
            try:
                f = socket.create_connection(("127.0.0.1", server.port), timeout=5)
                f.sendall(b"GET /api/health HTTP/1.1\r\nHost: x\r\n")
                flood.append(f)
            except OSError:
                pass
        began = time.monotonic()
        status = raw_request(server.port, head("GET", "/health"), source="127.0.0.100", timeout=10)
        report("400 half-header connections from one address",
               f"; another address answered {status.split()[1]} in {(time.monotonic() - began) * 1000:.0f} ms")
        for f in flood:
            f.close()

        held = []
        for i in range(600):
            try:
                held.append(socket.create_connection(("127.0.0.1", server.port), timeout=5,
                                                     source_address=(f"127.0.1.{i % 200 + 1}", 0)))
            except OSError:
                break
        time.sleep(1)
        report(f"{len(held)} idle connections")
        for s in held:
            s.close()
    finally:
        server.stop()


if __name__ == "__main__":
    main(sys.argv[1])
