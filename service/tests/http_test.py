#!/usr/bin/python3
"""The sync service over real HTTP: a running tavo-sync on SQLite and, when
TAVO_TEST_PG_URL names a PostgreSQL server, on PostgreSQL too.

Environment:
  TAVO_SYNC_BIN       the executable (default build/bin/tavo-sync)
  TAVO_TEST_PG_URL    postgresql://... of a server where this user may create databases
"""
import email
import http.client
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
from email import policy

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "shared"))
import ports  # noqa: E402
BIN = os.environ.get("TAVO_SYNC_BIN", os.path.join(ROOT, "build", "bin", "tavo-sync"))
PG_URL = os.environ.get("TAVO_TEST_PG_URL", "")


def fresh_pg_database():
    """A new, empty database on the test server; returns its URL."""
    name = "tavo_" + uuid.uuid4().hex[:12]
    subprocess.run(["psql", PG_URL, "-qc", f"CREATE DATABASE {name}"], check=True,
                   stdout=subprocess.DEVNULL)
    base, _, query = PG_URL.partition("?")
    base = base[: base.rfind("/")] if base.count("/") > 2 else base
    return f"{base}/{name}" + (f"?{query}" if query else "")


def scratch_dir(test):
    """A temporary folder removed when the test ends."""
    path = tempfile.mkdtemp(prefix="tavo-sync-test-")
    test.addCleanup(shutil.rmtree, path, True)
    return path


def refuse_constant(name):
    raise AssertionError(f"the service wrote {name}, which is not JSON")


class Server:
    """One tavo-sync process on a free loopback port. Every address given as ports.ANY (the
    service's own --listen too) becomes a free port, of TAVO_TEST_PORTS when that is set."""

    def __init__(self, db, *extra, dev_codes=True):
        self.db = db
        self.args = [BIN, "--listen", ports.ANY, "--db", db, "--allow-origin",
                     "http://page.test:8780", *extra] + (["--dev-codes"] if dev_codes else [])
        self.log = []
        self.start()

    def start(self):
        # A port chosen within the range may be taken before the service binds it: another try.
        for attempt in range(5):
            self.proc = subprocess.Popen([ports.listen_address(a) for a in self.args],
                                         stderr=subprocess.PIPE, text=True)
            first = self.proc.stderr.readline()
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", first)
            if m:
                break
            self.proc.kill()
            rest = self.proc.stderr.read()
            self.proc.wait()
            if "Address already in use" not in first + rest or attempt == 4:
                raise RuntimeError("tavo-sync did not start: " + first + rest)
        self.port = int(m.group(1))
        self.log.append(first)
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    def _drain(self):
        for line in self.proc.stderr:
            self.log.append(line)

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        code = self.proc.wait(timeout=30)
        self.reader.join(timeout=5)
        return code

    def client(self):
        return Client(self.port)


class Client:
    def __init__(self, port):
        self.port = port
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

    def request(self, method, path, body=None, token=None, headers=None, raw=None):
        h = dict(headers or {})
        data = raw
        if body is not None:
            data = json.dumps(body, ensure_ascii=False).encode()
        if data is not None:
            h.setdefault("content-type", "application/json")
        if token:
            h["authorization"] = "Bearer " + token
        for attempt in range(2):
            try:
                self.conn.request(method, "/api" + path, body=data, headers=h)
                resp = self.conn.getresponse()
                text = resp.read()
                break
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                # The server closed an idle keep-alive connection; one fresh try.
                self.conn.close()
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
                if attempt:
                    raise
        parsed = json.loads(text, parse_constant=refuse_constant) if text else None
        return resp.status, parsed, {k.lower(): v for k, v in resp.getheaders()}

    def ok(self, method, path, body=None, token=None):
        status, parsed, _ = self.request(method, path, body, token)
        if status != 200:
            raise AssertionError(f"{method} {path}: {status} {parsed}")
        return parsed

    def sign_in(self, address=None):
        address = address or f"user-{uuid.uuid4().hex[:10]}@example.com"
        code = self.ok("POST", "/auth/send-code", {"email": address})["devCode"]
        reply = self.ok("POST", "/auth/verify", {"email": address.strip().lower(), "code": code})
        return reply["token"], reply["user"]

    def pull_all(self, token, cursor=0, limit=None):
        changes, pages = [], 0
        while True:
            q = f"/sync/pull?cursor={cursor}" + (f"&limit={limit}" if limit else "")
            page = self.ok("GET", q, token=token)
            changes += page["changes"]
            cursor = page["cursor"]
            pages += 1
            if not page["hasMore"]:
                return changes, cursor, pages


def sans_generation(reply):
    """A reply without the data's generation, which every reply with a cursor names."""
    return {k: v for k, v in reply.items() if k != "generation"}


def todo(id_, version=1, updated=1000, **extra):
    return {"id": id_, "title": extra.pop("title", "task " + id_), "notes": "", "completed": False,
            "categoryId": None, "priority": "none", "dueDate": None, "createdAt": 1000,
            "updatedAt": updated, "completedAt": None, "order": 0, "deletedAt": None,
            "version": version, **extra}


def op(payload, entity="todo", action="update", op_id=None):
    return {"id": op_id or str(uuid.uuid4()), "entity": entity, "entityId": payload["id"],
            "action": action, "payload": payload}


