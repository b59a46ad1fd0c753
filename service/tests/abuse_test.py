#!/usr/bin/python3
"""The sync service under hostile and careless clients, over real HTTP on loopback only.
Each test is bounded in time and in the traffic it sends; the whole file takes a few minutes.

Environment: TAVO_SYNC_BIN as for http_test.py.
"""
import json
import os
import re
import resource
import signal
import sqlite3
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_test import BIN, PG_URL, Client, Server, fresh_pg_database, op, scratch_dir, todo  # noqa: E402
from events_test import Stream  # noqa: E402

MiB = 1024 * 1024


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(field + " missing")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def raw_request(port, head, body=b"", source="127.0.0.1", timeout=30):
    """Sends a request as raw bytes from `source`, the body from a thread of its own so that a
    reply sent before the body was read is seen; returns the status line and headers."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))

    def send_body():
        try:
            for at in range(0, len(body), 256 * 1024):
                s.sendall(body[at:at + 256 * 1024])
        except OSError:
            pass  # refused before the body: the reply is already on its way

    try:
        s.sendall(head)
        sender = threading.Thread(target=send_body, daemon=True)
        sender.start()
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        return reply.split(b"\r\n\r\n")[0].decode("latin-1")
    finally:
        s.close()


def head(method, path, length=None, token=None, extra=""):
    h = f"{method} /api{path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    if length is not None:
        h += f"Content-Length: {length}\r\n"
    if token:
        h += f"Authorization: Bearer {token}\r\n"
    return (h + extra + "\r\n").encode()


class Abuse(unittest.TestCase):
    def setUp(self):
        self.server = Server("sqlite:" + os.path.join(scratch_dir(self), "sync.db"), *self.flags())
        self.addCleanup(self.server.stop)
        self.c = self.server.client()

    def flags(self):
        return []

    def pid(self):
        return self.server.proc.pid


class Memory(Abuse):
    def test_unauthenticated_large_bodies_are_refused_unread(self):
        base = status_kib(self.pid(), "VmHWM")
        body = b'{"operations": [' + b" " * (60 * MiB) + b"]}"
        replies = [None] * 8

        def attack(i):
            extra = "Expect: 100-continue\r\n" if i % 2 else ""
            replies[i] = raw_request(self.server.port, head("POST", "/sync/push", len(body), extra=extra),
                                     body, timeout=60)

        threads = [threading.Thread(target=attack, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(90)
        for r in replies:
            self.assertTrue(r.startswith("HTTP/1.1 401"), r)
            self.assertNotIn("100 Continue", r)
        grown = (status_kib(self.pid(), "VmHWM") - base) / 1024
        print(f"\n  8 unauthenticated 60 MiB pushes: peak resident grew {grown:.0f} MiB", file=sys.stderr)
        self.assertLess(grown, 100)

    def test_parallel_large_pushes_are_all_answered_within_the_budget(self):
        token, _ = self.c.sign_in()
        ops = [op(todo(f"t{i}", notes="n" * 900)) for i in range(40000)]
        body = json.dumps({"operations": ops}).encode()  # about 45 MiB
        replies = [None] * 6

        def push(i):
            replies[i] = raw_request(self.server.port, head("POST", "/sync/push", len(body), token), body,
                                     timeout=300)

        threads = [threading.Thread(target=push, args=(i,)) for i in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        statuses = sorted(int(r.split()[1]) for r in replies)
        self.assertIn(200, statuses)
        self.assertTrue(set(statuses) <= {200, 503}, statuses)
        for r in replies:
            if " 503 " in r.split("\r\n")[0]:
                self.assertIn("\r\nRetry-After: 5", r)
        peak = status_kib(self.pid(), "VmHWM") / 1024
        print(f"\n  6 parallel 45 MiB pushes: {statuses}, peak resident {peak:.0f} MiB "
              f"(budget 512 MiB of bodies with their parse, bound 1024 MiB)", file=sys.stderr)
        self.assertLess(peak, 1024)


class Connections(Abuse):
    def flags(self):
        return ["--header-timeout", "2s", "--max-connections-per-client", "40"]

    def setUp(self):
        super().setUp()
        # A low open-file limit, as on a small host: the service fits its caps under it.
        self.server.stop()
        self.server.args = ["prlimit", "--nofile=256:256"] + self.server.args
        self.server.start()
        self.c = self.server.client()

    def test_idle_and_half_header_connections_neither_spin_nor_lock_others_out(self):
        held = []
        for i in range(120):
            try:
                s = socket.create_connection(("127.0.0.1", self.server.port), timeout=5,
                                             source_address=("127.0.0.2", 0))
                if i % 2:
                    s.sendall(b"POST /api/sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\n")  # never finished
                held.append(s)
            except OSError:
                pass
        cpu = cpu_seconds(self.pid())
        time.sleep(1)
        # Another address is served while the first holds all it may.
        self.assertEqual(Client(self.server.port).ok("GET", "/health")["ok"], True)
        status = raw_request(self.server.port, head("GET", "/health"), source="127.0.0.3")
        self.assertTrue(status.startswith("HTTP/1.1 200"), status)
        # The header timeout frees them: after it the first address is served again.
        time.sleep(2.5)
        status = raw_request(self.server.port, head("GET", "/health"), source="127.0.0.2")
        self.assertTrue(status.startswith("HTTP/1.1 200"), status)
        spent = cpu_seconds(self.pid()) - cpu
        for s in held:
            s.close()
        self.assertLess(spent, 1.0, "the service spun while connections were held")

    def test_slow_but_live_uploads_finish_and_stalled_ones_are_cut(self):
        token, _ = self.c.sign_in()
        notes = "n" * 4000
        ops = [op(todo(f"s{i}", notes=notes)) for i in range(1000)]
        body = json.dumps({"operations": ops}).encode()  # about 4 MiB
        outcome = {}

        def slow():
            s = socket.create_connection(("127.0.0.1", self.server.port), timeout=60)
            s.sendall(head("POST", "/sync/push", len(body), token))
            start = time.monotonic()
            rate = 100 * 1024
            for at in range(0, len(body), 10 * 1024):
                s.sendall(body[at:at + 10 * 1024])
                pause = start + (at + 10 * 1024) / rate - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
            outcome["slow"] = s.recv(65536).split(b"\r\n")[0]
            s.close()

        def stalled():
            s = socket.create_connection(("127.0.0.1", self.server.port), timeout=60)
            s.sendall(head("POST", "/sync/push", len(body), token) + body[:2048])
            start = time.monotonic()
            outcome["stalled"] = (s.recv(65536), time.monotonic() - start)
            s.close()

        threads = [threading.Thread(target=slow), threading.Thread(target=stalled)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(90)
        self.assertEqual(outcome["slow"], b"HTTP/1.1 200 OK")
        closed, waited = outcome["stalled"]
        self.assertEqual(closed, b"")
        self.assertLess(waited, 40)

    def test_framing_that_could_smuggle_a_request_is_refused_and_closed(self):
        cases = [
            "Transfer-Encoding: chunked, identity\r\nContent-Length: 5\r\n",
            "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n",
            "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
            "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
            "Transfer-Encoding: identity\r\n",
        ]
        for extra in cases:
            with self.subTest(extra):
                raw = (f"POST /api/auth/send-code HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       f"{extra}\r\n0\r\n\r\nGET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").encode()
                s = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
                s.sendall(raw)
                reply = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
                s.close()
                self.assertTrue(reply.startswith(b"HTTP/1.1 400"), reply[:60])
                self.assertEqual(reply.count(b"HTTP/1.1"), 1, "the smuggled request was answered")


class CrossSite(Abuse):
    def test_simple_cross_site_posts_are_refused_and_change_nothing(self):
        address = "victim@example.com"
        cases = [
            # headers, expected status
            ({"content-type": "text/plain"}, 415),
            ({"content-type": "application/x-www-form-urlencoded"}, 415),
            ({"content-type": "application/json", "origin": "http://evil.test"}, 403),
            ({"content-type": "text/plain", "origin": "http://evil.test"}, 403),
        ]
        for headers, expected in cases:
            with self.subTest(headers):
                got, body, _ = self.c.request("POST", "/auth/send-code",
                                              raw=json.dumps({"email": address}).encode(), headers=headers)
                self.assertEqual(got, expected, body)
        # None of them sent a code: the address still has its whole allowance of five.
        for _ in range(5):
            self.c.ok("POST", "/auth/send-code", {"email": address})


class Accounts(Abuse):
    def flags(self):
        return ["--session-idle", "3s", "--max-records", "5", "--max-stored-bytes", "65536"]

    def test_quota_refuses_what_grows_the_account_and_sessions_end_when_idle(self):
        token, _ = self.c.sign_in()
        ops = [op(todo(f"q{i}")) for i in range(7)]
        results = self.c.ok("POST", "/sync/push", {"operations": ops}, token)["results"]
        self.assertEqual([r.get("code", r["status"]) for r in results], ["applied"] * 5 + ["QUOTA_EXCEEDED"] * 2)
        self.assertTrue(results[5]["message"])
        big = op(todo("q0", version=2, notes="n" * 70000))
        self.assertEqual(self.c.ok("POST", "/sync/push", {"operations": [big]}, token)["results"][0]["code"],
                         "QUOTA_EXCEEDED")
        settings = {f"s{i}": "x" * 1000 for i in range(50)}  # the settings flood of a free account
        reply = self.c.ok("POST", "/sync/migrate", {"todos": [], "categories": [], "settings": settings}, token)
        self.assertEqual(len(reply["rejected"]), 50)
        self.assertEqual(len(self.c.ok("GET", "/todos", token=token)["todos"]), 5)
        # In use the session lives on; three seconds unused and it has ended.
        for _ in range(3):
            time.sleep(1.5)
            self.assertEqual(self.c.request("GET", "/auth/me", token=token)[0], 200)
        time.sleep(3.5)
        got, body, _ = self.c.request("GET", "/sync/pull?cursor=0", token=token)
        self.assertEqual((got, body["code"]), (401, "UNAUTHORIZED"))

    def test_guessing_a_code_is_budgeted_per_address(self):
        address = "guessed@example.com"
        tries = 0
        for _ in range(2):
            code = self.c.ok("POST", "/auth/send-code", {"email": address})["devCode"]
            wrong = "000000" if code != "000000" else "111111"
            for _ in range(5):
                got, body, _ = self.c.request("POST", "/auth/verify", {"email": address, "code": wrong})
                self.assertEqual(body["code"], "INVALID_CODE")
                tries += 1
        code = self.c.ok("POST", "/auth/send-code", {"email": address})["devCode"]
        got, body, _ = self.c.request("POST", "/auth/verify", {"email": address, "code": code})
        self.assertEqual((got, body["code"], body["error"]), (429, "TOO_MANY_ATTEMPTS", "尝试次数过多，请重新获取验证码"))


class ReplySizes(Abuse):
    """A reply is bounded by what the request and the account hold, not by their product."""

    def peak_growth_mib(self, base_kib):
        return (status_kib(self.pid(), "VmHWM") - base_kib) / 1024

    def test_stale_operations_on_a_large_record_carry_it_once(self):
        token, _ = self.c.sign_in()
        big = todo("big", notes="n" * (1000 * 1024))
        self.assertEqual(self.c.ok("POST", "/sync/push", {"operations": [op(big, action="create")]},
                                   token)["results"][0]["status"], "applied")
        base = status_kib(self.pid(), "VmHWM")
        stale = [op(todo("big", title=f"stale {i}")) for i in range(200)]
        body = json.dumps({"operations": stale}).encode()
        got, reply, _ = self.c.request("POST", "/sync/push", raw=body, token=token)
        self.assertEqual(got, 200)
        size = len(json.dumps(reply, ensure_ascii=False).encode())
        grown = self.peak_growth_mib(base)
        print(f"\n  200 stale operations ({len(body) // 1024} KiB) on a 1000 KiB record: reply "
              f"{size / MiB:.2f} MiB, peak resident grew {grown:.0f} MiB", file=sys.stderr)
        results = reply["results"]
        self.assertEqual(results[0]["server"], big)
        self.assertEqual([r.get("sameAs") for r in results[1:]], [0] * 199)
        self.assertTrue(all(r["status"] == "conflict" and r["version"] == 1 for r in results))
        # One copy of the record and 200 short results.
        self.assertLess(size, big_size(big) + 200 * 200)
        self.assertLess(grown, 32)

    def test_a_migrate_of_millions_of_bad_entries_lists_a_hundred(self):
        token, _ = self.c.sign_in()
        count = 2 * 1024 * 1024
        body = b'{"todos": [' + b"0," * (count - 1) + b'0], "categories": [], "settings": {}}'
        base = status_kib(self.pid(), "VmHWM")
        got, reply, _ = self.c.request("POST", "/sync/migrate", raw=body, token=token)
        self.assertEqual(got, 200)
        size = len(json.dumps(reply).encode())
        grown = self.peak_growth_mib(base)
        print(f"\n  migrate of {count} entries of 0 ({len(body) // MiB} MiB): reply {size} bytes, "
              f"peak resident grew {grown:.0f} MiB", file=sys.stderr)
        self.assertEqual(len(reply["rejected"]), 100)
        self.assertEqual(reply["rejected"][99], {"entity": "todo", "index": 99, "status": "rejected",
                                                 "code": "INVALID_RECORD", "message": "记录格式不正确"})
        self.assertEqual(reply["moreRejected"], count - 100)
        self.assertLess(size, 20000)
        # What remains is the parsed body (some 48 bytes per JSON value while parsing); the list
        # alone once took 223 MiB here.
        self.assertLess(grown, 128)


def big_size(record):
    return len(json.dumps(record, ensure_ascii=False, separators=(",", ":")).encode())


class ParseBudget(Abuse):
    """What a body's parse holds counts in the memory budget, not only the body's bytes."""

    def flags(self):
        return ["--max-body", str(4 * MiB + 64 * 1024), "--memory-budget-per-client", str(16 * MiB),
                "--memory-budget", str(32 * MiB), "--max-stored-bytes", str(8 * MiB)]

    def test_a_body_of_tiny_values_is_refused_at_the_budget_and_an_ordinary_one_passes(self):
        token, _ = self.c.sign_in()
        base = status_kib(self.pid(), "VmHWM")
        # 4 MiB of zeros parse into some 144 MiB of values: far past a 16 MiB share.
        zeros = b'{"todos": [' + b"0," * (2 * MiB - 1) + b'0], "categories": [], "settings": {}}'
        status, reply, headers = self.c.request("POST", "/sync/migrate", token=token, raw=zeros)
        grown = (status_kib(self.pid(), "VmHWM") - base) / 1024
        print(f"\n  a 4 MiB migrate of zeros under a 16 MiB share: {status}, peak resident grew {grown:.0f} MiB",
              file=sys.stderr)
        self.assertEqual((status, reply["code"], headers.get("retry-after")), (503, "BUSY", "5"))
        # Stopped at the share, long before the whole tree was built.
        self.assertLess(grown, 48)
        # A push of 3.5 MiB of ordinary records fits its share with its parse, and nothing of the
        # refused one is left holding the budget.
        ops = [op(todo(f"t{i}", notes="n" * 700), action="create") for i in range(3500)]
        results = self.c.ok("POST", "/sync/push", {"operations": ops}, token)["results"]
        self.assertEqual({r["status"] for r in results}, {"applied"})


class Quotas(Abuse):
    def flags(self):
        return ["--max-records", "3", "--max-stored-bytes", str(8 * MiB)]

    def test_operation_ids_count_toward_the_stored_bytes(self):
        # 50,000 updates of one record with 250-byte operation ids: each id is kept for the
        # operation window, so each counts (its text and its row) until the quota is full.
        token, _ = self.c.sign_in()
        applied = refused = 0
        first_refused = None
        version = 1
        for batch in range(50):
            ops = []
            for i in range(1000):
                ops.append(op(todo("t", version=version, updated=version), op_id=f"{version:0250d}"))
                version += 1
            results = self.c.ok("POST", "/sync/push", {"operations": ops}, token)["results"]
            for r in results:
                if r["status"] == "applied":
                    self.assertIsNone(first_refused, "nothing is applied once the quota is full")
                    applied += 1
                else:
                    self.assertEqual(r.get("code"), "QUOTA_EXCEEDED")
                    first_refused = first_refused or applied
                    refused += 1
        print(f"\n  50,000 updates with 250-byte ids at an 8 MiB quota: {applied} applied, "
              f"{refused} refused", file=sys.stderr)
        per_update = 250 + 64
        self.assertGreater(applied, (8 * MiB - 4096) // per_update)
        self.assertLessEqual(applied, 8 * MiB // per_update)
        self.assertEqual(applied + refused, 50000)
        # The database holds what the quota allows, not what was sent.
        db = self.server.db[len("sqlite:"):]
        self.c.ok("GET", "/health")
        size = sum(os.path.getsize(db + suffix) for suffix in ("", "-wal") if os.path.exists(db + suffix))
        self.assertLess(size, 4 * 8 * MiB)

    def test_deleting_tasks_makes_room(self):
        token, _ = self.c.sign_in()

        def push(*ops):
            results = self.c.ok("POST", "/sync/push", {"operations": list(ops)}, token)["results"]
            return [r.get("code", r["status"]) for r in results]

        self.assertEqual(push(*[op(todo(f"t{i}"), action="create") for i in range(3)]), ["applied"] * 3)
        self.assertEqual(push(op(todo("t3"), action="create")), ["QUOTA_EXCEEDED"])
        deleted = [op(todo(f"t{i}", version=2, updated=2000, deletedAt=2000), action="delete")
                   for i in range(3)]
        self.assertEqual(push(*deleted), ["applied"] * 3)
        self.assertEqual(push(op(todo("t3"), action="create")), ["applied"])
        # A restore brings a record back to life: it needs room like a new one.
        self.assertEqual(push(*[op(todo(f"t{i}", version=3, updated=3000)) for i in range(3)]),
                         ["applied", "applied", "QUOTA_EXCEEDED"])
        # Tombstones still travel to every device.
        snapshot = self.c.ok("GET", "/todos", token=token)["todos"]
        self.assertEqual(sorted((t["id"], t["deletedAt"]) for t in snapshot),
                         [("t0", None), ("t1", None), ("t2", 2000), ("t3", None)])


class Lifetimes(Abuse):
    def test_files_are_for_the_service_user_only_and_secrets_stay_out_of_the_log(self):
        folder = os.path.dirname(self.server.db[len("sqlite:"):])
        self.c.sign_in()
        for name in os.listdir(folder):
            mode = stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode)
            self.assertEqual(mode & 0o077, 0, f"{name} is {oct(mode)}")
        if PG_URL:
            url = PG_URL + ("&" if "?" in PG_URL else "?") + "password=hunter2"
            server = Server(url)
            server.stop()
            self.assertNotIn("hunter2", "".join(server.log))


# The connection layer: what one request, reply, stream or address may hold.

def connect(port, source="127.0.0.1", timeout=30):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))


def read_reply(s, limit=1 << 20):
    """Everything the service sends until it closes (at most `limit` bytes)."""
    got = b""
    try:
        while len(got) < limit:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return got


class ChunkFraming(Abuse):
    def test_chunk_lines_and_trailers_are_bounded_before_any_budget(self):
        base = status_kib(self.pid(), "VmHWM")
        cases = [
            ("chunk-size line without an end", b"1;ext=", b"x"),
            ("endless chunk extensions", b"1;a=b", b";a=b"),
            ("endless trailer", b"0\r\nX-Trailer: ", b"y"),
        ]
        for name, start, filler in cases:
            with self.subTest(name):
                s = connect(self.server.port)
                s.sendall(head("POST", "/auth/send-code", extra="Transfer-Encoding: chunked\r\n") + start)
                sent, began = 0, time.monotonic()
                piece = filler * (64 * 1024 // len(filler))
                try:
                    while sent < 64 * MiB and time.monotonic() - began < 20:
                        s.sendall(piece)
                        sent += len(piece)
                except OSError:
                    pass  # closed after the reply: what the test wants
                reply = read_reply(s)
                s.close()
                self.assertTrue(reply.startswith(b"HTTP/1.1 400"), reply[:80])
                self.assertLess(sent, 16 * MiB, "the line was read far past its bound")
        grown = (status_kib(self.pid(), "VmHWM") - base) / 1024
        print(f"\n  endless chunk lines and trailers: peak resident grew {grown:.1f} MiB", file=sys.stderr)
        self.assertLess(grown, 16)
        # A chunked body with short extensions and a trailer is still read.
        body = json.dumps({"email": "chunked@example.com"}).encode()
        s = connect(self.server.port)
        s.sendall(head("POST", "/auth/send-code", extra="Transfer-Encoding: chunked\r\n") +
                  b"%x;note=short\r\n%s\r\n0\r\nX-Sum: 1\r\n\r\n" % (len(body), body))
        reply = s.recv(65536)
        s.close()
        self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply[:80])


class LinearPasses(Abuse):
    def flags(self):
        return ["--rate-limit", "0"]

    def test_every_pass_over_a_body_is_linear_in_its_size(self):
        def surrogates(n):
            # All private-use characters but the last escaped, then lone surrogates: the search
            # for a stand-in goes the longest way and still finds one.
            taken = "".join("\\u%04x" % cp for cp in range(0xE000, 0xF8FF))
            unit = "\\ud800x"
            return '{"email":"' + taken + unit * ((n - len(taken)) // len(unit)) + '"}'

        def members(n):
            return "{" + ",".join(f'"m{i}":0' for i in range(n // 9)) + "}"

        def duplicates(n):
            return "{" + ",".join('"m":0' for _ in range(n // 6)) + "}"

        def nesting(n):
            deep = "[" * 60 + "]" * 60
            return "[" + ",".join(deep for _ in range(n // 121)) + "]"

        # name: (body, the bound on the cost ratio). Linear is 16 and quadratic 256; a parse tree
        # of 4 MiB misses the caches more than one of 256 KiB, so the parser's own passes get
        # more room than the pre-pass, which builds no tree.
        shapes = {"surrogate escapes": (surrogates, 40), "many members": (members, 64),
                  "duplicate members": (duplicates, 64), "nesting at the depth limit": (nesting, 64)}
        for name, (make, bound) in shapes.items():
            with self.subTest(name):
                cost = {}
                for size, repeat in ((256 * 1024, 32), (4 * MiB, 4)):
                    body = make(size).encode()
                    before = cpu_seconds(self.pid())
                    for _ in range(repeat):
                        status = raw_request(self.server.port, head("POST", "/auth/send-code", len(body)), body,
                                             timeout=120)
                        self.assertTrue(status.startswith("HTTP/1.1 400"), status)
                    cost[size] = max(cpu_seconds(self.pid()) - before, 0.01) / repeat
                ratio = cost[4 * MiB] / cost[256 * 1024]
                print(f"\n  {name}: {cost[256 * 1024] * 1000:.1f} ms at 256 KiB, {cost[4 * MiB] * 1000:.1f} ms "
                      f"at 4 MiB, {ratio:.1f}x (linear is 16)", file=sys.stderr)
                self.assertLess(ratio, bound)


class Replies(Abuse):
    def flags(self):
        return ["--reply-min-rate", str(MiB)]

    def large_account(self, batches=4):
        """A signed-in account whose snapshot is about 1.35 MiB a batch: its token and that size."""
        token, _ = self.c.sign_in()
        notes = "n" * 5400
        for batch in range(batches):
            ops = [op(todo(f"r{batch}-{i}", notes=notes)) for i in range(250)]
            self.c.ok("POST", "/sync/push", {"operations": ops}, token)
        return token, len(json.dumps(self.c.ok("GET", "/todos", token=token)))

    def test_a_slow_reader_gets_the_grace_time_and_the_reply_size_at_the_minimum_rate(self):
        # Larger than what the kernel's socket buffers take in besides what is read meanwhile.
        token, size = self.large_account(batches=8)
        allowed = 30 + size / MiB
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.settimeout(10)
        s.connect(("127.0.0.1", self.server.port))
        s.sendall(head("GET", "/todos", token=token))
        began = time.monotonic()
        got = 0
        # 64 KiB/s: never a stall, but far slower than the 1 MiB/s the service asks for here;
        # past the allowed time, whatever is left on the way is read at once.
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += len(chunk)
            if time.monotonic() - began < allowed + 3:
                time.sleep(max(0.0, began + got / (64 * 1024) - time.monotonic()))
        s.close()
        held = []
        for _ in range(50):  # the log line is read from the service's stderr by another thread
            held = [float(line.split()[3][:-2]) / 1000 for line in self.server.log
                    if line.startswith("GET /api/todos ")]
            if len(held) == 2:
                break
            time.sleep(0.1)
        print(f"\n  a 64 KiB/s reader of a {size / MiB:.1f} MiB reply: held {held[-1]:.0f} s, "
              f"{got / MiB:.1f} MiB arrived (allowed {allowed:.0f} s)", file=sys.stderr)
        self.assertLess(got, size, "the whole reply went out")
        self.assertGreater(held[-1], allowed - 5)
        self.assertLess(held[-1], allowed + 5)

    def test_unread_snapshots_hold_budgeted_memory_only_until_dropped(self):
        token, size = self.large_account()
        base = status_kib(self.pid(), "VmRSS")
        held = []
        for i in range(20):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(30)
            s.bind((f"127.0.0.{40 + i}", 0))
            s.connect(("127.0.0.1", self.server.port))
            s.sendall(head("GET", "/todos", token=token))
            held.append(s)
        time.sleep(3)
        # The snapshots held in memory are counted: more than fit the account's share wait.
        status = raw_request(self.server.port, head("GET", "/todos", token=token), source="127.0.0.90")
        self.assertTrue(status.startswith("HTTP/1.1 503"), status)
        self.assertIn("\r\nRetry-After: ", status)
        holding = (status_kib(self.pid(), "VmRSS") - base) / 1024
        # Unread, they are cut when the reader stalls, and their memory goes back.
        began = time.monotonic()
        while time.monotonic() - began < 40:
            status = raw_request(self.server.port, head("GET", "/todos", token=token), source="127.0.0.91")
            if status.startswith("HTTP/1.1 200"):
                break
            time.sleep(1)
        freed_after = time.monotonic() - began + 3
        for s in held:
            s.close()
        print(f"\n  20 unread snapshots of {size / MiB:.1f} MiB: {holding:.0f} MiB held, budget back after "
              f"{freed_after:.0f} s", file=sys.stderr)
        self.assertTrue(status.startswith("HTTP/1.1 200"), status)
        self.assertLess(freed_after, 40)


class Streams(Abuse):
    def flags(self):
        return ["--events-heartbeat", "1", "--header-timeout", "2s"]

    def test_a_change_stream_outlives_every_request_timer(self):
        token, _ = self.c.sign_in()
        s = connect(self.server.port, timeout=10)
        s.sendall(head("GET", "/sync/events?cursor=0", token=token))
        began = time.monotonic()
        text = b""
        beats_late = 0
        while time.monotonic() - began < 34:
            chunk = s.recv(65536)
            self.assertTrue(chunk, f"the stream ended after {time.monotonic() - began:.1f} s")
            text += chunk
            if time.monotonic() - began > 30:
                beats_late += chunk.count(b":\n\n")
        s.close()
        self.assertTrue(text.startswith(b"HTTP/1.1 200"), text[:80])
        self.assertIn(b"event: ready", text)
        self.assertGreaterEqual(beats_late, 3)


class FairConnections(Abuse):
    def flags(self):
        return ["--max-connections", "64", "--header-timeout", "10s"]

    def health_from(self, source):
        began = time.monotonic()
        status = raw_request(self.server.port, head("GET", "/health"), source=source, timeout=5)
        return status, time.monotonic() - began

    def flood(self, source, count):
        held = []
        for _ in range(count):
            try:
                s = connect(self.server.port, source=source, timeout=5)
                s.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n")  # never finished
                held.append(s)
            except OSError:
                pass
        self.addCleanup(lambda: [s.close() for s in held])
        return held

    def test_one_address_or_a_few_cannot_take_every_connection(self):
        self.flood("127.0.0.1", 200)
        time.sleep(0.5)
        status, took = self.health_from("127.0.0.2")
        self.assertTrue(status.startswith("HTTP/1.1 200"), status)
        self.assertLess(took, 2)
        # Eight addresses fill every place; a ninth takes an idle one of theirs.
        for i in range(8):
            self.flood(f"127.0.0.{10 + i}", 12)
        time.sleep(0.5)
        status, took = self.health_from("127.0.0.3")
        self.assertTrue(status.startswith("HTTP/1.1 200"), status)
        self.assertLess(took, 2)


class TrustedProxy(Abuse):
    def flags(self):
        return ["--trusted-proxy", "127.0.0.1", "--codes-per-client", "2"]

    def send_code(self, source, forwarded=None):
        body = json.dumps({"email": f"p-{time.monotonic_ns()}@example.com"}).encode()
        extra = f"X-Forwarded-For: {forwarded}\r\n" if forwarded else ""
        status = raw_request(self.server.port, head("POST", "/auth/send-code", len(body), extra=extra), body,
                             source=source)
        return int(status.split()[1])

    def test_per_client_limits_follow_the_forwarded_client_only_through_a_trusted_proxy(self):
        # Through the trusted proxy each forwarded client has its own allowance.
        self.assertEqual([self.send_code("127.0.0.1", "198.51.100.1") for _ in range(3)], [200, 200, 429])
        self.assertEqual(self.send_code("127.0.0.1", "198.51.100.2"), 200)
        # A spoofed left part does not buy a fresh one.
        self.assertEqual(self.send_code("127.0.0.1", "203.0.113.9, 198.51.100.1"), 429)
        # From an untrusted peer the header is ignored, whatever it says.
        self.assertEqual([self.send_code("127.0.0.2", f"198.51.100.{10 + i}") for i in range(3)],
                         [200, 200, 429])


def host_status(port, host_lines, method="GET", path="/api/health", extra="", body=b"", version="1.1"):
    """The status of one request whose Host lines are exactly `host_lines` (None: no Host)."""
    lines = [f"{method} {path} HTTP/{version}"] + [f"Host: {h}" for h in host_lines or []]
    head_bytes = ("\r\n".join(lines) + "\r\n" + extra + f"Content-Length: {len(body)}\r\n\r\n").encode()
    return int(raw_request(port, head_bytes, body).split()[1])


class HostNames(Abuse):
    """DNS rebinding: a page at a name its owner points at 127.0.0.1 reaches a local service
    with its own name in Host. Only the service's own names are served."""

    def flags(self):
        return ["--rate-limit", "0"]

    def test_a_rebinding_page_gets_nothing_done(self):
        port = self.server.port
        victim = f"victim-{uuid.uuid4().hex[:6]}@example.com"
        token, user = self.c.sign_in(victim)
        self.c.ok("POST", "/sync/push", {"operations": [op(todo("secret"), action="create")]}, token)
        evil = f"evil.example:{port}"
        origin = f"Origin: http://{evil}\r\nContent-Type: application/json\r\n"
        attacker = f"attacker-{uuid.uuid4().hex[:6]}@example.com"
        sequence = [
            ("GET", "/", "", b""),
            ("POST", "/api/auth/send-code", "", json.dumps({"email": victim}).encode()),
            ("POST", "/api/auth/send-code", "", json.dumps({"email": attacker}).encode()),
            ("POST", "/api/auth/verify", "", json.dumps({"email": victim, "code": "123456"}).encode()),
            ("GET", "/api/todos", f"Authorization: Bearer {token}\r\n", b""),
            ("OPTIONS", "/api/auth/delete-account", "", b""),
            ("POST", "/api/auth/delete-account", f"Authorization: Bearer {token}\r\n",
             json.dumps({"email": victim}).encode()),
        ]
        for method, path, extra, body in sequence:
            with self.subTest(method=method, path=path):
                self.assertEqual(host_status(port, [evil], method, path, origin + extra, body), 421)
        # Nothing happened: the account is there, its data too, and no code was spent or sent.
        self.assertEqual(self.c.ok("GET", "/auth/me", token=token)["user"]["id"], user["id"])
        self.assertEqual([t["id"] for t in self.c.ok("GET", "/todos", token=token)["todos"]], ["secret"])
        status, reply, _ = self.c.request("GET", "/auth/me", headers={"Host": evil})
        self.assertEqual((status, reply["code"]), (421, "UNKNOWN_HOST"))
        self.assertTrue(reply["error"])

    def test_only_the_services_own_names_are_served(self):
        port = self.server.port
        cases = [
            # Host lines, status. Names the operator did not give, and forms no browser sends.
            (["evil.example"], 421),
            ([f"evil.example:{port}"], 421),
            (["x"], 421),
            (["a/b"], 421),
            ([f"127.0.0.1:{port}."], 421),
            ([f"localhost.:{port}"], 421),
            (["localhost."], 421),
            ([f"foo.localhost:{port}"], 421),
            ([f"127.1:{port}"], 421),
            ([f"0x7f.0.0.1:{port}"], 421),
            ([f"2130706433:{port}"], 421),
            ([f"0177.0.0.1:{port}"], 421),
            ([f"127.0.0.1:0{port}"], 421),
            (["127.0.0.1:0"], 421),
            (["127.0.0.1:65536"], 421),
            (["127.0.0.1:"], 421),
            ([f"user@127.0.0.1:{port}"], 421),
            ([f"a..b:{port}"], 421),
            ([f"a_b.example:{port}"], 421),
            (["::1"], 421),
            ([f"::1:{port}"], 421),
            ([f"[::1%lo]:{port}"], 421),
            ([f"[::1]x:{port}"], 421),
            ([f"[::1]:"], 421),
            (["[evil.example]"], 421),
            (["tavo.example.org"], 421),  # a proxy's name, not given to this service
            ([f"127.0.0.1:{port}, evil.example"], 421),
            ([f"127.0.0.1:{port}", "evil.example"], 421),  # two Host fields
            ([f"127.0.0.1:{port}", f"127.0.0.1:{port}"], 421),
            # Its own: IP literals (any port: a rebinding needs a name), localhost on loopback.
            ([f"127.0.0.1:{port}"], 200),
            (["127.0.0.1"], 200),
            (["10.9.8.7:80"], 200),
            ([f"localhost:{port}"], 200),
            ([f"LocalHost:{port}"], 200),
            (["localhost"], 200),
            ([f"[::1]:{port}"], 200),
            ([f"[0:0:0:0:0:0:0:1]:{port}"], 200),
            (["[2001:db8::1]"], 200),
            (None, 200),  # HTTP/1.0 without Host names no other site either
        ]
        for lines, want in cases:
            with self.subTest(host=lines):
                self.assertEqual(host_status(port, lines, version="1.0" if lines is None else "1.1"), want)
                # The page's files are refused alike.
                self.assertEqual(host_status(port, lines, path="/", version="1.0" if lines is None else "1.1"),
                                 want)

    def test_the_proxys_name_is_served_once_given(self):
        server = Server("sqlite:" + os.path.join(scratch_dir(self), "named.db"), "--public-name",
                        "Tavo.Example.org", "--public-name", "tavo.example.org:8443",
                        "--public-name", "other.example:9000")
        self.addCleanup(server.stop)
        port = server.port
        cases = [
            ("tavo.example.org", 200),
            ("TAVO.EXAMPLE.ORG", 200),
            ("tavo.example.org:443", 200),
            ("tavo.example.org:80", 200),
            ("tavo.example.org:8443", 200),
            ("tavo.example.org:9000", 421),
            ("other.example:9000", 200),
            ("other.example", 421),
            ("other.example:9001", 421),
            ("tavo.example.org.", 421),
            ("evil.tavo.example.org", 421),
            ("tavo.example", 421),
        ]
        for host, want in cases:
            with self.subTest(host=host):
                self.assertEqual(host_status(port, [host]), want)
        # The page served through the proxy calls its own origin; other origins stay refused.
        body = json.dumps({"email": "named@example.com"}).encode()
        for origin, want in (("https://tavo.example.org", 200), ("https://evil.example", 403)):
            with self.subTest(origin=origin):
                self.assertEqual(host_status(port, ["tavo.example.org"], "POST", "/api/auth/send-code",
                                             f"Origin: {origin}\r\nContent-Type: application/json\r\n", body),
                                 want)
        # The environment twin takes a list; a name that is not one is refused at start.
        env = dict(os.environ, TAVO_SYNC_PUBLIC_NAME="a.example, b.example:8443")
        twin = subprocess.Popen([BIN, "--listen", "127.0.0.1:0", "--db", "sqlite:" + os.path.join(
            scratch_dir(self), "twin.db"), "--dev-codes"], stderr=subprocess.PIPE, text=True, env=env)
        self.addCleanup(lambda: (twin.terminate(), twin.wait(timeout=30)))
        twin_port = int(re.search(r"listening on 127\.0\.0\.1:(\d+)", twin.stderr.readline()).group(1))
        self.assertEqual([host_status(twin_port, [h]) for h in ("a.example", "b.example:8443", "b.example")],
                         [200, 200, 421])
        for bad in ("evil.example.", "a/b", "127.0.0.1", "name:0", "[::1]", "*.example", ""):
            with self.subTest(bad=bad):
                out = subprocess.run([BIN, "--dev-codes", "--public-name", bad], capture_output=True, text=True,
                                     timeout=10)
                self.assertEqual(out.returncode, 2, out.stderr)
                self.assertIn("--public-name", out.stderr)


