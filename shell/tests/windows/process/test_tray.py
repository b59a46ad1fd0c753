"""The tray: the icon with its tooltip, a released left button toggles the window, a released
right button opens the three-item menu whose items show, hide and quit; the icon is added again
when Explorer starts again. Clicks are real clicks on the icon in Wine's system tray window;
the notifications that are hard to make by hand are posted as the notification area would."""

import subprocess

from harness import TITLE, WineTest, wait_for, x, x_geometry, x_viewable, x_windows


def tray(driver, message):
    driver.value("test:tray", {"message": message})


def click_icon(button):
    """A click on our icon, the first in Wine's system tray window."""
    area = wait_for(lambda: x_windows("Wine System Tray"), what="the system tray")[0]
    subprocess.run(["xdotool", "mousemove", "--window", str(area), "8", "8", "click",
                    str(button)], timeout=20)


def menu_window():
    """The open popup menu: a mapped, unnamed X window of our program."""
    for window in x("xdotool", "search", "--onlyvisible", "--class", "tavo-test.exe").split():
        if x("xdotool", "getwindowname", window) == "":
            return window
    return None


def choose(driver, index):
    """Opens the menu with a right click and picks item `index` (0: first) with the keyboard."""
    click_icon(3)
    menu = wait_for(menu_window, what="the tray menu")
    # Three rows of equal height inside a thin border: a click in the middle of row `index`.
    size = x_geometry(int(menu))
    row = (size["Height"] - 6) / 3
    subprocess.run(["xdotool", "mousemove", "--window", menu, str(size["Width"] // 2),
                    str(int(3 + row * (index + 0.5))), "click", "1"], timeout=20)
    wait_for(lambda: not menu_window(), what="the tray menu to close")


class TrayIcon(WineTest):
    def test_icon_tooltip_and_menu(self):
        driver = self.driver()
        state = driver.state()
        self.assertTrue(state["trayShown"])
        self.assertEqual(state["trayAdded"], 1)
        self.assertEqual(state["tooltip"], "Tavo — Go slow. Go light.")
        self.assertEqual(state["menu"], ["show=显示窗口", "hide=隐藏窗口", "quit=退出 Tavo"])
        # The icon sits in Wine's system tray window.
        self.assertTrue(any(x_viewable(w) for w in x_windows("Wine System Tray")))
        # Explorer started again: the icon comes back.
        driver.value("test:taskbarCreated")
        wait_for(lambda: driver.state()["trayAdded"] == 2, what="the icon to be added again")
        self.assertTrue(driver.state()["trayShown"])

    def test_left_click_toggles_and_other_events_do_nothing(self):
        driver = self.driver()
        window = driver.window()
        for message in ("lbuttondown", "mousemove", "lbuttondblclk", "mbuttonup", "rbuttondown"):
            tray(driver, message)
        self.assertTrue(driver.state()["visible"])
        click_icon(1)
        wait_for(lambda: not x_viewable(window), what="the window to hide")
        self.assertFalse(driver.state()["visible"])
        click_icon(1)
        wait_for(lambda: x_viewable(window), what="the window to show")
        wait_for(lambda: driver.state()["foreground"], what="the window to come to the front")

    def test_left_click_on_a_minimised_window_hides_it_and_shows_it_minimised(self):
        driver = self.driver()
        window = driver.window()
        subprocess.run(["xdotool", "windowminimize", "--sync", str(window)], timeout=20)
        wait_for(lambda: driver.state()["minimised"], what="the window to be minimised")
        click_icon(1)  # a minimised window counts as visible: it hides
        wait_for(lambda: not driver.state()["visible"], what="the window to hide")
        click_icon(1)
        state = wait_for(lambda: (lambda s: s if s["visible"] else None)(driver.state()),
                         what="the window to show")
        self.assertTrue(state["minimised"])  # not restored: that is a second start's job

    def test_menu_items_show_hide_and_quit(self):
        driver = self.driver()
        window = driver.window()
        choose(driver, 1)  # 隐藏窗口
        wait_for(lambda: not x_viewable(window), what="the window to hide")
        choose(driver, 1)  # 隐藏窗口 on a hidden window: nothing changes
        self.assertFalse(driver.state()["visible"])
        choose(driver, 0)  # 显示窗口
        wait_for(lambda: x_viewable(window), what="the window to show")
        wait_for(lambda: driver.state()["foreground"], what="the window to be focused")
        choose(driver, 2)  # 退出 Tavo
        self.assertEqual(driver.wait(), 0)
        self.assertEqual(x_windows(TITLE), [])