class Contract:
    """The whole API; subclasses choose the engine."""

    def new_db(self):
        raise NotImplementedError

    def setUp(self):
        self.server = Server(self.new_db())
        self.c = self.server.client()

    def tearDown(self):
        code = self.server.stop()
        self.assertEqual(code, 0, "SIGTERM must end the service with status 0")
        self.assert_no_secrets(self.server)

    def assert_no_secrets(self, server):
        log = "".join(server.log)
        for secret in getattr(self, "secrets", []):
            self.assertNotIn(secret, log)

    def remember(self, *secrets):
        self.secrets = getattr(self, "secrets", []) + list(secrets)

    def test_health_and_version(self):
        # The version is written once, in package.json, and the service reports that one.
        with open(os.path.join(ROOT, "package.json"), encoding="utf-8") as f:
            version = json.load(f)["version"]
        self.assertEqual(self.c.ok("GET", "/health"), {"ok": True, "version": version})
        printed = subprocess.run([BIN, "--version"], capture_output=True, text=True, check=True)
        self.assertEqual(printed.stdout.strip(), f"tavo-sync {version}")

    def test_sign_in_me_logout(self):
        status, sent, _ = self.c.request("POST", "/auth/send-code", {"email": "  Mixed.Case@Example.COM "})
        self.assertEqual(status, 200)
        self.assertTrue(sent["ok"])
        self.assertRegex(sent["devCode"], r"^\d{6}$")
        reply = self.c.ok("POST", "/auth/verify", {"email": "mixed.case@example.com", "code": sent["devCode"]})
        token, user = reply["token"], reply["user"]
        self.remember(token, sent["devCode"])
        self.assertGreaterEqual(len(token), 43)
        self.assertEqual(user["email"], "mixed.case@example.com")
        self.assertEqual(str(uuid.UUID(user["id"])), user["id"])
        self.assertIsInstance(user["createdAt"], int)
        self.assertEqual(self.c.ok("GET", "/auth/me", token=token)["user"], user)
        # A second sign-in of the same address reaches the same account with a new token.
        token2, user2 = self.c.sign_in("MIXED.case@example.com ")
        self.assertEqual(user2["id"], user["id"])
        self.assertNotEqual(token2, token)
        self.assertEqual(self.c.ok("POST", "/auth/logout", token=token), {"ok": True})
        for path, method in [("/auth/me", "GET"), ("/auth/logout", "POST"), ("/todos", "GET")]:
            status, body, _ = self.c.request(method, path, token=token)
            self.assertEqual((status, body["code"]), (401, "UNAUTHORIZED"), path)
            self.assertEqual(body["error"], "登录已失效，请重新登录")
        self.assertEqual(self.c.ok("GET", "/auth/me", token=token2)["user"]["id"], user["id"])

    def test_delete_account(self):
        address = f"gone-{uuid.uuid4().hex[:6]}@example.com"
        t1, user = self.c.sign_in(address)
        t2, _ = self.c.sign_in(address)
        t3, other = self.c.sign_in()
        self.c.ok("POST", "/sync/push", {"operations": [op(todo("a"), action="create")]}, t1)
        self.c.ok("POST", "/sync/migrate", {"todos": [], "categories": [], "settings": {"sortMode": "due"}}, t1)
        self.c.ok("POST", "/sync/push", {"operations": [op(todo("b"), action="create")]}, t3)
        # The typed address must be the account's own; nothing is deleted otherwise.
        for typed in (other["email"], "not an address", ""):
            status, body, _ = self.c.request("POST", "/auth/delete-account", {"email": typed}, t1)
            self.assertEqual((status, body["code"]), (400, "CONFIRMATION_MISMATCH"), typed)
        status, body, _ = self.c.request("POST", "/auth/delete-account", {}, t1)
        self.assertEqual(status, 400)
        status, body, _ = self.c.request("POST", "/auth/delete-account", {"email": address})
        self.assertEqual(status, 401)
        self.assertEqual(self.c.ok("GET", "/auth/me", token=t1)["user"]["id"], user["id"])

        self.assertEqual(self.c.ok("POST", "/auth/delete-account", {"email": f" {address.upper()} "}, t1),
                         {"ok": True})
        # Every device of the account is signed out at its next contact.
        for token in (t1, t2):
            for method, path in (("GET", "/auth/me"), ("GET", "/sync/pull?cursor=0"), ("GET", "/todos")):
                status, body, _ = self.c.request(method, path, token=token)
                self.assertEqual((status, body["code"]), (401, "UNAUTHORIZED"), path)
        # A later sign-in with the address starts a new, empty account.
        token, again = self.c.sign_in(address)
        self.assertNotEqual(again["id"], user["id"])
        snapshot = self.c.ok("GET", "/todos", token=token)
        self.assertEqual((snapshot["todos"], snapshot["settings"], snapshot["cursor"]), ([], {}, 0))
        self.assertEqual([t["id"] for t in self.c.ok("GET", "/todos", token=t3)["todos"]], ["b"])

    def test_code_is_single_use_and_allows_five_wrong_tries(self):
        addr = "tries@example.com"
        code = self.c.ok("POST", "/auth/send-code", {"email": addr})["devCode"]
        wrong = f"{(int(code) + 1) % 1000000:06d}"
        for _ in range(5):
            status, body, _ = self.c.request("POST", "/auth/verify", {"email": addr, "code": wrong})
            self.assertEqual((status, body["code"]), (400, "INVALID_CODE"))
        status, body, _ = self.c.request("POST", "/auth/verify", {"email": addr, "code": code})
        self.assertEqual((status, body["code"]), (429, "TOO_MANY_ATTEMPTS"))
        # A new code starts over; once used it is gone.
        code = self.c.ok("POST", "/auth/send-code", {"email": addr})["devCode"]
        self.c.ok("POST", "/auth/verify", {"email": addr, "code": code})
        status, body, _ = self.c.request("POST", "/auth/verify", {"email": addr, "code": code})
        self.assertEqual((status, body["code"]), (400, "INVALID_CODE"))
        # A newer code replaces the one sent before.
        first = self.c.ok("POST", "/auth/send-code", {"email": addr})["devCode"]
        second = self.c.ok("POST", "/auth/send-code", {"email": addr})["devCode"]
        if first != second:
            status, _, _ = self.c.request("POST", "/auth/verify", {"email": addr, "code": first})
            self.assertEqual(status, 400)
        self.c.ok("POST", "/auth/verify", {"email": addr, "code": second})
        # No code was ever asked for this address.
        status, body, _ = self.c.request("POST", "/auth/verify", {"email": "never@example.com", "code": "123456"})
        self.assertEqual((status, body["code"]), (400, "INVALID_CODE"))

    def test_sending_is_rate_limited_per_address_and_per_client(self):
        for _ in range(5):
            self.c.ok("POST", "/auth/send-code", {"email": "busy@example.com"})
        status, body, _ = self.c.request("POST", "/auth/send-code", {"email": " BUSY@example.com"})
        self.assertEqual((status, body["code"], body["error"]), (429, "RATE_LIMITED", "验证码发送过于频繁，请稍后再试"))
        self.c.ok("POST", "/auth/send-code", {"email": "other@example.com"})
        self.server.stop()
        self.server = Server(self.new_db(), "--codes-per-client", "3")
        c = self.server.client()
        for i in range(3):
            c.ok("POST", "/auth/send-code", {"email": f"client{i}@example.com"})
        status, body, _ = c.request("POST", "/auth/send-code", {"email": "client3@example.com"})
        self.assertEqual((status, body["code"]), (429, "RATE_LIMITED"))

    def test_push_applies_duplicates_and_conflicts(self):
        token, _ = self.c.sign_in()
        create = op(todo("t1", 1, 1000), action="create")
        res = self.c.ok("POST", "/sync/push", {"operations": [create, create]}, token)["results"]
        self.assertEqual([(r["opId"], r["status"]) for r in res],
                         [(create["id"], "applied"), (create["id"], "duplicate")])
        stale = op(todo("t1", 1, 2000, title="stale"))
        newer = op(todo("t1", 2, 3000, title="newer"))
        res = self.c.ok("POST", "/sync/push", {"operations": [stale, newer, stale, create]}, token)["results"]
        self.assertEqual([r["status"] for r in res], ["conflict", "applied", "conflict", "duplicate"])
        self.assertEqual(res[0]["server"], todo("t1", 1, 1000))
        self.assertEqual(res[0]["version"], 1)
        self.assertEqual(res[2]["server"]["title"], "newer")
        self.assertEqual(res[2]["version"], 2)
        # Clock skew: a higher version with an older time is stored one past the stored time.
        skewed = op(todo("t1", 3, 10, title="skewed"))
        self.assertEqual(self.c.ok("POST", "/sync/push", {"operations": [skewed]}, token)["results"][0]["status"],
                         "applied")
        changes, cursor, _ = self.c.pull_all(token)
        self.assertEqual(len(changes), 1)
        self.assertEqual(changes[0]["entity"], "todo")
        self.assertEqual(changes[0]["payload"], todo("t1", 3, 3001, title="skewed"))
        self.assertEqual(list(changes[0]["payload"]), list(todo("t1")), "member order is kept")
        self.assertEqual(cursor, 3)
        # Categories are a separate space of ids.
        cat = {"id": "t1", "name": "工作", "color": "mint", "order": 0, "createdAt": 1, "updatedAt": 1,
               "deletedAt": None, "version": 1}
        res = self.c.ok("POST", "/sync/push", {"operations": [op(cat, "category", "create")]}, token)
        self.assertEqual(res["results"][0]["status"], "applied")
        page = self.c.ok("GET", f"/sync/pull?cursor={cursor}", token=token)
        self.assertEqual(sans_generation(page),
                         {"changes": [{"entity": "category", "payload": cat}], "cursor": 4, "hasMore": False})

    def test_push_replies_carry_each_stored_record_once(self):
        with open(os.path.join(ROOT, "tests", "vectors", "push-replies.json"), encoding="utf-8") as f:
            table = json.load(f)
        for case in table["cases"]:
            with self.subTest(case["name"]):
                token, _ = self.c.sign_in()  # a fresh account: the op ids of the table repeat
                stored = self.c.ok("POST", "/sync/push", {"operations": case["stored"]}, token)["results"]
                self.assertEqual({r["status"] for r in stored}, {"applied"})
                reply = self.c.ok("POST", "/sync/push", {"operations": case["operations"]}, token)
                self.assertEqual(reply, case["reply"])

    def test_missing_version_counts_as_one_and_unknown_members_are_kept(self):
        token, _ = self.c.sign_in()
        bare = {"id": "b1", "title": "x", "dueDate": None, "extra": {"nested": [1, "二", None]}}
        res = self.c.ok("POST", "/sync/push", {"operations": [op(bare), op(dict(bare, version=1))]}, token)
        self.assertEqual([r["status"] for r in res["results"]], ["applied", "conflict"])
        self.assertEqual(res["results"][1]["server"], bare)
        self.assertEqual(res["results"][1]["version"], 1)

    def test_pull_pages_in_change_order(self):
        token, _ = self.c.sign_in()
        ops = [op(todo(f"p{i:04d}", 1, 1000 + i), action="create") for i in range(1234)]
        res = self.c.ok("POST", "/sync/push", {"operations": ops}, token)["results"]
        self.assertTrue(all(r["status"] == "applied" for r in res))
        # Rewriting an early record moves it to the end of the change order.
        self.c.ok("POST", "/sync/push", {"operations": [op(todo("p0000", 2, 9999))]}, token)
        sizes, cursor, seen = [], 0, []
        while True:
            page = self.c.ok("GET", f"/sync/pull?cursor={cursor}", token=token)
            sizes.append(len(page["changes"]))
            seen += [ch["payload"]["id"] for ch in page["changes"]]
            self.assertGreater(page["cursor"], cursor)
            cursor = page["cursor"]
            if not page["hasMore"]:
                break
        self.assertEqual(sizes, [500, 500, 234])
        self.assertEqual(seen, [f"p{i:04d}" for i in range(1, 1234)] + ["p0000"])
        self.assertEqual(cursor, 1235)
        # Small pages, from the middle.
        changes, end, pages = self.c.pull_all(token, cursor=1200, limit=7)
        self.assertEqual((len(changes), end, pages), (35, 1235, 5))
        # At the end, and beyond it (data restored from an older backup).
        self.assertEqual(sans_generation(self.c.ok("GET", "/sync/pull?cursor=1235", token=token)),
                         {"changes": [], "cursor": 1235, "hasMore": False})
        self.assertEqual(sans_generation(self.c.ok("GET", "/sync/pull?cursor=999999", token=token)),
                         {"changes": [], "cursor": 1235, "hasMore": False})
        snap = self.c.ok("GET", "/todos", token=token)
        self.assertEqual((len(snap["todos"]), snap["categories"], snap["cursor"]), (1234, [], 1235))

    def test_a_large_snapshot_comes_in_pieces_from_one_moment(self):
        token, _ = self.c.sign_in()
        ops = [op(todo(f"p{i}", notes="n" * 400), action="create") for i in range(600)]
        ops.append(op({"id": "c1", "name": "家", "updatedAt": 1, "version": 1}, entity="category", action="create"))
        self.c.ok("POST", "/sync/push", {"operations": ops}, token)
        self.c.ok("POST", "/sync/migrate", {"todos": [], "categories": [], "settings": {"sortMode": "due"}}, token)
        status, whole, headers = self.c.request("GET", "/todos", token=token)
        self.assertEqual((status, headers.get("transfer-encoding")), (200, "chunked"))
        self.assertEqual(sorted(t["id"] for t in whole["todos"]), sorted(f"p{i}" for i in range(600)))
        self.assertEqual((whole["categories"][0]["id"], whole["settings"], whole["cursor"]),
                         ("c1", {"sortMode": "due"}, 601))

        def read_all(s):
            data = b""
            while chunk := s.recv(65536):
                data += chunk
            return data

        # A reader that stops after the first bytes: a change committed meanwhile is not in the
        # snapshot, which is all of one moment, its cursor included.
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=30)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(f"GET /api/todos HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n"
                  "Connection: close\r\n\r\n".encode())
        first = s.recv(1024)
        self.assertTrue(first.startswith(b"HTTP/1.1 200"), first[:100])
        # "p99" is the last of the ids in their order, so its piece is made after the change.
        self.c.ok("POST", "/sync/push", {"operations": [op(todo("p99", 2, 2000, title="changed"))]}, token)
        raw = first + read_all(s)
        s.close()
        head, _, body = raw.partition(b"\r\n\r\n")
        decoded = b""
        while True:
            size_line, _, body = body.partition(b"\r\n")
            size = int(size_line, 16)
            if size == 0:
                break
            decoded, body = decoded + body[:size], body[size + 2:]
        held = json.loads(decoded)
        self.assertEqual(held["cursor"], 601)
        self.assertEqual(held["todos"], whole["todos"])
        # HTTP/1.0 has no chunks: the body ends with the connection.
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=30)
        s.sendall(f"GET /api/todos HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
        head, _, body = read_all(s).partition(b"\r\n\r\n")
        s.close()
        self.assertNotIn(b"chunked", head.lower())
        now = json.loads(body)
        self.assertEqual(now["cursor"], 602)
        self.assertEqual({t["id"]: t["title"] for t in now["todos"]}["p99"], "changed")

    def test_migrate_merges_by_updated_at(self):
        token, _ = self.c.sign_in()
        stored = [todo("older", 5, 1000), todo("newer", 1, 5000), todo("same", 1, 3000),
                  todo("lowver", 1, 1000)]
        self.c.ok("POST", "/sync/push", {"operations": [op(t, action="create") for t in stored]}, token)
        self.c.ok("POST", "/sync/migrate", {"todos": [], "categories": [], "settings": {"sortMode": "due",
                                                                                        "keep": True}}, token)
        upload = {
            "todos": [todo("older", 2, 2000, title="device wins"), todo("newer", 9, 4000, title="cloud wins"),
                      todo("same", 7, 3000, title="tie keeps cloud"), todo("lowver", 4, 1500, title="v4"),
                      todo("fresh", 3, 10, title="new here")],
            "categories": [{"id": "c1", "name": "家", "color": "sky", "updatedAt": 7, "version": 1}],
            "settings": {"sortMode": "manual", "showCompleted": False},
        }
        reply = self.c.ok("POST", "/sync/migrate", upload, token)
        self.assertEqual(sans_generation(reply), {"ok": True, "cursor": 8, "rejected": [], "moreRejected": 0})
        snap = self.c.ok("GET", "/todos", token=token)
        by_id = {t["id"]: t for t in snap["todos"]}
        self.assertEqual(by_id["older"], todo("older", 6, 2001, title="device wins"))
        self.assertEqual(by_id["newer"], todo("newer", 1, 5000))
        self.assertEqual(by_id["same"], todo("same", 1, 3000))
        self.assertEqual(by_id["lowver"], todo("lowver", 4, 1500, title="v4"))
        self.assertEqual(by_id["fresh"], todo("fresh", 3, 10, title="new here"))
        self.assertEqual(snap["categories"], upload["categories"])
        self.assertEqual(snap["settings"], {"keep": True, "showCompleted": False, "sortMode": "manual"})
        self.assertEqual(snap["cursor"], 8)
        # The settings alone, for a device that takes the records page by page.
        self.assertEqual(sans_generation(self.c.ok("GET", "/todos?records=none", token=token)),
                         {"todos": [], "categories": [], "settings": snap["settings"], "cursor": 8})
        for query in ("records=all", "records="):
            status, body, _ = self.c.request("GET", "/todos?" + query, token=token)
            self.assertEqual((status, body["code"]), (400, "BAD_REQUEST"), query)
        # The device that uploaded pulls the restamped winner, since its time went up.
        changes, _, _ = self.c.pull_all(token, cursor=4)
        self.assertEqual([ch["payload"]["id"] for ch in changes], ["older", "lowver", "fresh", "c1"])

    def test_accounts_are_isolated(self):
        token_a, _ = self.c.sign_in()
        token_b, _ = self.c.sign_in()
        shared_op = op(todo("same-id", 1, 1), action="create")
        self.c.ok("POST", "/sync/push", {"operations": [shared_op]}, token_a)
        self.c.ok("POST", "/sync/migrate", {"todos": [], "categories": [], "settings": {"a": 1}}, token_a)
        snap_b = self.c.ok("GET", "/todos", token=token_b)
        self.assertEqual(sans_generation(snap_b), {"todos": [], "categories": [], "settings": {}, "cursor": 0})
        self.assertEqual(self.c.ok("GET", "/sync/pull?cursor=0", token=token_b)["changes"], [])
        # B's own record with the same id and the same operation id is B's alone.
        res = self.c.ok("POST", "/sync/push", {"operations": [dict(shared_op, payload=todo("same-id", 1, 1, title="B"))]},
                        token_b)
        self.assertEqual(res["results"][0]["status"], "applied")
        self.assertEqual(self.c.ok("GET", "/todos", token=token_a)["todos"][0]["title"], "task same-id")
        self.assertEqual(self.c.ok("GET", "/todos", token=token_b)["todos"][0]["title"], "B")

    def test_cors(self):
        cases = [
            # origin, method, expected status, expected allow-origin header
            ("tavo://localhost", "OPTIONS", 204, "tavo://localhost"),
            ("http://page.test:8780", "OPTIONS", 204, "http://page.test:8780"),
            ("http://evil.test", "OPTIONS", 403, None),
            ("http://127.0.0.1:8780", "OPTIONS", 403, None),  # the defaults give way to --allow-origin
            ("tavo://localhost", "GET", 401, "tavo://localhost"),  # error replies carry it too
            # A cross-site request from an origin not allowed is refused before anything else.
            ("http://evil.test", "GET", 403, None),
        ]
        for origin, method, status, allowed in cases:
            got, _, headers = self.c.request(method, "/auth/me", headers={
                "origin": origin, "access-control-request-method": "GET",
                "access-control-request-headers": "authorization"})
            self.assertEqual(got, status, (origin, method))
            self.assertEqual(headers.get("access-control-allow-origin"), allowed, (origin, method))
            self.assertNotIn("access-control-allow-credentials", headers)
            if got == 204:
                self.assertIn("authorization", headers["access-control-allow-headers"])
                self.assertIn("content-type", headers["access-control-allow-headers"])

    def test_bad_input_is_refused_and_changes_nothing(self):
        token, _ = self.c.sign_in()
        good = op(todo("g1"))

        def ops(*items):
            return json.dumps({"operations": list(items)}).encode()

        def mutate(**changes):
            o = json.loads(json.dumps(good))
            for k, v in changes.items():
                if k.startswith("payload_"):
                    o["payload"][k[8:]] = v
                elif v is None:
                    del o[k]
                else:
                    o[k] = v
            return o

        deep = b"[" * 5000 + b"]" * 5000
        cases = [
            # name, method, path, raw body, token, status, code
            ("malformed JSON", "POST", "/sync/push", b'{"operations": [', token, 400, "BAD_REQUEST"),
            ("empty body", "POST", "/sync/push", b"", token, 400, "BAD_REQUEST"),
            ("not an object", "POST", "/sync/push", b"[]", token, 400, "BAD_REQUEST"),
            ("operations missing", "POST", "/sync/push", b"{}", token, 400, "BAD_REQUEST"),
            ("operations wrong type", "POST", "/sync/push", b'{"operations": {}}', token, 400, "BAD_REQUEST"),
            ("invalid UTF-8", "POST", "/sync/push", b'{"operations": [], "x": "\xff\xfe"}', token, 400, "BAD_REQUEST"),
            ("deep nesting", "POST", "/sync/push", b'{"operations": ' + deep + b"}", token, 400, "BAD_REQUEST"),
            ("unknown entity", "POST", "/sync/push", ops(good, mutate(entity="note")), token, 400, "BAD_REQUEST"),
            ("unknown action", "POST", "/sync/push", ops(good, mutate(action="purge")), token, 400, "BAD_REQUEST"),
            ("op id missing", "POST", "/sync/push", ops(good, mutate(id=None)), token, 400, "BAD_REQUEST"),
            ("op id number", "POST", "/sync/push", ops(good, mutate(id=7)), token, 400, "BAD_REQUEST"),
            ("op id lone surrogate", "POST", "/sync/push",
             ops(good, mutate(id="o\ud83d")), token, 400, "BAD_REQUEST"),
            ("payload missing", "POST", "/sync/push", ops(good, mutate(payload=None)), token, 400, "BAD_REQUEST"),
            ("migrate missing settings", "POST", "/sync/migrate", b'{"todos": [], "categories": []}', token, 400,
             "BAD_REQUEST"),
            ("negative cursor", "GET", "/sync/pull?cursor=-1", None, token, 400, "BAD_REQUEST"),
            ("text cursor", "GET", "/sync/pull?cursor=abc", None, token, 400, "BAD_REQUEST"),
            ("empty cursor", "GET", "/sync/pull?cursor=", None, token, 400, "BAD_REQUEST"),
            ("fraction cursor", "GET", "/sync/pull?cursor=1.5", None, token, 400, "BAD_REQUEST"),
            ("zero limit", "GET", "/sync/pull?cursor=0&limit=0", None, token, 400, "BAD_REQUEST"),
            ("unknown path", "GET", "/nothing", None, token, 404, "NOT_FOUND"),
            ("path outside the API", "GET", "/../etc/passwd", None, token, 404, "NOT_FOUND"),
            ("wrong method", "GET", "/sync/push", None, token, 405, "METHOD_NOT_ALLOWED"),
            ("wrong method 2", "DELETE", "/todos", None, token, 405, "METHOD_NOT_ALLOWED"),
            ("no token", "POST", "/sync/push", ops(good), None, 401, "UNAUTHORIZED"),
            ("forged token", "POST", "/sync/push", ops(good), "x" * 43, 401, "UNAUTHORIZED"),
            ("forged pull", "GET", "/sync/pull?cursor=0", None, "forged", 401, "UNAUTHORIZED"),
            ("send-code bad address", "POST", "/auth/send-code", b'{"email": "no-at-sign"}', None, 400,
             "INVALID_EMAIL"),
            ("send-code injection", "POST", "/auth/send-code", b'{"email": "a@b.c\\r\\nRCPT TO:<x@y.z>"}', None,
             400, "INVALID_EMAIL"),
            ("send-code number", "POST", "/auth/send-code", b'{"email": 5}', None, 400, "BAD_REQUEST"),
            ("verify five digits", "POST", "/auth/verify", b'{"email": "a@b.c", "code": "12345"}', None, 400,
             "INVALID_CODE"),
            ("verify code number", "POST", "/auth/verify", b'{"email": "a@b.c", "code": 123456}', None, 400,
             "BAD_REQUEST"),
        ]
        for name, method, path, raw, tok, status, code in cases:
            with self.subTest(name):
                got, body, headers = self.c.request(method, path, token=tok, raw=raw)
                self.assertEqual((got, body["code"]), (status, code), body)
                self.assertTrue(body["error"])
                self.assertIn("application/json", headers["content-type"])
        snap = self.c.ok("GET", "/todos", token=token)
        self.assertEqual((snap["todos"], snap["cursor"]), ([], 0))
        self.assertEqual(self.c.ok("GET", "/health")["ok"], True)

    def test_records_that_break_the_rule_are_rejected_one_by_one(self):
        token, _ = self.c.sign_in()
        with open(os.path.join(ROOT, "tests", "vectors", "sync-rules.json"), encoding="utf-8") as f:
            table = json.load(f)
        # Every case of the shared table as one operation of a single push, between good ones:
        # the payload goes as its exact JSON text, so lone surrogates and 1e400 travel as written.
        texts, expected = [], []
        for i, case in enumerate(table["records"]):
            payload = case["payload"]
            if "pad" in case:
                obj = json.loads(payload)
                obj[case["pad"]["member"]] = "x" * case["pad"]["bytes"]
                payload = json.dumps(obj, ensure_ascii=False, separators=(",", ":"))
            head = {"id": f"case-{i}", "entity": case["entity"], "action": "update"}
            if "entityId" in case:
                head["entityId"] = case["entityId"]
            texts.append(json.dumps(head)[:-1] + ', "payload": ' + payload + "}")
            expected.append(("applied", None) if case["ok"] else ("rejected", case["code"]))
            texts.append(json.dumps(op(todo(f"good-{i}"), op_id=f"good-{i}")))
            expected.append(("applied", None))
        body = ('{"operations": [' + ",".join(texts) + "]}").encode()
        got, reply, _ = self.c.request("POST", "/sync/push", raw=body, token=token)
        self.assertEqual(got, 200, reply)
        for (status, code), result, text in zip(expected, reply["results"], texts):
            with self.subTest(text[:80]):
                if status == "rejected":
                    self.assertEqual((result["status"], result["code"]), (status, code))
                    self.assertEqual(result["message"], table["messages"][code])
                else:
                    # Ids repeat between cases: an earlier case may already hold the record.
                    self.assertIn(result["status"], ("applied", "conflict"))
        stored = {t["id"] for t in self.c.ok("GET", "/todos", token=token)["todos"]}
        self.assertTrue({f"good-{i}" for i in range(len(table["records"]))} <= stored)
        # Whatever was stored reads back as JSON everywhere: no Infinity, no lone surrogate.
        changes, _, _ = self.c.pull_all(token)
        self.assertEqual(len(changes), len(stored) + len(self.c.ok("GET", "/todos", token=token)["categories"]))

        # Migrate merges the good records and reports the others by position.
        token, _ = self.c.sign_in()
        body = (b'{"todos": [{"id": "m1", "version": 1}, {"title": 1}, {"id": "m2", "n": 1e400}],'
                b' "categories": [{"id": "c\\ud83d"}], "settings": {"theme": "dark", "bad": -1e400}}')
        got, reply, _ = self.c.request("POST", "/sync/migrate", raw=body, token=token)
        self.assertEqual(got, 200, reply)
        self.assertEqual([(r["entity"], r["index"], r["code"]) for r in reply["rejected"]],
                         [("todo", 1, "INVALID_ID"), ("todo", 2, "INVALID_NUMBER"),
                          ("category", 0, "INVALID_ID"), ("setting", 1, "INVALID_NUMBER")])
        snap = self.c.ok("GET", "/todos", token=token)
        self.assertEqual(([t["id"] for t in snap["todos"]], snap["categories"], snap["settings"]),
                         (["m1"], [], {"theme": "dark"}))

    def test_malformed_http_gets_400_and_the_service_keeps_serving(self):
        cases = [
            b"HELLO WORLD\r\n\r\n",
            b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n",
            b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + b"a" * 20000 + b"\r\n\r\n",
            b"POST /api/auth/send-code HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Transfer-Encoding: chunked\r\n\r\nzz\r\n",
        ]
        for raw in cases:
            with self.subTest(raw[:40]), socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
                s.sendall(raw)
                head = s.recv(65536).split(b"\r\n")[0]
                self.assertEqual(head, b"HTTP/1.1 400 Bad Request")
        self.assertEqual(self.c.ok("GET", "/health")["ok"], True)

    def test_body_limit_and_request_rate(self):
        self.server.stop()
        self.server = Server(self.new_db(), "--max-body", "4096", "--rate-limit", "1")
        c = self.server.client()
        token, _ = c.sign_in()
        big = json.dumps({"operations": [op(todo("x", notes="n" * 8000))]}).encode()
        status, body, headers = c.request("POST", "/sync/push", raw=big, token=token,
                                          headers={"origin": "tavo://localhost"})
        self.assertEqual((status, body["code"], body["error"]), (413, "PAYLOAD_TOO_LARGE", "请求内容过大"))
        self.assertEqual(headers.get("access-control-allow-origin"), "tavo://localhost")
        c = self.server.client()
        codes = [c.request("GET", "/health")[0] for _ in range(12)]
        self.assertIn(429, codes)
        self.assertEqual(codes[0], 200)

    def test_sigterm_finishes_requests_in_flight(self):
        token, _ = self.c.sign_in()
        # Large enough to be on the way for a while, small enough to finish within the drain
        # limit on a busy machine.
        body = json.dumps({"operations": [op(todo(f"d{i}"), action="create") for i in range(8000)]}).encode()
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60)
        conn.putrequest("POST", "/api/sync/push")
        conn.putheader("authorization", "Bearer " + token)
        conn.putheader("content-length", str(len(body)))
        conn.putheader("content-type", "application/json")
        conn.endheaders()
        conn.send(body[:1000])
        # The header is in: the request is in flight, its body still on the way.
        time.sleep(0.2)
        self.server.proc.send_signal(signal.SIGTERM)
        time.sleep(0.2)
        conn.send(body[1000:])
        resp = conn.getresponse()
        results = json.loads(resp.read())["results"]
        self.assertEqual((resp.status, len(results)), (200, 8000))
        self.assertEqual(self.server.proc.wait(timeout=30), 0)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.server.port), timeout=2)
        self.server.start()  # for tearDown