def files_holding(folder, marker):
    """The files in `folder` whose bytes hold `marker`."""
    found = []
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                if marker in f.read():
                    found.append(name)
    return sorted(found)


class Backups(Abuse):
    """tavo-sync backup run by a careless operator beside the running service."""

    def setUp(self):
        super().setUp()
        self.folder = os.path.dirname(self.server.db[7:])
        self.live = self.server.db[7:]
        self.token, _ = self.c.sign_in()

    def push(self, n, prefix, title=""):
        ops = [op(todo(f"{prefix}-{i}", title=title or prefix), action="create") for i in range(n)]
        results = self.c.ok("POST", "/sync/push", {"operations": ops}, self.token)["results"]
        self.assertEqual({r["status"] for r in results}, {"applied"})

    def backup(self, target, **kw):
        return subprocess.run([BIN, "backup", target, "--db", self.server.db], capture_output=True, text=True,
                              timeout=60, **kw)

    def test_the_live_database_and_its_files_are_never_a_target(self):
        self.push(20, "before")
        os.symlink(self.live, os.path.join(self.folder, "link.db"))
        os.link(self.live, os.path.join(self.folder, "hard.db"))
        os.symlink(self.live + "-wal", os.path.join(self.folder, "wal-link"))
        os.mkdir(os.path.join(self.folder, "sub"))
        inode = os.stat(self.live).st_ino
        targets = [
            self.live,
            os.path.join(self.folder, "sub", "..", os.path.basename(self.live)),
            os.path.join(self.folder, ".", os.path.basename(self.live)),
            os.path.join(self.folder, "link.db"),
            os.path.join(self.folder, "hard.db"),
            self.live + "-wal",
            self.live + "-shm",
            self.live + "-journal",
            os.path.join(self.folder, "wal-link"),
        ]
        for target in targets:
            with self.subTest(target=target):
                out = self.backup(target)
                self.assertEqual(out.returncode, 2, out.stdout + out.stderr)
                self.assertIn("live database", out.stderr)
                self.assertNotIn("backed up", out.stdout)
                # The service goes on acknowledging writes, into the file it has open.
                self.push(5, f"after-{targets.index(target)}")
        self.assertEqual(os.stat(self.live).st_ino, inode)
        self.assertEqual(self.server.stop(), 0)
        self.server.start()
        c = self.server.client()
        self.assertEqual(len(c.ok("GET", "/todos", token=self.token)["todos"]), 20 + 5 * len(targets))

    def test_a_backup_failing_half_way_leaves_the_old_copy_as_it_was(self):
        self.push(50, "first")
        target = os.path.join(self.folder, "copy.db")
        out = self.backup(target)
        self.assertEqual(out.returncode, 0, out.stderr)
        with open(target, "rb") as f:
            old = f.read()
        # The copy stands alone (no log beside it) and names a generation of its own.
        self.assertEqual(sorted(n for n in os.listdir(self.folder) if n.startswith("copy.db")), ["copy.db"])
        live_generation = self.c.ok("GET", "/sync/pull?cursor=0", token=self.token)["generation"]
        with sqlite3.connect(f"file:{target}?mode=ro", uri=True) as db:
            (copy_generation,) = db.execute("SELECT value FROM service_meta WHERE name = 'generation'").fetchone()
        self.assertNotEqual(copy_generation, live_generation)
        # More data than the file size limit lets the next copy write: it fails half-way.
        self.push(300, "second", "x" * 2000)
        limit = len(old) + 64 * 1024

        def small_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        out = self.backup(target, preexec_fn=small_files)
        self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
        self.assertIn("left as it was", out.stderr)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), old)
        self.assertEqual(sorted(n for n in os.listdir(self.folder) if n.startswith("copy.db")), ["copy.db"])
        # A stray log beside the target, even a link to elsewhere, is neither followed nor kept.
        elsewhere = os.path.join(self.folder, "elsewhere")
        with open(elsewhere, "wb") as f:
            f.write(b"not a journal")
        os.symlink(elsewhere, target + "-journal")
        out = self.backup(target)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertFalse(os.path.lexists(target + "-journal"))
        with open(elsewhere, "rb") as f:
            self.assertEqual(f.read(), b"not a journal")
        with sqlite3.connect(f"file:{target}?mode=ro", uri=True) as db:
            self.assertEqual(db.execute("SELECT COUNT(*) FROM records").fetchone()[0], 350)


