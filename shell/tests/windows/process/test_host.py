"""Host commands of the Windows shell through the same grant check and table as a page's call:
keep-on-top through hide and show, the common save dialog (a chosen path, a cancel), writes only
to a path the dialog returned, the Credential Manager round trip, the Downloads folder, refusals."""

import os
import re
import subprocess
import time

from harness import (WineTest, unix_path, wait_for, x, x_activate, x_net_state, x_viewable,
                     x_windows)

FILTERS = [{"name": "JSON 备份文件", "extensions": ["json"]}]
README = os.path.join(os.path.dirname(__file__), "..", "..", "..", "README.md")


def dialog_window(driver):
    """The save dialog: a mapped window of ours other than the main one, with a name."""
    main = driver.window()
    for window in x("xdotool", "search", "--onlyvisible", "--class", "tavo-test.exe").split():
        if int(window) != main and x("xdotool", "getwindowname", window):
            return int(window)
    return None


class KeepOnTop(WineTest):
    def test_above_is_kept_through_hide_and_show(self):
        driver = self.driver()
        window = driver.window()
        self.assertNotIn("_NET_WM_STATE_ABOVE", x_net_state(window))
        self.assertIsNone(driver.value("setKeepOnTop", {"label": "main", "value": True}))
        wait_for(lambda: "_NET_WM_STATE_ABOVE" in x_net_state(window), what="ABOVE")
        self.assertTrue(driver.state()["topmost"])
        for _ in range(2):
            driver.value("test:tray", {"message": "lbuttonup"})  # hide
            wait_for(lambda: not x_viewable(window), what="the window to hide")
            driver.value("test:tray", {"message": "lbuttonup"})  # show
            wait_for(lambda: x_viewable(window), what="the window to show")
            wait_for(lambda: "_NET_WM_STATE_ABOVE" in x_net_state(window), what="ABOVE again")
        driver.value("setKeepOnTop", {"label": "main", "value": False})
        wait_for(lambda: "_NET_WM_STATE_ABOVE" not in x_net_state(window), what="ABOVE to go")
        self.assertFalse(driver.state()["topmost"])
        reply = driver.call("setKeepOnTop", {"label": "settings", "value": True})
        self.assertFalse(reply["ok"])
        self.assertIn("settings", reply["error"])


class SaveDialog(WineTest):
    def setUp(self):
        super().setUp()
        self.driver_ = self.driver()
        self.downloads = self.driver_.value("getDownloadsFolder")

    def open_dialog(self, default_path):
        call = self.driver_.send("chooseSaveFile", {"defaultPath": default_path,
                                                    "filters": FILTERS})
        dialog = wait_for(lambda: dialog_window(self.driver_), what="the save dialog")
        x_activate(dialog)
        return call, dialog

    def test_a_chosen_path_is_answered_and_may_be_written(self):
        default = self.driver_.value("joinPath", {"segments": [self.downloads,
                                                               "tavo-backup-2026-01-02.json"]})
        call, dialog = self.open_dialog(default)
        # A second dialog while one is open is refused.
        second = self.driver_.call("chooseSaveFile", {"defaultPath": "x.json", "filters": FILTERS})
        self.assertFalse(second["ok"])
        self.assertIn("已经打开", second["error"])
        # The proposed name typed over by the user, without an extension: .json is added.
        subprocess.run(["xdotool", "key", "ctrl+a"], timeout=20)
        subprocess.run(["xdotool", "type", "--delay", "30", "chosen-by-user"], timeout=20)
        subprocess.run(["xdotool", "key", "Return"], timeout=20)
        reply = self.driver_.answer(call, timeout=30)
        self.assertTrue(reply["ok"], reply)
        chosen = reply["value"]
        self.assertEqual(chosen.lower(), (self.downloads + "\\chosen-by-user.json").lower())

        text = '{"app": "tavo", "title": "买牛奶 ✓ 𝄞"}\n'
        self.assertIsNone(self.driver_.value("writeTextToFile", {"path": chosen, "contents": text}))
        local = unix_path(chosen)
        with open(local, "rb") as stored:
            self.assertEqual(stored.read(), text.encode("utf-8"))  # UTF-8, no byte-order mark
        self.driver_.value("writeTextToFile", {"path": chosen, "contents": "short"})
        with open(local, "rb") as stored:
            self.assertEqual(stored.read(), b"short")  # replaced, not appended
        os.remove(local)

    def test_cancel_answers_nothing(self):
        call, dialog = self.open_dialog("tavo-backup.json")
        subprocess.run(["xdotool", "key", "Escape"], timeout=20)
        reply = self.driver_.answer(call, timeout=30)
        self.assertEqual(reply, {"id": call, "ok": True, "value": None})
        wait_for(lambda: dialog_window(self.driver_) is None, what="the dialog to close")
        # Nothing was returned, so nothing may be written.
        path = self.downloads + "\\tavo-backup.json"
        refused = self.driver_.call("writeTextToFile", {"path": path, "contents": "x"})
        self.assertFalse(refused["ok"])