class SqliteContract(Contract, unittest.TestCase):
    def new_db(self):
        return "sqlite:" + os.path.join(scratch_dir(self), "sync.db")


@unittest.skipUnless(PG_URL, "TAVO_TEST_PG_URL is not set")
class PostgresContract(Contract, unittest.TestCase):
    def new_db(self):
        return fresh_pg_database()


class Durability(unittest.TestCase):
    """Answered pushes survive SIGKILL."""

    def run_killed(self, db, check):
        server = Server(db, "--rate-limit", "0")
        tokens = [server.client().sign_in()[0] for _ in range(4)]
        answered, stop = [], threading.Event()

        def pusher(token):
            c = Client(server.port)
            while not stop.is_set():
                o = op(todo(str(uuid.uuid4())), action="create")
                try:
                    status, body, _ = c.request("POST", "/sync/push", {"operations": [o]}, token)
                except (OSError, http.client.HTTPException):
                    return
                if status == 200 and body["results"][0]["status"] == "applied":
                    answered.append((token, o["entityId"]))

        threads = [threading.Thread(target=pusher, args=(t,)) for t in tokens for _ in range(4)]
        for t in threads:
            t.start()
        time.sleep(2)
        server.proc.kill()
        stop.set()
        for t in threads:
            t.join(timeout=30)
        server.proc.wait()
        self.assertGreater(len(answered), 50)
        server.start()
        c = server.client()
        stored = set()
        for token in tokens:
            changes, _, _ = c.pull_all(token, limit=1000)
            stored |= {(token, ch["payload"]["id"]) for ch in changes}
        self.assertEqual(server.stop(), 0)
        missing = set(answered) - stored
        self.assertFalse(missing, f"{len(missing)} answered pushes were lost")
        check(db)

    def test_sqlite(self):
        tmp = scratch_dir(self)

        def check(db):
            with sqlite3.connect(db[len("sqlite:"):]) as conn:
                self.assertEqual(conn.execute("PRAGMA integrity_check").fetchone()[0], "ok")
                # Every account's number is at least its newest record's.
                bad = conn.execute("SELECT COUNT(*) FROM accounts a WHERE a.seq < "
                                   "(SELECT COALESCE(MAX(seq), 0) FROM records r WHERE r.account_id = a.id)")
                self.assertEqual(bad.fetchone()[0], 0)

        self.run_killed("sqlite:" + os.path.join(tmp, "sync.db"), check)

    @unittest.skipUnless(PG_URL, "TAVO_TEST_PG_URL is not set")
    def test_postgres(self):
        def check(db):
            out = subprocess.run(["psql", db, "-tAc",
                                  "SELECT COUNT(*) FROM accounts a WHERE a.seq < "
                                  "(SELECT COALESCE(MAX(seq), 0) FROM records r WHERE r.account_id = a.id)"],
                                 check=True, capture_output=True, text=True).stdout.strip()
            self.assertEqual(out, "0")
            # amcheck verifies every B-tree index against its table.
            subprocess.run(["psql", db, "-qc", "CREATE EXTENSION IF NOT EXISTS amcheck"], check=True,
                           stdout=subprocess.DEVNULL)
            out = subprocess.run(["psql", db, "-tAc",
                                  "SELECT bt_index_check(c.oid, true) FROM pg_index i JOIN pg_class c "
                                  "ON c.oid = i.indexrelid JOIN pg_am am ON am.oid = c.relam "
                                  "WHERE am.amname = 'btree' AND c.relnamespace = 'public'::regnamespace"],
                                 capture_output=True, text=True)
            self.assertEqual(out.returncode, 0, out.stderr)

        self.run_killed(fresh_pg_database(), check)