class DeletedData(Abuse):
    """What an account deletion removes leaves no copy in the SQLite files."""

    def test_deleted_titles_leave_the_file_and_its_log(self):
        folder = os.path.dirname(self.server.db[7:])
        for how in ("api", "operator"):
            with self.subTest(how=how):
                marker = f"secret-title-{uuid.uuid4().hex}"
                address = f"gone-{uuid.uuid4().hex[:6]}@example.com"
                token, _ = self.c.sign_in(address)
                keeper, _ = self.c.sign_in()
                for round_ in range(20):  # many versions of each record in the log
                    ops = [op(todo(f"t-{i}", version=round_ + 1, title=f"{marker} {round_}"))
                           for i in range(10)]
                    self.c.ok("POST", "/sync/push", {"operations": ops}, token)
                self.c.ok("POST", "/sync/migrate", {"todos": [], "categories": [], "settings": {"note": marker}},
                          token)
                self.assertTrue(files_holding(folder, marker.encode()))
                if how == "api":
                    self.c.ok("POST", "/auth/delete-account", {"email": address}, token)
                else:
                    out = subprocess.run([BIN, "accounts", "delete", address, "--yes", "--db", self.server.db],
                                         capture_output=True, text=True, timeout=60)
                    self.assertEqual(out.returncode, 0, out.stderr)
                # Other accounts' writes go on meanwhile.
                self.c.ok("POST", "/sync/push", {"operations": [op(todo(str(uuid.uuid4())), action="create")]},
                          keeper)
                deadline = time.monotonic() + 5
                while files_holding(folder, marker.encode()) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(files_holding(folder, marker.encode()), [])


