#!/usr/bin/python3
"""End-to-end encryption on the service: the shared envelope table (store or refuse by shape),
plaintext refused on an encrypted account, the key slot's compare-and-set and counted
downloads, sealing an account's plaintext over, a new key, the pairing mailbox, and what the
operator's commands say. Same environment as http_test.py."""
import base64
import glob
import json
import os
import subprocess
import sys
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from http_test import BIN, PG_URL, Server, fresh_pg_database, op, scratch_dir, todo  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
with open(os.path.join(ROOT, "tests", "vectors", "envelopes.json"), encoding="utf-8") as f:
    VECTORS = json.load(f)
KEY_ID = VECTORS["keyId"]


def b64(n, fill=7):
    return base64.urlsafe_b64encode(bytes([fill]) * n).rstrip(b"=").decode()


def slot(revision=0, key_id=KEY_ID, **passphrase):
    wrap = {"kdf": "argon2id", "memory": 65536, "passes": 3, "lanes": 1, "salt": b64(16),
            "nonce": b64(24), "wrapped": b64(48)}
    wrap.update(passphrase)
    return {"revision": revision, "keyId": key_id, "passphrase": wrap,
            "recovery": {"nonce": b64(24, 1), "wrapped": b64(48, 2)}}


def envelope(id_, version=1, updated=1000, key_id=KEY_ID, deleted=None, size=256):
    """An envelope of the right shape; its sealed text is not meant to open."""
    return {"id": id_, "version": version, "updatedAt": updated, "deletedAt": deleted,
            "format": 1, "keyId": key_id, "sealed": b64(24 + size + 16, 9)}


def sealed_value():
    return {"format": 1, "keyId": KEY_ID, "sealed": b64(24 + 256 + 16, 5)}


