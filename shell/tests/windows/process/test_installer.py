"""The installer: a silent per-user install into the Wine prefix puts the program, the loader,
the licences, the uninstaller, a Start-menu entry and the uninstall key in place; the installed
program runs (and hands over as a second start); a silent uninstall removes the program and
keeps the user's data. An install while Tavo runs is refused."""

import glob
import os
import subprocess

from harness import WineTest, run, unix_path, wait_for, wine_env, WINE

SETUP = os.environ.get("TAVO_SETUP_EXE", "")
UNINSTALL_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com.tavo.app"


def expand(variable):
    out = run(["cmd", "/c", "echo", "%" + variable + "%"])
    value = out.stdout.decode("utf-8", "replace").strip()
    if out.returncode != 0 or not value or value == "%" + variable + "%":
        raise AssertionError(f"cmd could not expand %{variable}% (status {out.returncode}): "
                             + out.stderr.decode("utf-8", "replace")[-500:])
    return value


def registry(key, value):
    out = run(["reg", "query", key, "/v", value])
    if out.returncode != 0:
        return None
    for line in out.stdout.decode("utf-8", "replace").splitlines():
        parts = line.split(None, 2)
        if parts and parts[0] == value:
            return parts[2].strip() if len(parts) > 2 else ""
    return None


class Installer(WineTest):
    def test_install_run_and_uninstall(self):
        local = expand("LOCALAPPDATA")
        folder = unix_path(local + "\\Programs\\Tavo")
        menu = unix_path(expand("APPDATA") + "\\Microsoft\\Windows\\Start Menu\\Programs")
        profile = unix_path(local + "\\com.tavo.app\\EBWebView")

        installed = run([SETUP, "/S"], timeout=120)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        for name in ("tavo.exe", "WebView2Loader.dll", "uninstall.exe"):
            self.assertTrue(os.path.isfile(os.path.join(folder, name)), name)
        licences = sorted(os.path.basename(p) for p in glob.glob(folder + "/licenses/*.txt"))
        self.assertIn("WebView2-LICENSE.txt", licences)
        self.assertTrue(os.path.isfile(os.path.join(menu, "Tavo.lnk")))
        self.assertEqual(registry(UNINSTALL_KEY, "DisplayName"), "Tavo")
        self.assertEqual(registry(UNINSTALL_KEY, "QuietUninstallString"),
                         '"' + local + '\\Programs\\Tavo\\uninstall.exe" /S')

        # The installed program: a second start hands over to a running Tavo and ends with 0 ...
        exe = local + "\\Programs\\Tavo\\tavo.exe"
        first = self.driver()
        first.value("test:tray", {"message": "lbuttonup"})
        wait_for(lambda: not first.state()["visible"], what="the window to hide")
        second = run([exe], timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_for(lambda: first.state()["visible"], what="the window to show")
        # ... and an install or uninstall while it runs is refused (status 2), touching nothing.
        again = run([SETUP, "/S"], timeout=120)
        self.assertEqual(again.returncode, 2)
        first.stop()
        wait_for(lambda: first.process.poll() is not None, what="the program to end")

        # The user's data, as the web view would have left it.
        os.makedirs(profile, exist_ok=True)
        with open(os.path.join(profile, "Local State"), "w") as state:
            state.write("{}")
        removed = run([local + "\\Programs\\Tavo\\uninstall.exe", "/S"], timeout=120)
        self.assertEqual(removed.returncode, 0)
        # The uninstaller runs from a copy of itself in the temporary folder.
        wait_for(lambda: not os.path.exists(folder), timeout=60, what="the program folder to go")
        self.assertFalse(os.path.exists(os.path.join(menu, "Tavo.lnk")))
        self.assertIsNone(registry(UNINSTALL_KEY, "DisplayName"))
        self.assertTrue(os.path.isfile(os.path.join(profile, "Local State")))