def metrics_port(server):
    return int(re.search(r"metrics on 127\.0\.0\.1:(\d+)", server.log[0]).group(1))


def scrape_seconds(port):
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    assert reply.startswith(b"HTTP/1.1 200"), reply[:100]
    assert b"tavo_sync_requests_total" in reply
    return time.monotonic() - started


class MetricsListener(Abuse):
    def flags(self):
        return ["--metrics-listen", "127.0.0.1:0"]

    def test_slow_and_idle_clients_do_not_stop_a_scrape(self):
        port = metrics_port(self.server)
        # One byte every second and a half: each stays within any per-read timeout.
        slow = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.addCleanup(slow.close)
        stop = threading.Event()

        def dribble():
            for byte in b"GET /metrics HTTP/1.1\r\nHost: x\r\n":
                if stop.wait(1.5):
                    return
                try:
                    slow.send(bytes([byte]))
                except OSError:
                    return

        dribbler = threading.Thread(target=dribble, daemon=True)
        dribbler.start()
        self.addCleanup(stop.set)
        for _ in range(3):
            self.assertLess(scrape_seconds(port), 2)
            time.sleep(0.5)
        # A crowd of idle connections beyond the cap: the newest push the oldest out.
        idle = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(40)]
        for s in idle:
            self.addCleanup(s.close)
        self.assertLess(scrape_seconds(port), 2)
        # The slow client is cut at the whole-request deadline, long before its request ends.
        started = time.monotonic()
        slow.settimeout(15)
        try:
            while slow.recv(1024):
                pass
        except ConnectionResetError:
            pass
        self.assertLess(time.monotonic() - started, 10)