class Encryption:
    def new_db(self):
        raise NotImplementedError

    def setUp(self):
        self.db = self.new_db()
        self.server = Server(self.db, "--key-downloads", "3")
        self.addCleanup(lambda: self.server.proc.poll() is None and self.server.stop())
        self.c = self.server.client()

    def encrypted(self):
        token, user = self.c.sign_in()
        self.c.ok("POST", "/vault/set", slot(), token)
        return token, user

    def test_envelopes_from_the_shared_table(self):
        for case in VECTORS["cases"] + [{"name": "over-large", "entity": "todo", "envelope": {
                **VECTORS["cases"][0]["envelope"], "sealed": "A" * VECTORS["oversize"]["sealedChars"]},
                "service": VECTORS["oversize"]["service"]}]:
            with self.subTest(case["name"]):
                token, _ = self.encrypted()
                if "after" in case:
                    self.c.ok("POST", "/sync/push?e2e=1",
                              {"operations": [op(case["after"], action="create")]}, token)
                reply = self.c.ok("POST", "/sync/push?e2e=1", {"operations": [
                    op(case["envelope"], entity=case["entity"], action="create")]}, token)
                result = reply["results"][0]
                if case["service"] in ("applied", "conflict"):
                    self.assertEqual(result["status"], case["service"], result)
                else:
                    self.assertEqual((result["status"], result["code"]),
                                     ("rejected", case["service"]))
                self.assertEqual(reply["vault"]["keyId"], KEY_ID)

    def test_an_encrypted_account_refuses_plaintext_and_older_pages_as_a_whole(self):
        token, _ = self.encrypted()
        kept = envelope("kept", version=1)
        self.c.ok("POST", "/sync/push?e2e=1", {"operations": [op(kept, action="create")]}, token)
        mixed = {"operations": [op(envelope("e2"), action="create"),
                                op(todo("plain"), action="create")]}
        for method, path, body in [
                ("POST", "/sync/push?e2e=1", mixed),
                ("POST", "/sync/push", {"operations": [op(envelope("e3"), action="create")]}),
                ("POST", "/sync/migrate?e2e=1", {"todos": [todo("plain")], "categories": [],
                                                 "settings": {}}),
                ("POST", "/sync/migrate?e2e=1", {"todos": [], "categories": [],
                                                 "settings": {"sortMode": "due"}}),
                ("POST", "/sync/migrate", {"todos": [], "categories": [], "settings": {}}),
                ("GET", "/sync/pull?cursor=0", None),
                ("GET", "/todos", None)]:
            with self.subTest(f"{method} {path} {json.dumps(body)[:60]}"):
                status, reply, _ = self.c.request(method, path, body, token)
                self.assertEqual((status, reply["code"]), (409, "ENCRYPTION_REQUIRED"))
                self.assertIn("端到端加密", reply["error"])
        page = self.c.ok("GET", "/sync/pull?cursor=0&e2e=1", token=token)
        self.assertEqual([c["payload"] for c in page["changes"]], [kept])
        self.assertEqual(page["vault"], {"keyId": KEY_ID, "revision": 1,
                                         "since": page["vault"]["since"], "sealed": False})
        migrated = self.c.ok("POST", "/sync/migrate?e2e=1", {
            "todos": [envelope("m1")], "categories": [],
            "settings": {"sortMode": sealed_value(), "bad": {"format": 1, "keyId": KEY_ID, "sealed": "!"}}}, token)
        self.assertEqual([(r["entity"], r["code"]) for r in migrated["rejected"]],
                         [("setting", "INVALID_ENVELOPE")])
        snap = self.c.ok("GET", "/todos?e2e=1", token=token)
        self.assertEqual(snap["settings"], {"sortMode": sealed_value()})
        self.assertEqual({t["id"] for t in snap["todos"]}, {"kept", "m1"})

    def test_an_account_that_is_not_encrypted_refuses_envelopes_one_by_one(self):
        token, _ = self.c.sign_in()
        reply = self.c.ok("POST", "/sync/push?e2e=1", {"operations": [
            op(envelope("e"), action="create"), op(todo("p"), action="create")]}, token)
        self.assertEqual([r.get("code", r["status"]) for r in reply["results"]],
                         ["NOT_ENCRYPTED", "applied"])
        self.assertIsNone(reply["vault"])
        self.assertNotIn("vault", self.c.ok("GET", "/sync/pull?cursor=0", token=token))

    def test_envelopes_are_never_restamped(self):
        token, _ = self.encrypted()
        self.c.ok("POST", "/sync/push?e2e=1",
                  {"operations": [op(envelope("a", version=2, updated=5000), action="create")]}, token)
        # Clock skew: a newer version with an older time would need a new time: a conflict.
        skewed = self.c.ok("POST", "/sync/push?e2e=1", {"operations": [
            op(envelope("a", version=3, updated=4000))]}, token)["results"][0]
        self.assertEqual((skewed["status"], skewed["version"]), ("conflict", 2))
        # Migrate: a newer time over a version not below its own is sent again above it.
        behind = self.c.ok("POST", "/sync/migrate?e2e=1", {
            "todos": [envelope("a", version=2, updated=6000)], "categories": [],
            "settings": {}}, token)["rejected"]
        self.assertEqual([r["code"] for r in behind], ["VERSION_BEHIND"])
        changes = self.c.ok("GET", "/sync/pull?cursor=0&e2e=1", token=token)["changes"]
        self.assertEqual([c["payload"] for c in changes],
                         [envelope("a", version=2, updated=5000)])

    def test_the_key_slot_is_compare_and_set_and_its_downloads_are_counted(self):
        token, _ = self.c.sign_in()
        status, reply, _ = self.c.request("GET", "/vault/key", token=token)
        self.assertEqual((status, reply["code"]), (404, "NO_VAULT"))
        self.assertEqual(self.c.ok("GET", "/vault", token=token), {"vault": None})
        # Two devices switch on at once: one key.
        results = []

        def switch_on(key_id):
            c = self.server.client()
            results.append((key_id, *c.request("POST", "/vault/set", slot(key_id=key_id), token)[:2]))

        threads = [threading.Thread(target=switch_on, args=(k,))
                   for k in ("aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        won = [r for r in results if r[1] == 200]
        lost = [r for r in results if r[1] != 200]
        self.assertEqual(len(won), 1, results)
        self.assertEqual((lost[0][1], lost[0][2]["code"]), (409, "VAULT_CHANGED"))
        self.assertEqual(lost[0][2]["vault"]["keyId"], won[0][0])
        # A new passphrase: the same key, the next revision; another key only by a reset.
        rewrapped = self.c.ok("POST", "/vault/set", slot(1, won[0][0], salt=b64(16, 3)), token)
        self.assertEqual(rewrapped["vault"]["revision"], 2)
        for body, code in [(slot(1, won[0][0]), "VAULT_CHANGED"),
                           (slot(2, lost[0][0]), "INVALID_VAULT"),
                           (slot(2, won[0][0], memory=1024), "INVALID_VAULT"),
                           (slot(2, won[0][0], salt=b64(15)), "INVALID_VAULT"),
                           ({**slot(2, won[0][0]), "recovery": {"nonce": b64(24)}}, "INVALID_VAULT")]:
            with self.subTest(code=code, body=json.dumps(body)[:80]):
                status, reply, _ = self.c.request("POST", "/vault/set", body, token)
                self.assertEqual(reply["code"], code)
        key = self.c.ok("GET", "/vault/key", token=token)
        self.assertEqual((key["keyId"], key["revision"], key["passphrase"]["salt"]),
                         (won[0][0], 2, b64(16, 3)))
        self.c.ok("GET", "/vault/key", token=token)
        self.c.ok("GET", "/vault/key", token=token)
        status, reply, _ = self.c.request("GET", "/vault/key", token=token)
        self.assertEqual((status, reply["code"]), (429, "TOO_MANY_KEY_DOWNLOADS"))
        status, _, _ = self.c.request("GET", "/vault/key")
        self.assertEqual(status, 401)

    def test_switching_on_seals_every_plaintext_row_over(self):
        token, user = self.c.sign_in()
        secrets = ["买牛奶-秘密标题", "体检报告-秘密备注", "家务-秘密分类"]
        self.c.ok("POST", "/sync/push", {"operations": [
            op(todo("t1", title=secrets[0], notes=secrets[1], updated=2000), action="create"),
            op({"id": "c1", "name": secrets[2], "color": "sky", "version": 1, "updatedAt": 3000},
               entity="category", action="create")]}, token)
        self.c.ok("POST", "/sync/migrate", {"todos": [], "categories": [],
                                            "settings": {"sortMode": "秘密设置"}}, token)
        self.c.ok("POST", "/vault/set", slot(), token)
        status = self.c.ok("GET", "/vault", token=token)["vault"]
        self.assertEqual((status["sealed"], status["plaintext"]), (False, 3))
        # Cut off after one part: the rest stays plaintext, and sealing is not done.
        self.c.ok("POST", "/sync/migrate?e2e=1", {"todos": [envelope("t1", updated=2000)],
                                                  "categories": [], "settings": {}}, token)
        self.assertEqual(self.c.ok("POST", "/vault/sealed", token=token)["vault"]["plaintext"], 2)
        # Resumed: the same part again changes nothing, the rest follows.
        self.c.ok("POST", "/sync/migrate?e2e=1", {
            "todos": [envelope("t1", updated=2000)],
            "categories": [envelope("c1", updated=3000)],
            "settings": {"sortMode": sealed_value()}}, token)
        done = self.c.ok("POST", "/vault/sealed", token=token)["vault"]
        self.assertEqual((done["sealed"], done["plaintext"]), (True, 0))
        page = self.c.ok("GET", "/sync/pull?cursor=0&e2e=1", token=token)
        self.assertEqual(sorted(c["payload"]["id"] for c in page["changes"]), ["c1", "t1"])
        self.assertTrue(all("sealed" in c["payload"] for c in page["changes"]))
        self.assert_nowhere(secrets + ["秘密设置"])
        shown = json.loads(subprocess.run([BIN, "accounts", "show", user["email"], "--json",
                                           "--db", self.db], capture_output=True, text=True,
                                          check=True).stdout)
        self.assertEqual(shown["encrypted"]["keyRevision"], 1)
        self.assertGreaterEqual(shown["encrypted"]["sealedAt"], shown["encrypted"]["since"])
        text = subprocess.run([BIN, "accounts", "show", user["email"], "--db", self.db],
                              capture_output=True, text=True, check=True).stdout
        self.assertRegex(text, r"encryption   end-to-end since .*, every record sealed since")
        listed = json.loads(subprocess.run([BIN, "accounts", "list", "--json", "--db", self.db],
                                           capture_output=True, text=True, check=True).stdout)
        self.assertEqual([a["encryptedSince"] for a in listed if a["address"] == user["email"]],
                         [shown["encrypted"]["since"]])
        self.assertNotIn(b64(48), text + json.dumps(shown))

    def assert_nowhere(self, secrets):
        """No byte of the secrets in the database's files (SQLite only)."""

    def test_a_new_key_deletes_the_cloud_copy_only_with_the_address(self):
        token, user = self.encrypted()
        self.c.ok("POST", "/sync/push?e2e=1", {"operations": [op(envelope("old"), action="create")]},
                  token)
        body = {**slot(1, "cccccccccccccccc"), "email": "someone@example.com"}
        status, reply, _ = self.c.request("POST", "/vault/reset", body, token)
        self.assertEqual((status, reply["code"]), (400, "CONFIRMATION_MISMATCH"))
        reset = self.c.ok("POST", "/vault/reset", {**body, "email": user["email"].upper()}, token)
        self.assertEqual((reset["vault"]["keyId"], reset["vault"]["revision"]),
                         ("cccccccccccccccc", 2))
        self.assertEqual(self.c.ok("GET", "/sync/pull?cursor=0&e2e=1", token=token)["changes"], [])
        old = self.c.ok("POST", "/sync/push?e2e=1", {"operations": [
            op(envelope("x"), action="create")]}, token)["results"][0]
        self.assertEqual(old["code"], "WRONG_KEY")

    def test_pairing_through_the_mailbox(self):
        token, _ = self.encrypted()
        other, _ = self.c.sign_in()
        commitment, new_key, holder_key = b64(32, 9), b64(32, 1), b64(32, 2)
        code = self.c.ok("POST", "/pairing", {"commitment": commitment}, token)["code"]
        self.assertRegex(code, r"^[23456789ABCDEFGHJKMNPQRSTUVWXYZ]{8}$")

        def poll():
            return self.c.ok("GET", f"/pairing/poll?code={code}", token=token)

        self.assertEqual(poll(), {"state": "waiting", "commitment": commitment})
        # Another account's session cannot reach the mailbox.
        _, reply, _ = self.c.request("POST", "/pairing/join",
                                     {"code": code, "publicKey": holder_key}, other)
        self.assertEqual(reply["code"], "INVALID_PAIRING_CODE")
        # Out of turn: nothing revealed or delivered before a holder joined.
        for path, body in [("/pairing/reveal", {"code": code, "publicKey": new_key}),
                           ("/pairing/deliver", {"code": code, "sealed": b64(72)})]:
            _, reply, _ = self.c.request("POST", path, body, token)
            self.assertEqual(reply["code"], "INVALID_PAIRING_CODE", path)
        # Typed in lower case with a hyphen, as a person might.
        typed = code[:4].lower() + "-" + code[4:]
        self.assertEqual(self.c.ok("POST", "/pairing/join", {"code": typed, "publicKey": holder_key},
                                   token), {"commitment": commitment})
        _, reply, _ = self.c.request("POST", "/pairing/join",
                                     {"code": code, "publicKey": b64(32, 3)}, token)
        self.assertEqual(reply["code"], "INVALID_PAIRING_CODE")  # one holder per mailbox
        self.assertEqual(poll(), {"state": "joined", "commitment": commitment,
                                  "holderKey": holder_key})
        _, reply, _ = self.c.request("POST", "/pairing/deliver",
                                     {"code": code, "sealed": b64(72)}, token)
        self.assertEqual(reply["code"], "INVALID_PAIRING_CODE")  # not revealed yet
        self.c.ok("POST", "/pairing/reveal", {"code": code, "publicKey": new_key}, token)
        self.assertEqual(poll()["state"], "revealed")
        self.c.ok("POST", "/pairing/deliver", {"code": code, "sealed": b64(72)}, token)
        self.assertEqual(poll(), {"state": "delivered", "commitment": commitment,
                                  "holderKey": holder_key, "newKey": new_key, "sealed": b64(72)})
        # Read once.
        _, reply, _ = self.c.request("GET", f"/pairing/poll?code={code}", token=token)
        self.assertEqual(reply["code"], "INVALID_PAIRING_CODE")

    def test_pairing_codes_are_not_guessable(self):
        token, _ = self.encrypted()
        self.c.ok("POST", "/pairing", {"commitment": b64(32)}, token)
        codes = []
        for i in range(9):
            status, reply, _ = self.c.request("POST", "/pairing/join",
                                              {"code": "2222222" + "3456789A"[i % 8],
                                               "publicKey": b64(32, 2)}, token)
            codes.append(reply["code"])
        self.assertEqual(set(codes), {"INVALID_PAIRING_CODE"})
        status, reply, _ = self.c.request("GET", "/pairing/poll?code=ZZZZZZZZ", token=token)
        status, reply, _ = self.c.request("GET", "/pairing/poll?code=ZZZZZZZZ", token=token)
        self.assertEqual((status, reply["code"]), (429, "TOO_MANY_ATTEMPTS"))
        for _ in range(2):
            self.c.ok("POST", "/pairing", {"commitment": b64(32)}, token)
        status, reply, _ = self.c.request("POST", "/pairing", {"commitment": b64(32)}, token)
        self.assertEqual((status, reply["code"]), (429, "RATE_LIMITED"))


class SqliteEncryption(Encryption, unittest.TestCase):
    def new_db(self):
        self.folder = scratch_dir(self)
        return "sqlite:" + os.path.join(self.folder, "sync.db")

    def assert_nowhere(self, secrets):
        copy = os.path.join(self.folder, "backup.db")
        subprocess.run([BIN, "backup", copy, "--db", self.db], check=True, capture_output=True)

        def found():
            hits = []
            for path in glob.glob(os.path.join(self.folder, "*")):
                with open(path, "rb") as f:
                    data = f.read()
                hits += [f"{s} in {os.path.basename(path)}" for s in secrets if s.encode() in data]
            return hits

        # The service's watch thread checkpoints the log right after sealing: give it a moment.
        deadline = time.monotonic() + 5
        while found() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(found(), [])


@unittest.skipUnless(PG_URL, "TAVO_TEST_PG_URL is not set")
class PostgresEncryption(Encryption, unittest.TestCase):
    def new_db(self):
        return fresh_pg_database()


if __name__ == "__main__":
    unittest.main()