class Commands(WineTest):
    def test_writes_outside_the_dialogs_answers_are_refused(self):
        driver = self.driver()
        downloads = driver.value("getDownloadsFolder")
        for path in (downloads + "\\evil.json", "C:\\windows\\win.ini", "", "relative.json"):
            reply = driver.call("writeTextToFile", {"path": path, "contents": "x"})
            self.assertFalse(reply["ok"], path)
            self.assertIn("不允许写入此路径", reply["error"])
        self.assertFalse(os.path.exists(unix_path(downloads + "\\evil.json")))

    def test_downloads_folder_and_join(self):
        driver = self.driver()
        downloads = driver.value("getDownloadsFolder")
        self.assertRegex(downloads, r"^[A-Z]:\\")
        self.assertTrue(downloads.endswith("\\Downloads"), downloads)
        self.assertTrue(os.path.isdir(unix_path(downloads)))
        cases = [
            (["C:/Users/u/Downloads/", "b.json"], "C:\\Users\\u\\Downloads\\b.json"),
            ([downloads, "tavo-backup.json"], downloads + "\\tavo-backup.json"),
            (["C:\\a", ".", "b", "..", "c.json"], "C:\\a\\c.json"),
            (["a", "C:\\b"], "a\\C:\\b"),  # a later absolute segment does not replace
            ([], "."),
        ]
        for segments, joined in cases:
            self.assertEqual(driver.value("joinPath", {"segments": segments}), joined, segments)

    def test_refusals_name_the_command(self):
        driver = self.driver()
        page = "https://tavo.localhost/index.html"
        refused = [
            ("readTextFile", {"path": "C:\\windows\\win.ini"}, {}),
            ("openFileDialog", None, {}),
            ("exit", None, {}),
            ("getDownloadsFolder", None, {"page": "https://evil.example/index.html"}),
            ("getDownloadsFolder", None, {"page": "http://tavo.localhost/"}),
            ("getDownloadsFolder", None, {"window": "settings", "page": page}),
        ]
        for command, args, extra in refused:
            reply = driver.call(command, args, **extra)
            self.assertFalse(reply["ok"], (command, extra))
            self.assertIn(command, reply["error"])
        bad = driver.call("joinPath", {"segments": "C:\\a"})
        self.assertEqual(bad["error"], "参数无效：joinPath")
        # The window is untouched by all of it.
        self.assertTrue(driver.state()["visible"])

    def test_the_table_is_the_readme_line(self):
        with open(README, encoding="utf-8") as readme:
            line = re.search(r"^Host commands: (.*?)\.\n", readme.read(), re.M | re.S).group(1)
        self.assertEqual(self.driver().state()["commands"], " ".join(line.split()))


class Credentials(WineTest):
    def test_round_trip_in_the_credential_manager(self):
        driver = self.driver()
        driver.value("clearSessionToken")
        self.assertIsNone(driver.value("readSessionToken"))
        token = "tok-" + "a1" * 32 + "-令牌"
        self.assertIsNone(driver.value("storeSessionToken", {"token": token}))
        self.assertEqual(driver.value("readSessionToken"), token)
        driver.value("storeSessionToken", {"token": "second"})
        self.assertEqual(driver.value("readSessionToken"), "second")
        driver.stop()
        wait_for(lambda: not driver.process.poll() is None, what="the program to end")
        # Kept for the user beyond the run, as a generic credential.
        again = self.driver()
        self.assertEqual(again.value("readSessionToken"), "second")
        self.assertIsNone(again.value("clearSessionToken"))
        self.assertIsNone(again.value("readSessionToken"))
        self.assertIsNone(again.value("clearSessionToken"))  # clearing nothing is fine

    def test_the_account_key_is_its_own_credential_beside_the_token(self):
        driver = self.driver()
        driver.value("clearAccountKey")
        self.assertIsNone(driver.value("storeSessionToken", {"token": "the-token"}))
        self.assertIsNone(driver.value("storeAccountKey", {"key": '{"keyId":"k"}'}))
        self.assertEqual(driver.value("readAccountKey"), '{"keyId":"k"}')
        self.assertIsNone(driver.value("clearAccountKey"))
        self.assertIsNone(driver.value("readAccountKey"))
        self.assertEqual(driver.value("readSessionToken"), "the-token")
        driver.value("clearSessionToken")

    def test_a_stored_state_larger_than_one_credential(self):
        # The page keeps the token with the sessions still to be ended (up to 16 of them): more
        # than the 512 bytes one generic credential holds.
        driver = self.driver()
        large = "".join('{"token":"%064x","issuer":"https://sync.example/api/%d"},' % (i, i)
                        for i in range(80)) + "令牌"
        self.assertGreater(len(large.encode("utf-8")), 8 * 512)
        driver.value("storeSessionToken", {"token": large})
        self.assertEqual(driver.value("readSessionToken"), large)
        driver.value("storeSessionToken", {"token": "short"})  # the extra parts go
        self.assertEqual(driver.value("readSessionToken"), "short")
        driver.value("storeSessionToken", {"token": large})
        driver.value("clearSessionToken")
        self.assertIsNone(driver.value("readSessionToken"))
        refused = driver.call("storeSessionToken", {"token": "x" * (64 * 512 + 1)})
        self.assertFalse(refused["ok"])
        self.assertIsNone(driver.value("readSessionToken"))