class SqliteDeletionRace(Abuse):
    def flags(self):
        return ["--rate-limit", "0"]

    def test_requests_racing_their_accounts_deletion_never_answer_500(self):
        statuses = []
        for round_ in range(8):
            address = f"race-{uuid.uuid4().hex[:6]}@example.com"
            token, _ = self.c.sign_in(address)
            stop = threading.Event()

            def hammer(kind):
                c = Client(self.server.port)
                while not stop.is_set():
                    if kind == "push":
                        body = {"operations": [op(todo(str(uuid.uuid4())), action="create")]}
                        status, _, _ = c.request("POST", "/sync/push", body, token)
                    else:
                        body = {"todos": [todo(str(uuid.uuid4()))], "categories": [], "settings": {"k": 1}}
                        status, _, _ = c.request("POST", "/sync/migrate", body, token)
                    statuses.append(status)

            workers = [threading.Thread(target=hammer, args=(k,)) for k in ("push", "push", "migrate", "migrate")]
            for w in workers:
                w.start()
            time.sleep(0.3)
            self.assertEqual(self.c.request("POST", "/auth/delete-account", {"email": address}, token)[0], 200)
            time.sleep(0.2)
            stop.set()
            for w in workers:
                w.join(timeout=30)
        self.assertGreater(statuses.count(200), 0)
        self.assertEqual(set(statuses) - {200, 401}, set(), [s for s in statuses if s not in (200, 401)][:10])
        self.assertFalse([line for line in self.server.log if "internal error" in line])


