#!/usr/bin/python3
"""The operator's commands (tavo-sync accounts ..., tavo-sync backup) against the database of a
running service, on SQLite and on PostgreSQL. Same environment as http_test.py."""
import json
import os
import sqlite3
import subprocess
import sys
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from http_test import BIN, PG_URL, Server, fresh_pg_database, op, scratch_dir, todo  # noqa: E402


def admin(db, *words, stdin=None):
    """Runs one command; returns (status, stdout, stderr)."""
    p = subprocess.run([BIN, *words, "--db", db], capture_output=True, text=True, timeout=60,
                       stdin=stdin if stdin is not None else subprocess.DEVNULL)
    return p.returncode, p.stdout, p.stderr


def admin_json(db, *words):
    status, out, err = admin(db, *words, "--json")
    if status != 0:
        raise AssertionError(f"{words}: {status} {err}")
    return json.loads(out)


class Accounts:
    def new_db(self):
        raise NotImplementedError

    def rows_of(self, account_id):
        """How many rows each table still holds for the account."""
        raise NotImplementedError

    def setUp(self):
        self.db = self.new_db()
        self.server = Server(self.db)
        self.addCleanup(lambda: self.server.proc.poll() is None and self.server.stop())
        self.c = self.server.client()
        self.first = f"first-{uuid.uuid4().hex[:6]}@example.com"
        self.second = f"second-{uuid.uuid4().hex[:6]}@example.com"
        self.t1, self.u1 = self.c.sign_in(self.first)
        self.t2, self.u2 = self.c.sign_in(self.second)
        ops = [op(todo(f"t-{i}"), action="create") for i in range(3)]
        ops.append(op({"id": "c-1", "name": "家", "color": "sky", "version": 1, "updatedAt": 1},
                      entity="category", action="create"))
        self.c.ok("POST", "/sync/push", {"operations": ops}, self.t1)
        self.c.ok("POST", "/sync/migrate", {"todos": [], "categories": [],
                                            "settings": {"sortMode": "due"}}, self.t1)
        self.c.ok("POST", "/sync/push", {"operations": [op(todo("x"), action="create")]}, self.t2)

    def test_list_and_show(self):
        listed = {a["address"]: a for a in admin_json(self.db, "accounts", "list")}
        self.assertEqual(set(listed), {self.first, self.second})
        a = listed[self.first]
        self.assertEqual(a["id"], self.u1["id"])
        self.assertEqual(a["createdAt"], self.u1["createdAt"])
        self.assertEqual(a["records"], 5)  # three tasks, a category, a setting
        self.assertGreater(a["storedBytes"], 0)
        self.assertGreaterEqual(a["lastSeen"], a["createdAt"])
        self.assertEqual(a["sessions"], 1)

        shown = admin_json(self.db, "accounts", "show", self.first.upper())
        self.assertEqual((shown["todos"], shown["categories"], shown["settings"]), (3, 1, 1))
        self.assertEqual(shown["appliedOperations"], 4)

        status, out, _ = admin(self.db, "accounts", "list")
        self.assertEqual(status, 0)
        self.assertRegex(out, r"(?m)^ADDRESS\s+CREATED\s+LAST SEEN\s+RECORDS\s+STORED$")
        self.assertIn(self.first, out)
        self.assertTrue(out.rstrip().endswith("2 accounts"))

    def test_end_sessions_signs_the_devices_out_at_once(self):
        ended = admin_json(self.db, "accounts", "end-sessions", self.first)
        self.assertEqual(ended["endedSessions"], 1)
        status, _, _ = self.c.request("GET", "/auth/me", token=self.t1)
        self.assertEqual(status, 401)
        self.assertEqual(self.c.ok("GET", "/auth/me", token=self.t2)["user"]["email"], self.second)
        # The data stays: signing in again finds it.
        token, user = self.c.sign_in(self.first)
        self.assertEqual(user["id"], self.u1["id"])
        self.assertEqual(len(self.c.ok("GET", "/todos", token=token)["todos"]), 3)

    def test_delete_removes_everything_of_the_account_only(self):
        # Without a terminal to confirm on, nothing happens without --yes.
        status, _, err = admin(self.db, "accounts", "delete", self.first)
        self.assertEqual(status, 1)
        self.assertIn("--yes", err)
        self.assertEqual(self.c.ok("GET", "/auth/me", token=self.t1)["user"]["id"], self.u1["id"])

        removed = admin_json(self.db, "accounts", "delete", self.first, "--yes")
        self.assertEqual((removed["records"], removed["settings"], removed["sessions"]), (4, 1, 1))
        self.assertEqual(self.rows_of(self.u1["id"]), {})
        status, _, _ = self.c.request("GET", "/auth/me", token=self.t1)
        self.assertEqual(status, 401)
        # A new sign-in with the address starts a new, empty account.
        token, user = self.c.sign_in(self.first)
        self.assertNotEqual(user["id"], self.u1["id"])
        snapshot = self.c.ok("GET", "/todos", token=token)
        self.assertEqual((snapshot["todos"], snapshot["categories"], snapshot["settings"]), ([], [], {}))
        # The other account is untouched.
        self.assertEqual([t["id"] for t in self.c.ok("GET", "/todos", token=self.t2)["todos"]], ["x"])

    def test_mark_restored_gives_the_data_a_new_generation(self):
        before = self.c.ok("GET", "/sync/pull?cursor=0", token=self.t1)["generation"]
        # Every reply that hands over a cursor names the same generation.
        self.assertEqual(self.c.ok("GET", "/todos", token=self.t1)["generation"], before)
        migrated = self.c.ok("POST", "/sync/migrate", {"todos": [], "categories": [], "settings": {}}, self.t1)
        self.assertEqual(migrated["generation"], before)
        marked = admin_json(self.db, "mark-restored")["generation"]
        self.assertNotEqual(marked, before)
        # Instances announce it once restarted, as the command says.
        self.assertEqual(self.server.stop(), 0)
        self.server.start()
        c = self.server.client()
        self.assertEqual(c.ok("GET", "/sync/pull?cursor=0", token=self.t1)["generation"], marked)

    def test_mistakes_are_told_apart(self):
        cases = [
            (["accounts", "show", "nobody@example.com"], 1, "no account"),
            (["accounts", "show", "not an address"], 2, "not an e-mail address"),
            (["accounts", "frobnicate"], 2, "unknown command"),
            (["accounts", "list", "--force"], 2, "unknown option"),
        ]
        for words, want, text in cases:
            with self.subTest(words=words):
                status, _, err = admin(self.db, *words)
                self.assertEqual(status, want, err)
                self.assertIn(text, err)


