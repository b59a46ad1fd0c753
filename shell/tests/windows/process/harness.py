"""Runs tavo.exe and its test build under Wine, in the X server and Wine prefix that
tests/tiers/45-windows.sh prepared (DISPLAY, WINEPREFIX), and reads the X side of its windows.

TAVO_EXE: the shipped tavo.exe; TAVO_TEST_EXE: tavo-test.exe (its --test-driver answers JSON lines
on stdout for the host commands and the test: commands).
"""

import json
import os
import queue
import subprocess
import threading
import time
import unittest

WINE = os.environ.get("TAVO_WINE", "/usr/lib/wine/wine64")
TAVO_EXE = os.environ.get("TAVO_EXE", "")
TAVO_TEST_EXE = os.environ.get("TAVO_TEST_EXE", "")
TITLE = "Tavo — Go slow. Go light."
TIMEOUT = 20


def wine_env():
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
    return env


def windows_path(unix_path):
    """The Windows form (Z:\\...) of a path of this machine."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def unix_path(windows):
    """The path of this machine that a full Windows path names, through the prefix's drive links,
    as Wine resolves it (names in any case), without starting a Wine program for it: a `winepath`
    that answered nothing (its status was not read) made a folder that exists read as missing, and
    a file that does read as absent."""
    drive, _, rest = windows.partition(":")
    if len(drive) != 1 or not drive.isalpha() or (rest and rest[0] not in "\\/"):
        raise AssertionError(f"not a full Windows path: {windows!r}")
    path = os.path.join(os.environ["WINEPREFIX"], "dosdevices", drive.lower() + ":")
    if not os.path.exists(path):
        raise AssertionError(f"the prefix has no drive {drive.upper()}: for {windows!r}")
    for name in (part for part in rest.replace("\\", "/").split("/") if part):
        if os.path.isdir(path):
            name = next((entry for entry in os.listdir(path) if entry.lower() == name.lower()), name)
        path = os.path.join(path, name)
    return path


def wait_for(predicate, timeout=TIMEOUT, step=0.05, what="a condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


def run(args, timeout=TIMEOUT, **kwargs):
    return subprocess.run([WINE] + args, env=wine_env(), capture_output=True, timeout=timeout,
                          **kwargs)


# --- the X side -------------------------------------------------------------------------------

def x(*args):
    out = subprocess.run(list(args), capture_output=True, text=True, timeout=TIMEOUT)
    return out.stdout.strip() if out.returncode == 0 else ""


def x_windows(name):
    """X windows whose name is exactly `name` (xdotool reads regular expressions)."""
    pattern = "^" + "".join("\\" + c if c in ".^$*+?()[]{}|\\" else c for c in name) + "$"
    found = x("xdotool", "search", "--name", pattern)
    return [int(w) for w in found.split()] if found else []


def x_viewable(window):
    return "IsViewable" in x("xwininfo", "-id", str(window))


def x_managed(window):
    """Mapped and taken over by the window manager (which ignores requests for others)."""
    return x_viewable(window) and "Normal" in x("xprop", "-id", str(window), "WM_STATE")


def x_activate(window):
    """Makes `window` the active one and waits until it is."""
    wait_for(lambda: x_managed(window), what="the window manager to take the window")
    subprocess.run(["xdotool", "windowactivate", "--sync", str(window)], capture_output=True,
                   timeout=TIMEOUT)
    wait_for(lambda: x_active() == window, what="the window to be active")


def x_net_state(window):
    return x("xprop", "-id", str(window), "_NET_WM_STATE")


def x_active():
    active = x("xdotool", "getactivewindow")
    return int(active) if active else 0


def x_geometry(window):
    """Place and size of a window ("root": the screen)."""
    info = x("xwininfo", "-root") if window == "root" else x("xwininfo", "-id", str(window))
    values = {}
    for line in info.splitlines():
        line = line.strip()
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            if line.startswith(key + ":"):
                values[key] = int(line.split(":")[1])
    return values


# --- the programs -----------------------------------------------------------------------------

class Driver:
    """tavo-test.exe --test-driver: the shell without a web view, host commands on stdin."""

    def __init__(self, *extra):
        self.process = subprocess.Popen(
            [WINE, TAVO_TEST_EXE, "--test-driver", *extra], env=wine_env(),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.stderr = []
        self.next_id = 1
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_errors, daemon=True).start()

    def ready(self, timeout=60):
        self.expect("locked", timeout)
        self.expect("ready", timeout)

    def _read(self):
        for raw in self.process.stdout:
            try:
                self.lines.put(json.loads(raw.decode("utf-8")))
            except ValueError:
                self.lines.put({"id": -1, "ok": False, "error": "unreadable: %r" % raw})
        self.lines.put(None)

    def _read_errors(self):
        for raw in self.process.stderr:
            self.stderr.append(raw.decode("utf-8", "replace"))

    def expect(self, value, timeout=TIMEOUT):
        line = self.lines.get(timeout=timeout)
        if line is None or line.get("id") != 0 or line.get("value") != value:
            raise AssertionError("expected %r from the driver, got %r" % (value, line))

    def send(self, command, args=None, **extra):
        call_id = self.next_id
        self.next_id += 1
        message = {"id": call_id, "command": command, "args": args, **extra}
        self.process.stdin.write((json.dumps(message) + "\n").encode("utf-8"))
        self.process.stdin.flush()
        return call_id

    def answer(self, call_id, timeout=TIMEOUT):
        while True:
            line = self.lines.get(timeout=timeout)
            if line is None:
                raise AssertionError("the driver ended before answering %d" % call_id)
            if line.get("id") == call_id:
                return line

    def call(self, command, args=None, timeout=TIMEOUT, **extra):
        return self.answer(self.send(command, args, **extra), timeout)

    def value(self, command, args=None, **extra):
        reply = self.call(command, args, **extra)
        if not reply["ok"]:
            raise AssertionError("%s failed: %s" % (command, reply.get("error")))
        return reply["value"]

    def state(self):
        return self.value("test:state")

    def window(self):
        """The main window's X window, once the window manager has it."""
        window = wait_for(lambda: (x_windows(TITLE) or [None])[0], what="the main window")
        wait_for(lambda: x_managed(window), what="the window manager to take the main window")
        return window

    def wait(self, timeout=TIMEOUT):
        return self.process.wait(timeout=timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=TIMEOUT)
        try:
            self.process.stdin.close()
        except OSError:
            pass  # the program is gone already
        # stdout and stderr end with the program; their reader threads close them.


class WineTest(unittest.TestCase):
    """Each test leaves no program of ours running."""

    def setUp(self):
        self.drivers = []

    def tearDown(self):
        for driver in self.drivers:
            driver.stop()
        # The next test starts as a first instance again: the old mutex must be gone.
        wait_for(lambda: not x_windows(TITLE), what="the main window to go")

    def driver(self, *extra, wait_ready=True):
        driver = Driver(*extra)
        self.drivers.append(driver)
        if wait_ready:
            driver.ready()
        return driver