def stream_ended_within(stream, seconds):
    """True when the stream ends (the connection closes) within `seconds`."""
    deadline = time.monotonic() + seconds
    try:
        while True:
            if stream.next_change(max(deadline - time.monotonic(), 0.01)) is None:
                return True
    except TimeoutError:
        return False


@unittest.skipUnless(PG_URL, "TAVO_TEST_PG_URL is not set")
class PostgresDeletion(unittest.TestCase):
    """Deletion against a thief: four sessions of the account push from two instances sharing
    one PostgreSQL database while it is deleted, by the person and by the operator."""

    def setUp(self):
        self.db = fresh_pg_database()
        self.a = Server(self.db, "--rate-limit", "0")
        self.addCleanup(self.a.stop)
        self.b = Server(self.db, "--rate-limit", "0")
        self.addCleanup(self.b.stop)

    def thieves(self, address):
        """Four sessions of `address`, two on each instance, pushing until stopped; the
        account's streams, one per session; the statuses the pushes met."""
        sessions = [(server, server.client().sign_in(address)[0]) for server in (self.a, self.b, self.a, self.b)]
        streams = []
        for server, token in sessions:
            s = Stream(server.port, token)
            self.addCleanup(s.close)
            self.assertEqual(s.status, 200)
            self.assertEqual(s.next()[0], "ready")
            streams.append(s)
        stop = threading.Event()
        statuses = []

        def push(server, token):
            c = server.client()
            while not stop.is_set():
                body = {"operations": [op(todo(str(uuid.uuid4())), action="create") for _ in range(5)]}
                statuses.append(c.request("POST", "/sync/push", body, token)[0])
                if statuses[-1] == 401:
                    return

        workers = [threading.Thread(target=push, args=session) for session in sessions]
        for w in workers:
            w.start()
        time.sleep(0.4)
        return streams, statuses, stop, workers, sessions

    def finish(self, stop, workers, statuses):
        stop.set()
        for w in workers:
            w.join(timeout=30)
        self.assertGreater(statuses.count(200), 0)
        self.assertEqual(set(statuses) - {200, 401}, set())

    def test_deletion_wins_and_ends_every_stream_at_once(self):
        for round_ in range(6):
            with self.subTest(round=round_):
                address = f"thief-{uuid.uuid4().hex[:6]}@example.com"
                streams, statuses, stop, workers, sessions = self.thieves(address)
                status, reply, _ = sessions[round_ % 4][0].client().request(
                    "POST", "/auth/delete-account", {"email": address}, sessions[round_ % 4][1])
                self.assertEqual(status, 200, reply)
                self.assertTrue(all(stream_ended_within(s, 1.0) for s in streams))
                self.finish(stop, workers, statuses)
                self.assertEqual(self.a.client().request("GET", "/auth/me", token=sessions[0][1])[0], 401)

    def test_the_operators_commands_end_every_stream_at_once(self):
        for words in (["accounts", "end-sessions"], ["accounts", "delete"]):
            with self.subTest(command=words[1]):
                address = f"lost-{uuid.uuid4().hex[:6]}@example.com"
                streams, statuses, stop, workers, sessions = self.thieves(address)
                out = subprocess.run([BIN, *words, address, "--yes", "--db", self.db], capture_output=True,
                                     text=True, timeout=60)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertTrue(all(stream_ended_within(s, 1.0) for s in streams))
                self.finish(stop, workers, statuses)
                # A device signed in again is not told about the old sessions' account through them.
                if words[1] == "end-sessions":
                    token, _ = self.a.client().sign_in(address)
                    self.assertEqual(self.b.client().request("GET", "/auth/me", token=token)[0], 200)

    def test_mark_restored_is_seen_by_every_instance_without_a_restart(self):
        token, _ = self.a.client().sign_in()
        before = {self.a.client().ok("GET", "/sync/pull?cursor=0", token=token)["generation"],
                  self.b.client().ok("GET", "/sync/pull?cursor=0", token=token)["generation"]}
        self.assertEqual(len(before), 1)
        out = subprocess.run([BIN, "mark-restored", "--json", "--db", self.db], capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        marked = json.loads(out.stdout)["generation"]
        self.assertNotIn(marked, before)
        for server in (self.a, self.b):
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                if server.client().ok("GET", "/sync/pull?cursor=0", token=token)["generation"] == marked:
                    break
                time.sleep(0.1)
            for path in ("/sync/pull?cursor=0", "/todos"):
                self.assertEqual(server.client().ok("GET", path, token=token)["generation"], marked)


class SqliteOperatorCommands(Abuse):
    """The same on SQLite, where the operator's commands run in a process of their own."""

    def test_streams_end_and_generations_change_without_a_restart(self):
        for words in (["accounts", "end-sessions"], ["accounts", "delete"]):
            with self.subTest(command=words[1]):
                address = f"lost-{uuid.uuid4().hex[:6]}@example.com"
                token, _ = self.c.sign_in(address)
                s = Stream(self.server.port, token)
                self.addCleanup(s.close)
                self.assertEqual(s.next()[0], "ready")
                out = subprocess.run([BIN, *words, address, "--yes", "--db", self.server.db],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertTrue(stream_ended_within(s, 2.5))
        token, _ = self.c.sign_in()
        out = subprocess.run([BIN, "mark-restored", "--json", "--db", self.server.db], capture_output=True,
                             text=True, timeout=60)
        marked = json.loads(out.stdout)["generation"]
        deadline = time.monotonic() + 3
        while self.c.ok("GET", "/sync/pull?cursor=0", token=token)["generation"] != marked:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