class SqliteAccounts(Accounts, unittest.TestCase):
    def new_db(self):
        self.path = os.path.join(scratch_dir(self), "sync.db")
        return "sqlite:" + self.path

    def rows_of(self, account_id):
        with sqlite3.connect(self.path) as db:
            counts = {t: db.execute(f"SELECT COUNT(*) FROM {t} WHERE {col} = ?", (account_id,)).fetchone()[0]
                      for t, col in (("accounts", "id"), ("records", "account_id"), ("settings", "account_id"),
                                     ("applied_ops", "account_id"), ("sessions", "account_id"))}
        return {t: n for t, n in counts.items() if n}

    def test_backup_while_pushes_run_is_consistent_and_opens(self):
        stop, pushed = threading.Event(), []

        def pusher():
            c = self.server.client()
            while not stop.is_set():
                o = op(todo(str(uuid.uuid4())), action="create")
                c.ok("POST", "/sync/push", {"operations": [o]}, self.t2)
                pushed.append(o["entityId"])

        thread = threading.Thread(target=pusher)
        thread.start()
        try:
            while len(pushed) < 20 and thread.is_alive():
                time.sleep(0.01)
            copy = os.path.join(scratch_dir(self), "copy.db")
            result = admin_json(self.db, "backup", copy)
        finally:
            stop.set()
            thread.join(timeout=30)
        self.assertEqual(result["accounts"], 2)
        self.assertEqual(oct(os.stat(copy).st_mode & 0o777), "0o600")
        live_generation = self.c.ok("GET", "/sync/pull?cursor=0", token=self.t2)["generation"]
        with sqlite3.connect(copy) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            # One snapshot: every account's usage counter matches the rows copied with it.
            for account_id, counted in db.execute("SELECT id, record_count FROM accounts"):
                rows = (db.execute("SELECT COUNT(*) FROM records WHERE account_id = ?", (account_id,)).fetchone()[0]
                        + db.execute("SELECT COUNT(*) FROM settings WHERE account_id = ?", (account_id,)).fetchone()[0])
                self.assertEqual(rows, counted)
        # The copy serves as the database of a service, with the sessions it held.
        restored = Server("sqlite:" + copy)
        try:
            c = restored.client()
            snapshot = c.ok("GET", "/todos", token=self.t2)
            have = {t["id"] for t in snapshot["todos"]}
            self.assertGreaterEqual(len(have), 21)
            # Restored, the copy is a new generation: devices merge their data back into it.
            self.assertNotEqual(snapshot["generation"], live_generation)
            self.assertTrue(have <= set(pushed) | {"x"})
        finally:
            self.assertEqual(restored.stop(), 0)

    def test_backup_refuses_what_it_cannot_copy(self):
        target = os.path.join(scratch_dir(self), "copy.db")
        status, _, err = admin("sqlite:" + target + ".missing", "backup", target)
        self.assertEqual(status, 1)
        self.assertIn("no database", err)
        self.assertFalse(os.path.exists(target))


@unittest.skipUnless(PG_URL, "TAVO_TEST_PG_URL is not set")
class PostgresAccounts(Accounts, unittest.TestCase):
    def new_db(self):
        return fresh_pg_database()

    def rows_of(self, account_id):
        counts = {}
        for t, col in (("accounts", "id"), ("records", "account_id"), ("settings", "account_id"),
                       ("applied_ops", "account_id"), ("sessions", "account_id")):
            out = subprocess.run(["psql", self.db, "-tAc", f"SELECT COUNT(*) FROM {t} WHERE {col} = '{account_id}'"],
                                 check=True, capture_output=True, text=True).stdout
            if int(out):
                counts[t] = int(out)
        return counts

    def test_backup_points_to_pg_dump(self):
        status, _, err = admin(self.db, "backup", "/tmp/never-written.db")
        self.assertEqual(status, 2)
        self.assertIn("pg_dump", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
