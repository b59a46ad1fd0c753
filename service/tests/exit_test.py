#!/usr/bin/python3
"""The service stops cleanly with work under way, run under AddressSanitizer: open change
streams, a body half sent, a reply nobody reads, idle and half-header connections. Loopback
only, bounded to well under a minute.

Environment: TAVO_SYNC_ASAN_BIN, the service built by the fuzz preset (build/fuzz/bin/tavo-sync-asan).
"""
import os
import signal
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ASAN_BIN = os.environ.get("TAVO_SYNC_ASAN_BIN",
                          os.path.join(HERE, "..", "..", "build", "fuzz", "bin", "tavo-sync-asan"))
os.environ["TAVO_SYNC_BIN"] = ASAN_BIN
# Any report is an error: leaks at exit included, and UBSan's findings end the process too.
os.environ.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0:exitcode=23")
os.environ.setdefault("UBSAN_OPTIONS", "halt_on_error=1:exitcode=24:print_stacktrace=1")
sys.path.insert(0, HERE)
from abuse_test import head  # noqa: E402
from http_test import Server, op, scratch_dir, todo  # noqa: E402


class OrderlyExit(unittest.TestCase):
    def test_stop_with_streams_requests_and_replies_under_way(self):
        # A long header timeout keeps idle connections open when the service stops.
        server = Server("sqlite:" + os.path.join(scratch_dir(self), "sync.db"), "--events-heartbeat", "1",
                        "--header-timeout", "60s")
        c = server.client()
        token, _ = c.sign_in()
        c.ok("POST", "/sync/push", {"operations": [op(todo(f"x{i}", notes="n" * 4000)) for i in range(300)]}, token)
        held = []

        def connect(payload):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            if payload:
                s.sendall(payload)
            held.append(s)
            return s

        streams = [connect(head("GET", "/sync/events?cursor=0", token=token)) for _ in range(3)]
        for s in streams:
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200"))
        connect(head("POST", "/sync/push", 1 << 20, token) + b'{"operations": [')  # a body half sent
        for _ in range(3):
            connect(head("GET", "/todos", token=token))  # replies nobody reads
        connect(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n")  # a header never finished
        connect(b"")  # idle
        time.sleep(1)
        began = time.monotonic()
        code = server.stop(signal.SIGTERM)
        took = time.monotonic() - began
        for s in held:
            s.close()
        log = "".join(server.log)
        report = max(log.find("AddressSanitizer"), log.find("runtime error"))
        self.assertEqual(report, -1, log[max(report - 200, 0):report + 3000])
        self.assertEqual(code, 0, log[-4000:])
        self.assertIn("tavo-sync stopped", log)
        print(f"\n  stopped in {took:.1f} s with streams, a half body and unread replies", file=sys.stderr)


if __name__ == "__main__":
    if not os.path.exists(ASAN_BIN):
        sys.exit(f"exit_test: {ASAN_BIN} is missing; build it with the fuzz preset")
    unittest.main(verbosity=2)