@unittest.skipUnless(PG_URL, "TAVO_TEST_PG_URL is not set")
class TwoInstances(unittest.TestCase):
    """Two services on one PostgreSQL database, concurrent pushes for one account: a
    puller that follows the cursor, switching between the instances, misses nothing."""

    def test_puller_never_skips_a_change(self):
        db = fresh_pg_database()
        servers = [Server(db, "--rate-limit", "0"), Server(db, "--rate-limit", "0")]
        try:
            token, _ = servers[0].client().sign_in()
            pushed, stop = [], threading.Event()
            lock = threading.Lock()

            def pusher(server, n):
                c = server.client()
                for i in range(n):
                    batch = [op(todo(str(uuid.uuid4())), action="create") for _ in range(1 + i % 3)]
                    res = c.ok("POST", "/sync/push", {"operations": batch}, token)["results"]
                    assert all(r["status"] == "applied" for r in res)
                    with lock:
                        pushed.extend(o["entityId"] for o in batch)

            seen, cursor = set(), 0

            def puller():
                nonlocal cursor
                clients = [s.client() for s in servers]
                turn = 0
                while True:
                    done = stop.is_set()
                    page = clients[turn % 2].ok("GET", f"/sync/pull?cursor={cursor}&limit=5", token=token)
                    turn += 1
                    seen.update(ch["payload"]["id"] for ch in page["changes"])
                    assert page["cursor"] >= cursor
                    cursor = page["cursor"]
                    if done and not page["hasMore"]:
                        return

            threads = [threading.Thread(target=pusher, args=(s, 150)) for s in servers for _ in range(3)]
            follow = threading.Thread(target=puller)
            follow.start()
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=120)
            stop.set()
            follow.join(timeout=60)
            self.assertEqual(len(pushed), len(set(pushed)))
            self.assertEqual(seen, set(pushed))
            self.assertEqual(cursor, len(pushed))
        finally:
            for s in servers:
                self.assertEqual(s.stop(), 0)


