#!/usr/bin/python3
"""The change-event stream over real HTTP: on SQLite, on PostgreSQL, and across two
instances sharing one PostgreSQL database. Same environment as http_test.py."""
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from http_test import PG_URL, Server, fresh_pg_database, op, scratch_dir, todo  # noqa: E402


class Stream:
    """One open GET /api/sync/events on a plain socket, read event by event."""

    def __init__(self, port, token, cursor=0, origin=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        lines = [f"GET /api/sync/events?cursor={cursor} HTTP/1.1", f"Host: 127.0.0.1:{port}"]
        if token:
            lines.append("Authorization: Bearer " + token)
        if origin:
            lines.append("Origin: " + origin)
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed before the head")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        status_line, *header_lines = head.decode().split("\r\n")
        self.status = int(status_line.split()[1])
        self.headers = {k.strip().lower(): v.strip() for k, _, v in (h.partition(":") for h in header_lines)}
        self.body = None
        if self.status != 200:
            length = int(self.headers.get("content-length", "0"))
            while len(self.buf) < length:
                self.buf += self.sock.recv(4096)
            self.body = json.loads(self.buf[:length])

    def _line(self, deadline):
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no event in time")
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                continue
            try:
                chunk = self.sock.recv(4096)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()

    def next(self, timeout=10):
        """The next event as (name, data); ("comment", text) for a heartbeat; None at the end."""
        deadline = time.monotonic() + timeout
        name, data = None, []
        while True:
            line = self._line(deadline)
            if line is None:
                return None
            if line == "":
                if name or data:
                    return name or "message", json.loads("\n".join(data)) if data else None
                continue
            if line.startswith(":"):
                return "comment", line[1:]
            field, _, value = line.partition(":")
            value = value[1:] if value.startswith(" ") else value
            if field == "event":
                name = value
            elif field == "data":
                data.append(value)

    def next_change(self, timeout=10):
        """The next event that is not a heartbeat; None at the end."""
        deadline = time.monotonic() + timeout
        while True:
            event = self.next(deadline - time.monotonic())
            if event is None or event[0] != "comment":
                return event

    def quiet(self, seconds):
        """True when nothing but heartbeats arrives for `seconds`."""
        try:
            self.next_change(seconds)
            return False
        except TimeoutError:
            return True

    def close(self):
        self.sock.close()


def push_one(client, token, id_=None, **kw):
    import uuid
    payload = todo(id_ or str(uuid.uuid4()), **kw)
    return client.ok("POST", "/sync/push", {"operations": [op(payload, action="create")]}, token)


class Events:
    """The stream's contract; subclasses choose the engine."""

    def new_db(self):
        raise NotImplementedError

    def start(self, *extra):
        server = Server(self.new_db(), "--rate-limit", "0", *extra)
        self.addCleanup(lambda: server.proc.poll() is None and server.stop())
        return server

    def test_ready_then_one_event_per_move_of_the_account(self):
        server = self.start()
        c = server.client()
        token, _ = c.sign_in()
        other, _ = c.sign_in()
        push_one(c, token)  # number 1 before the stream opens
        s = Stream(server.port, token, cursor=0, origin="http://page.test:8780")
        self.addCleanup(s.close)
        self.assertEqual(s.status, 200)
        self.assertTrue(s.headers["content-type"].startswith("text/event-stream"))
        self.assertEqual(s.headers["access-control-allow-origin"], "http://page.test:8780")
        name, data = s.next()
        self.assertEqual((name, data["cursor"]), ("ready", 1))
        self.assertGreater(data["heartbeat"], 0)

        push_one(c, token, "t-a")
        self.assertEqual(s.next_change(), ("change", {"cursor": 2}))
        # A refused push moves nothing; another account's changes are not this stream's.
        stale = {"operations": [op(todo("t-a", version=1))]}
        self.assertEqual(c.ok("POST", "/sync/push", stale, token)["results"][0]["status"], "conflict")
        push_one(c, other)
        self.assertTrue(s.quiet(1.0))
        # A migration moves the number too; two records are one move.
        c.ok("POST", "/sync/migrate", {"todos": [todo("m1"), todo("m2")], "categories": [], "settings": {}},
             token)
        self.assertEqual(s.next_change(), ("change", {"cursor": 4}))

    def test_deleting_the_account_ends_every_stream_of_it(self):
        server = self.start()
        c = server.client()
        address = "leaving@example.com"
        laptop, _ = c.sign_in(address)
        phone, _ = c.sign_in(address)
        other, _ = c.sign_in()
        streams = [Stream(server.port, t) for t in (laptop, phone, other)]
        for s in streams:
            self.addCleanup(s.close)
            self.assertEqual(s.next()[0], "ready")
        c.ok("POST", "/auth/delete-account", {"email": address}, laptop)
        self.assertIsNone(streams[0].next_change(5))
        self.assertIsNone(streams[1].next_change(5))
        self.assertTrue(streams[2].quiet(0.5))

    def test_cursor_ahead_and_refusals(self):
        server = self.start()
        c = server.client()
        token, _ = c.sign_in()
        push_one(c, token)
        s = Stream(server.port, token, cursor=5)
        self.addCleanup(s.close)
        self.assertEqual(s.next()[1]["cursor"], 1)
        for _ in range(4):
            push_one(c, token)
        # The device said it knows 5: numbers up to there are no news.
        self.assertTrue(s.quiet(0.8))
        push_one(c, token)
        self.assertEqual(s.next_change(), ("change", {"cursor": 6}))

        cases = [
            (None, "0", 401, "UNAUTHORIZED"),
            ("not-a-token", "0", 401, "UNAUTHORIZED"),
            (token, "-1", 400, "BAD_REQUEST"),
            (token, "x", 400, "BAD_REQUEST"),
        ]
        for tok, cursor, status, code in cases:
            with self.subTest(token=tok, cursor=cursor):
                r = Stream(server.port, tok, cursor=cursor)
                self.assertEqual((r.status, r.body["code"]), (status, code))
                r.close()
        status, _, headers = c.request("OPTIONS", "/sync/events",
                                       headers={"origin": "tavo://localhost",
                                                "access-control-request-method": "GET",
                                                "access-control-request-headers": "authorization"})
        self.assertEqual(status, 204)
        self.assertEqual(headers["access-control-allow-origin"], "tavo://localhost")
        self.assertIn("authorization", headers["access-control-allow-headers"])
        status, body, _ = c.request("OPTIONS", "/sync/events", headers={"origin": "http://evil.test"})
        self.assertEqual((status, body["code"]), (403, "FORBIDDEN_ORIGIN"))

    def test_heartbeat_keeps_an_idle_stream_open(self):
        server = self.start("--events-heartbeat", "1")
        c = server.client()
        token, _ = c.sign_in()
        s = Stream(server.port, token)
        self.addCleanup(s.close)
        self.assertEqual(s.next()[1]["heartbeat"], 1000)
        beats = 0
        started = time.monotonic()
        while beats < 3:
            self.assertEqual(s.next(timeout=5)[0], "comment")
            beats += 1
        self.assertGreater(time.monotonic() - started, 1.5)
        push_one(c, token)
        self.assertEqual(s.next_change(), ("change", {"cursor": 1}))

    def test_a_stream_ends_with_its_session(self):
        # Heartbeats every second for well past the idle time: a stream is no use of its session.
        server = self.start("--session-idle", "4s", "--events-heartbeat", "1")
        c = server.client()
        address = "ends@example.com"
        ended, _ = c.sign_in(address)
        kept, _ = c.sign_in(address)  # a second device of the same account
        idle, _ = c.sign_in(address)
        streams = {name: Stream(server.port, token) for name, token in
                   (("ended", ended), ("kept", kept), ("idle", idle))}
        for s in streams.values():
            self.addCleanup(s.close)
            self.assertEqual(s.next()[0], "ready")
        opened = time.monotonic()

        # Signing out ends that session's stream at once, and only that one.
        c.ok("POST", "/auth/logout", token=ended)
        self.assertIsNone(streams["ended"].next_change(timeout=2))
        push_one(c, kept)
        self.assertEqual(streams["kept"].next_change(), ("change", {"cursor": 1}))
        self.assertEqual(streams["idle"].next_change(), ("change", {"cursor": 1}))

        # Unused for its idle time, a session ends and its stream with it; the one in use lives on.
        while time.monotonic() - opened < 8:
            self.assertEqual(c.request("GET", "/auth/me", token=kept)[0], 200)
            time.sleep(0.5)
        self.assertIsNone(streams["idle"].next_change(timeout=0.1))
        self.assertEqual(c.request("GET", "/auth/me", token=idle)[0], 401)
        self.assertTrue(streams["kept"].quiet(1), "the stream in use stays open")
        push_one(c, kept)
        self.assertEqual(streams["kept"].next_change(), ("change", {"cursor": 2}))

    def test_streams_are_bounded_per_account_and_in_total(self):
        server = self.start("--max-account-streams", "2", "--max-streams", "3")
        c = server.client()
        a, _ = c.sign_in()
        b, _ = c.sign_in()
        first, second = Stream(server.port, a), Stream(server.port, a)
        self.assertEqual((first.status, second.status), (200, 200))
        third = Stream(server.port, a)
        self.assertEqual((third.status, third.body["code"]), (429, "TOO_MANY_STREAMS"))
        other = Stream(server.port, b)
        self.assertEqual(other.status, 200)
        full = Stream(server.port, b)
        self.assertEqual((full.status, full.body["code"]), (503, "STREAMS_FULL"))
        # A stream the client closes gives its slot back.
        first.close()
        deadline = time.monotonic() + 10
        while True:
            again = Stream(server.port, a)
            if again.status == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(again.status, 200)
        # The service answers ordinary requests all along.
        self.assertEqual(c.request("GET", "/health")[0], 200)
        for s in (second, other, again):
            s.close()

    def test_sigterm_ends_open_streams_and_exits_cleanly(self):
        server = self.start()
        c = server.client()
        token, _ = c.sign_in()
        streams = [Stream(server.port, token) for _ in range(3)]
        for s in streams:
            self.assertEqual(s.next()[0], "ready")
        started = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        for s in streams:
            self.assertIsNone(s.next_change(timeout=10))
        self.assertEqual(server.proc.wait(timeout=30), 0)
        self.assertLess(time.monotonic() - started, 10)
        # The last lines are the reader thread's to take in after the exit; on a busy machine it
        # may not have done so yet.
        server.reader.join(timeout=10)
        log = "".join(server.log)
        self.assertEqual(log.count("GET /api/sync/events 200"), 3)


class SqliteEvents(Events, unittest.TestCase):
    def new_db(self):
        return "sqlite:" + os.path.join(scratch_dir(self), "sync.db")


@unittest.skipUnless(PG_URL, "TAVO_TEST_PG_URL is not set")
class PostgresEvents(Events, unittest.TestCase):
    def new_db(self):
        return fresh_pg_database()


@unittest.skipUnless(PG_URL, "TAVO_TEST_PG_URL is not set")
class TwoInstanceEvents(unittest.TestCase):
    """A push on one instance reaches streams on the other through the shared database,
    also after the listening connection was lost and came back."""

    def test_push_on_one_instance_reaches_a_stream_on_the_other(self):
        db = fresh_pg_database()
        one, two = Server(db, "--rate-limit", "0"), Server(db, "--rate-limit", "0")
        try:
            c1 = one.client()
            token, _ = c1.sign_in()
            s = Stream(two.port, token)
            self.assertEqual(s.next()[1]["cursor"], 0)
            for n in range(1, 4):
                push_one(c1, token)
                self.assertEqual(s.next_change(), ("change", {"cursor": n}))

            # Cut every LISTEN connection: the instances reconnect, and a change committed while
            # they were away still reaches the stream (republished from the database).
            kill = ("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                    "WHERE application_name = 'tavo-sync-events'")
            subprocess.run(["psql", db, "-qAtc", kill], check=True, stdout=subprocess.DEVNULL)
            push_one(c1, token)
            self.assertEqual(s.next_change(timeout=20), ("change", {"cursor": 4}))
            push_one(c1, token)
            self.assertEqual(s.next_change(timeout=20), ("change", {"cursor": 5}))
            # Signing out on one instance ends the session's stream on the other.
            c1.ok("POST", "/auth/logout", token=token)
            self.assertIsNone(s.next_change(timeout=5))
            s.close()
        finally:
            self.assertEqual(one.stop(), 0)
            self.assertEqual(two.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
