"""Single instance: a second start hands over to the running one and ends with 0; the running
instance shows, restores and focuses its window. Closing the window ends the program with 0."""

import subprocess
import time

from harness import (TAVO_EXE, TAVO_TEST_EXE, TITLE, WINE, WineTest, run, wait_for, wine_env,
                     x_activate, x_active, x_geometry, x_net_state, x_viewable, x_windows)


class SecondStart(WineTest):
    def test_hands_over_and_restores_a_minimised_window(self):
        first = self.driver()
        window = first.window()
        subprocess.run(["xdotool", "windowminimize", "--sync", str(window)], timeout=20)
        wait_for(lambda: first.state()["minimised"], what="the window to be minimised")
        # The shipped program as the second start, with arguments the first must ignore.
        second = run([TAVO_EXE, "C:\\some\\file.json", "--flag"], timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(second.stdout, b"")
        state = wait_for(lambda: (lambda s: s if s["visible"] and not s["minimised"] and
                                  s["foreground"] else None)(first.state()),
                         what="the window to be restored and focused")
        self.assertEqual(state["handovers"], 1)
        self.assertTrue(state["lastHandover"][1].lower().endswith("tavo.exe"), state)
        self.assertEqual(state["lastHandover"][2:], ["C:\\some\\file.json", "--flag"])
        # The X side: mapped, not hidden, the active window; and still one window of ours. Wine
        # carries the window's new state to X a moment after Windows reports it.
        wait_for(lambda: x_viewable(window) and "_NET_WM_STATE_HIDDEN" not in x_net_state(window),
                 what="the X window to be mapped and not hidden")
        wait_for(lambda: x_active() == window, what="the window to be active")
        self.assertEqual(x_windows(TITLE), [window])

    def test_shows_a_window_hidden_to_the_tray(self):
        first = self.driver()
        window = first.window()
        first.value("test:tray", {"message": "lbuttonup"})
        wait_for(lambda: not x_viewable(window), what="the window to hide")
        second = run([TAVO_EXE], timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_for(lambda: x_viewable(window), what="the window to show")
        wait_for(lambda: first.state()["foreground"], what="the window to be focused")

    def test_the_older_hand_over_form_is_accepted(self):
        first = self.driver()
        first.value("test:tray", {"message": "lbuttonup"})
        wait_for(lambda: not first.state()["visible"], what="the window to hide")
        sender = run([TAVO_TEST_EXE, "--test-send-legacy", "a|b"], timeout=30)
        self.assertEqual(sender.returncode, 0)
        state = wait_for(lambda: (lambda s: s if s["visible"] else None)(first.state()),
                         what="the window to show")
        # The strings up to the NUL, split at every "|": the argument "a|b" becomes two.
        self.assertEqual(state["lastHandover"][2:], ["--test-send-legacy", "a", "b"])

    def test_a_second_start_waits_for_a_first_still_starting(self):
        # The first holds its hand-over window back for 700 ms after taking the mutex; the
        # second, started at once, finds it within its 1000 ms search.
        first = self.driver("--test-instance-delay=700", wait_ready=False)
        first.expect("locked", timeout=60)
        started = time.monotonic()
        second = run([TAVO_EXE, "early"], timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertNotIn(b"not found", second.stderr)
        first.expect("ready")
        state = wait_for(lambda: (lambda s: s if s["handovers"] == 1 else None)(first.state()),
                         what="the hand-over")
        self.assertEqual(state["lastHandover"][-1], "early")
        self.assertLess(time.monotonic() - started, 15)

    def test_a_first_start_too_slow_gets_nothing_and_the_second_ends_quietly(self):
        first = self.driver("--test-instance-delay=3000", wait_ready=False)
        first.expect("locked", timeout=60)
        second = run([TAVO_EXE, "late"], timeout=30)
        self.assertEqual(second.returncode, 0)
        self.assertIn(b"its window was not found within 1000 ms", second.stderr)
        first.expect("ready", timeout=30)
        self.assertEqual(first.state()["handovers"], 0)


class Ending(WineTest):
    def test_closing_the_window_ends_with_status_0(self):
        first = self.driver()
        window = first.window()
        self.assertTrue(first.state()["trayShown"])
        # Alt+F4 on the active window: the window manager's close, as from its title bar.
        x_activate(window)
        subprocess.run(["xdotool", "key", "alt+F4"], timeout=20)
        self.assertEqual(first.wait(), 0)
        self.assertEqual(x_windows(TITLE), [])
        # The mutex went with the process: the next start is a first instance again.
        again = self.driver()
        self.assertTrue(again.state()["window"])


class Window(WineTest):
    def test_size_place_title_and_least_size(self):
        driver = self.driver()
        window = driver.window()
        state = driver.state()
        self.assertEqual(state["title"], TITLE)
        self.assertEqual(state["dpi"], 96)  # Wine's default scale: logical = physical pixels
        self.assertEqual((state["clientWidth"], state["clientHeight"]), (1120, 780))
        self.assertEqual((state["minClientWidth"], state["minClientHeight"]), (400, 560))
        # Centred on the screen (its work area), as the X server sees it.
        place = x_geometry(window)
        screen = x_geometry("root")
        self.assertEqual((place["Width"], place["Height"]), (1120, 780))
        self.assertLessEqual(abs(place["Absolute upper-left X"] + 560 - screen["Width"] // 2), 40)
        self.assertLessEqual(abs(place["Absolute upper-left Y"] + 390 - screen["Height"] // 2), 40)
        # Made smaller than the least size by the window manager's resize: it stops there.
        subprocess.run(["xdotool", "windowsize", "--sync", str(window), "200", "200"],
                       capture_output=True, timeout=20)
        small = wait_for(lambda: (lambda s: s if s["clientWidth"] < 1120 else None)(
            driver.state()), what="the resize")
        self.assertGreaterEqual(small["clientWidth"], 400)
        self.assertGreaterEqual(small["clientHeight"], 560)

    def test_scaled_at_150_percent(self):
        # Windows' display scale of 150 %: the per-monitor-aware window keeps its logical sizes.
        key = "HKCU\\Control Panel\\Desktop"
        self.assertEqual(run(["reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", "144",
                              "/f"]).returncode, 0)
        try:
            driver = self.driver()
            state = driver.state()
        finally:
            run(["reg", "delete", key, "/v", "LogPixels", "/f"])
        self.assertEqual(state["dpi"], 144)
        self.assertEqual((state["clientWidth"], state["clientHeight"]), (1680, 1170))
        self.assertEqual((state["minClientWidth"], state["minClientHeight"]), (600, 840))