class Mail(unittest.TestCase):
    """A real SMTP peer on loopback receives the code mail."""

    def test_sign_in_with_the_mailed_code(self):
        from aiosmtpd.controller import Controller

        received = []

        class Keep:
            async def handle_DATA(self, server, session, envelope):
                received.append(envelope)
                return "250 OK"

        port = ports.free_port()
        controller = Controller(Keep(), hostname="127.0.0.1", port=port)
        controller.start()
        tmp = scratch_dir(self)
        server = Server("sqlite:" + os.path.join(tmp, "sync.db"), "--smtp-url", f"smtp://127.0.0.1:{port}",
                        "--mail-from", "noreply@tavo.test", dev_codes=False)
        try:
            c = server.client()
            reply = c.ok("POST", "/auth/send-code", {"email": " Reader@Example.com"})
            self.assertEqual(reply, {"ok": True})
            self.assertEqual(len(received), 1)
            env = received[0]
            self.assertEqual(env.rcpt_tos, ["reader@example.com"])
            self.assertEqual(env.mail_from, "noreply@tavo.test")
            msg = email.message_from_bytes(env.content, policy=policy.default)
            self.assertIn("验证码", str(msg["subject"]))
            code = re.search(r"(\d{6})", msg.get_content()).group(1)
            user = c.ok("POST", "/auth/verify", {"email": "reader@example.com", "code": code})["user"]
            self.assertEqual(user["email"], "reader@example.com")
            self.assertNotIn(code, "".join(server.log))
        finally:
            self.assertEqual(server.stop(), 0)
            controller.stop()
        # A relay that refuses answers the page with a clear error.
        server = Server("sqlite:" + os.path.join(tmp, "sync.db"), "--smtp-url", f"smtp://127.0.0.1:{port}",
                        "--mail-from", "noreply@tavo.test", dev_codes=False)
        try:
            status, body, _ = server.client().request("POST", "/auth/send-code", {"email": "x@example.com"})
            self.assertEqual((status, body["code"]), (502, "MAIL_FAILED"))
        finally:
            server.stop()

    def test_refuses_to_start_without_a_way_to_deliver_codes(self):
        for args, needle in [([], "no way to deliver"), (["--dev-codes", "--listen", "0.0.0.0:0"], "loopback")]:
            out = subprocess.run([BIN, "--db", "sqlite:/nonexistent/x.db", *args], capture_output=True, text=True,
                                 timeout=10)
            self.assertEqual(out.returncode, 2)
            self.assertIn(needle, out.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
