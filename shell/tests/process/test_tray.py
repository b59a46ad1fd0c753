"""The tray: our StatusNotifierItem as a tray host on the bus sees it, and the XEmbed fallback."""

import subprocess
import time
import unittest

from harness import (ShellTestCase, TITLE, TrayHost, TrayItem, close_window, is_active,
                     main_window, other_windows, run, wait_until, window_ids, xprop)


def hidden(window):
    return window not in window_ids(visible_only=True)


class StatusNotifierItemTest(ShellTestCase):
    def setUp(self):
        super().setUp()
        self.host = TrayHost()
        self.addCleanup(self.host.close)
        self.tavo = self.start()
        self.window = main_window(pid=self.tavo.process.pid)
        _, service = self.host.wait_for_item()
        self.item = TrayItem(self.host.bus, service)

    def test_properties(self):
        self.assertEqual(self.item.prop('ToolTip')[2], TITLE)
        self.assertFalse(self.item.prop('ItemIsMenu'))
        self.assertEqual(self.item.prop('Status'), 'Active')
        sizes = {(w, h) for w, h, _ in self.item.prop('IconPixmap')}
        self.assertEqual(sizes, {(s, s) for s in (16, 24, 32, 48, 64, 256)})
        for w, h, data in self.item.prop('IconPixmap'):
            self.assertEqual(len(data), w * h * 4)
        # Top-left corner of the 256 px image: transparent (rounded square); centre: opaque.
        pixmap = {w: data for w, _, data in self.item.prop('IconPixmap')}[256]
        self.assertEqual(pixmap[0], 0)
        self.assertEqual(pixmap[(128 * 256 + 128) * 4], 255)

    def test_menu_items_in_order(self):
        labels = [label for _, label in self.item.menu_items()]
        self.assertEqual(labels, ['显示窗口', '隐藏窗口', '退出 Tavo'])

    def test_activate_toggles_the_window(self):
        self.item.activate()
        wait_until(lambda: hidden(self.window), what='hidden')
        self.assertIsNone(self.tavo.process.poll())
        self.item.activate()
        wait_until(lambda: not hidden(self.window), what='shown')
        wait_until(lambda: is_active(self.window), what='focused')

    def test_a_minimised_window_counts_as_visible(self):
        def wm_state():
            return xprop(self.window, 'WM_STATE')
        run('xdotool', 'windowminimize', '--sync', str(self.window))
        wait_until(lambda: 'Iconic' in wm_state(), what='minimised')
        self.item.activate()  # visible, so it hides
        wait_until(lambda: 'Withdrawn' in wm_state() or 'not found' in wm_state(),
                   what='hidden')
        self.item.activate()  # shown again, but not restored from the minimised state
        wait_until(lambda: 'Iconic' in wm_state(), what='shown minimised')
        self.assertEqual(self.start().wait(timeout=5), 0)  # a second start restores it
        wait_until(lambda: 'Normal' in wm_state(), what='restored')
        wait_until(lambda: is_active(self.window), what='focused')

    def test_menu_items_act(self):
        ids = {label: item_id for item_id, label in self.item.menu_items()}
        self.item.click(ids['隐藏窗口'])
        wait_until(lambda: hidden(self.window), what='hidden by the menu')
        self.item.click(ids['隐藏窗口'])  # on a hidden window: nothing changes
        time.sleep(0.3)
        self.assertTrue(hidden(self.window))
        self.item.click(ids['显示窗口'])
        wait_until(lambda: not hidden(self.window), what='shown by the menu')
        wait_until(lambda: is_active(self.window), what='focused by the menu')
        self.item.click(ids['退出 Tavo'])
        self.assertEqual(self.tavo.wait(timeout=10), 0)

    def test_second_start_shows_a_hidden_window(self):
        self.item.activate()
        wait_until(lambda: hidden(self.window), what='hidden')
        second = self.start()
        self.assertEqual(second.wait(timeout=5), 0)
        wait_until(lambda: not hidden(self.window), what='shown again')
        wait_until(lambda: is_active(self.window), what='focused')

    def test_registers_again_when_a_watcher_appears(self):
        registrations = len(self.host.items)
        self.host.close()
        replacement = TrayHost()
        self.addCleanup(replacement.close)
        replacement.wait_for_item()
        self.assertEqual(registrations, 1)
        self.assertEqual(len(replacement.items), 1)


class FallbackIconTest(ShellTestCase):
    def test_no_icon_window_without_any_tray(self):
        tavo = self.start()
        window = main_window(pid=tavo.process.pid)
        time.sleep(1)
        ids = run('xdotool', 'search', '--all', '--onlyvisible', '--pid', str(tavo.process.pid),
                  '--name', '', check=False).split()
        self.assertEqual([int(w) for w in ids if int(w) != window and
                          '_XEMBED_INFO(_XEMBED_INFO)' in xprop(int(w), '_XEMBED_INFO')], [])

    def test_embeds_in_an_xembed_tray_without_a_watcher(self):
        trayer = subprocess.Popen(['trayer', '--edge', 'top', '--align', 'right', '--width', '10',
                                   '--height', '32'], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (trayer.terminate(), trayer.wait()))
        wait_until(lambda: run('xdotool', 'search', '--all', '--class', 'trayer',
                               check=False).strip(), what='trayer')
        tavo = self.start()
        window = main_window(pid=tavo.process.pid)

        def embedded_icons():
            # Our XEmbed plug, mapped only once a tray has embedded it.
            ids = run('xdotool', 'search', '--all', '--onlyvisible', '--pid',
                      str(tavo.process.pid), '--name', '', check=False).split()
            return [int(w) for w in ids if int(w) != window and
                    '_XEMBED_INFO(_XEMBED_INFO)' in xprop(int(w), '_XEMBED_INFO')]
        icon = wait_until(embedded_icons, timeout=15, what='an embedded tray icon')[0]
        # A press dragged away from the icon and released elsewhere does nothing.
        run('xdotool', 'mousemove', '--window', str(icon), '4', '4', 'mousedown', '1')
        time.sleep(0.3)
        self.assertFalse(hidden(window), 'the press alone toggled the window')
        run('xdotool', 'mousemove', '700', '500', 'mouseup', '1')
        time.sleep(0.5)
        self.assertFalse(hidden(window), 'a press dragged away toggled the window')
        # A left click on the icon (released over it) toggles the window.
        run('xdotool', 'mousemove', '--window', str(icon), '4', '4', 'click', '1')
        wait_until(lambda: hidden(window), what='hidden by a click on the icon')
        run('xdotool', 'mousemove', '--window', str(icon), '4', '4', 'click', '1')
        wait_until(lambda: not hidden(window), what='shown by a click on the icon')
        # A right click opens the menu and leaves the window alone.
        run('xdotool', 'mousemove', '--window', str(icon), '4', '4', 'click', '3')
        menu = wait_until(lambda: [w for w in other_windows(tavo.process.pid, window)
                                   if w != icon], what='the tray menu')
        self.assertTrue(menu)
        self.assertFalse(hidden(window))
        run('xdotool', 'key', 'Escape')
        close_window(window)
        self.assertEqual(tavo.wait(timeout=10), 0)


if __name__ == '__main__':
    unittest.main()
