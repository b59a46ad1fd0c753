"""Databases written by tavo-sync 0.1.0 (fixtures/, made once with that version) open with this
service, and a device synced against them goes on syncing without downloading everything again."""

import json
import os
import shutil
import subprocess
import unittest

from http_test import PG_URL, Server, fresh_pg_database, op, scratch_dir, todo

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
with open(os.path.join(FIXTURES, "v0.1.0.json"), encoding="utf-8") as f:
    STATE = json.load(f)

# The fixtures' sessions and applied operation ids were written on one day; keep them valid
# whenever the test runs.
LONG = ["--session-idle", "36500d", "--ops-window", "36500d"]


class Upgrade:
    engine = ""

    def open_fixture(self):
        raise NotImplementedError

    def test_a_device_goes_on_syncing(self):
        server = Server(self.open_fixture(), *LONG)
        self.addCleanup(lambda: server.proc.poll() is None and server.stop())
        c = server.client()
        for address, known in STATE[self.engine].items():
            with self.subTest(address=address):
                token = known["token"]
                me = c.ok("GET", "/auth/me", token=token)["user"]
                self.assertEqual((me["id"], me["email"]), (known["userId"], address))

                # Nothing new since the device's last pull: nothing to download.
                page = c.ok("GET", f"/sync/pull?cursor={known['cursor']}", token=token)
                self.assertEqual((page["changes"], page["cursor"]), ([], known["cursor"]))
                # The upgrade gave the data a generation; devices keep it from their next sync.
                self.assertRegex(page["generation"], r"^[0-9a-f-]{36}$")

                snapshot = c.ok("GET", "/todos", token=token)
                for key in ("todos", "categories", "settings"):
                    self.assertEqual(snapshot[key], known[key], key)
                self.assertEqual(snapshot["cursor"], known["cursor"])

                # A push repeated after a lost reply is still recognised.
                again = op(known["todos"][0], op_id=known["opIds"][0], action="create")
                result = c.ok("POST", "/sync/push", {"operations": [again]}, token)["results"]
                self.assertEqual(result[0]["status"], "duplicate")

                # A new change is applied and is the only thing the next pull brings.
                first = known["todos"][0]
                changed = todo(first["id"], version=first["version"] + 1,
                               updated=first["updatedAt"] + 10, title="升级后改过")
                result = c.ok("POST", "/sync/push", {"operations": [op(changed)]}, token)
                self.assertEqual(result["results"][0]["status"], "applied")
                changes, cursor, _ = c.pull_all(token, known["cursor"])
                self.assertEqual([ch["payload"]["title"] for ch in changes], ["升级后改过"])
                self.assertGreater(cursor, known["cursor"])

        # Signing in again with a known address reaches the same account.
        address, known = next(iter(STATE[self.engine].items()))
        _, user = c.sign_in(address)
        self.assertEqual(user["id"], known["userId"])
        self.assertEqual(server.stop(), 0)


class SqliteUpgrade(Upgrade, unittest.TestCase):
    engine = "sqlite"

    def open_fixture(self):
        path = os.path.join(scratch_dir(self), "sync.db")
        shutil.copyfile(os.path.join(FIXTURES, "v0.1.0.sqlite"), path)
        return "sqlite:" + path


@unittest.skipUnless(PG_URL, "TAVO_TEST_PG_URL is not set")
class PostgresUpgrade(Upgrade, unittest.TestCase):
    engine = "postgresql"

    def open_fixture(self):
        url = fresh_pg_database()
        subprocess.run(["psql", url, "-q", "-v", "ON_ERROR_STOP=1", "-f",
                        os.path.join(FIXTURES, "v0.1.0.pg.sql")],
                       check=True, stdout=subprocess.DEVNULL)
        return url


if __name__ == "__main__":
    unittest.main(verbosity=2)
