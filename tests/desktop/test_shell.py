"""The shell's parts as the page and the person see them: keep-on-top from the settings switch,
the tray hiding and showing the window, a second start bringing the window back; the page is never
reloaded along the way."""

import unittest

from desktop import AUTOMATION, DesktopTestCase, harness, run, wait_until, window_ids, xprop

ABOVE = '_NET_WM_STATE_ABOVE'
SWITCH = "document.querySelector('[role=switch][aria-label=窗口置顶]')"
# A typed but unsaved title, and a mark that only survives while the page is not reloaded.
DRAFT = '''
  fill(field('添加一件小事…'), '还没保存的标题')
  window.__notReloaded = true'''
DRAFT_KEPT = '''
  return window.__notReloaded === true && field('添加一件小事…').value === '还没保存的标题' '''


def hidden(window):
    return window not in window_ids(visible_only=True)


class ShellPartsTest(DesktopTestCase):
    def start(self):
        # The desktop's own session bus, where the tray host lives.
        self.tray = harness.TrayHost()
        self.addCleanup(self.tray.close)
        device = self.device('desk', own_bus=False).start()
        _, service = self.tray.wait_for_item()
        return device, harness.TrayItem(self.tray.bus, service)

    def test_keep_on_top_from_the_settings_switch_survives_a_restart(self):
        device, _ = self.start()
        device.open_settings()
        self.assertEqual(device.js(f'return {SWITCH}.getAttribute("aria-checked")'), 'false')
        self.assertNotIn(ABOVE, xprop(device.window(), '_NET_WM_STATE'))
        device.js(f'{SWITCH}.click()')
        wait_until(lambda: ABOVE in xprop(device.window(), '_NET_WM_STATE'), what='above')
        self.assertEqual(device.js(f'return {SWITCH}.getAttribute("aria-checked")'), 'true')

        # The preference is stored and applied again at the next start.
        device.quit()
        self.tray.items.clear()
        device.start()
        wait_until(lambda: ABOVE in xprop(device.window(), '_NET_WM_STATE'), what='above again')
        device.open_settings()
        device.js(f'{SWITCH}.click()')
        wait_until(lambda: ABOVE not in xprop(device.window(), '_NET_WM_STATE'), what='not above')

    def test_tray_hides_and_shows_the_window_without_reloading_the_page(self):
        device, item = self.start()
        window = device.window()
        device.js(DRAFT)
        for act in ('left click', 'menu'):
            with self.subTest(act=act):
                if act == 'left click':
                    item.activate()
                else:
                    item.click(self.menu_id(item, '隐藏窗口'))
                wait_until(lambda: hidden(window), what='hidden')
                if act == 'left click':
                    item.activate()
                else:
                    item.click(self.menu_id(item, '显示窗口'))
                wait_until(lambda: not hidden(window), what='shown')
                self.assertTrue(device.js(DRAFT_KEPT))
        wait_until(lambda: harness.is_active(window), what='focused')

    def test_a_second_start_brings_the_window_back(self):
        device, item = self.start()
        window = device.window()
        device.js(DRAFT)
        item.activate()
        wait_until(lambda: hidden(window), what='hidden')
        second = harness.Tavo(device.home, binary=AUTOMATION)
        self.addCleanup(second.stop)
        self.assertEqual(second.wait(timeout=10), 0)
        wait_until(lambda: not hidden(window), what='shown again')
        wait_until(lambda: harness.is_active(window), what='focused')
        self.assertTrue(device.js(DRAFT_KEPT))
        self.assertEqual(window_ids(pid=device.pid()), [window])
        run('xdotool', 'windowminimize', '--sync', str(window))
        wait_until(lambda: '_NET_WM_STATE_HIDDEN' in xprop(window, '_NET_WM_STATE'),
                   what='minimised')
        third = harness.Tavo(device.home, binary=AUTOMATION)
        self.addCleanup(third.stop)
        self.assertEqual(third.wait(timeout=10), 0)
        wait_until(lambda: '_NET_WM_STATE_HIDDEN' not in xprop(window, '_NET_WM_STATE'),
                   what='restored')
        self.assertTrue(device.js(DRAFT_KEPT))

    @staticmethod
    def menu_id(item, label):
        return next(i for i, text in item.menu_items() if text == label)


if __name__ == '__main__':
    unittest.main()
