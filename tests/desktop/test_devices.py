"""Two desktops, one account: automatic sync, a deletion travelling, and a conflict settled both
ways, leaving both devices and the service holding the same tasks."""

import time
import unittest

from desktop import DesktopTestCase, wait_until

EMAIL = 'two.devices@example.com'
PENDING = "return (await table('syncQueue')).filter((op) => op.syncedAt === null).length"
CONFLICT_OPEN = "return !!document.querySelector('[aria-labelledby=conflict-title]')"
CONFLICT_GONE = "return !document.querySelector('[aria-labelledby=conflict-title]')"
# The page's pushes wait until RELEASE_PUSHES; every other request goes as it comes.
HOLD_PUSHES = """
  const real = window.__realFetch ??= window.fetch
  window.__pushesReleased = new Promise((resolve) => (window.__releasePushes = resolve))
  window.fetch = async (input, init) => {
    const url = input instanceof Request ? input.url : String(input)
    if (url.includes('/sync/push')) await window.__pushesReleased
    return real(input, init)
  }"""
RELEASE_PUSHES = "window.fetch = window.__realFetch; window.__releasePushes()"


class TwoDevicesTest(DesktopTestCase):
    def setUp(self):
        super().setUp()
        self.a = self.device('甲').start()
        self.b = self.device('乙').start()

    def cloud(self):
        return self.service.todos(self.token)

    def cloud_title(self, task_id):
        return self.cloud().get(task_id, {}).get('title')

    def assert_all_equal(self):
        for device in (self.a, self.b):
            wait_until(lambda: device.js(PENDING) == 0, timeout=15,
                       what=f'{device.name}: an empty journal')
        cloud = self.cloud()
        self.assertEqual(self.a.records(), cloud)
        self.assertEqual(self.b.records(), cloud)

    def conflict_on_b(self, title, a_title, b_title):
        """The same task edited on both within the local-change delay, B's push held until A's
        has landed, so B's is refused. (Edited later, B would already show A's edit, announced by
        the service; and which of two devices' timers fires first is not for a test to rely on:
        A edits first, but under load B's push once landed first.)"""
        self.b.js(HOLD_PUSHES)
        try:
            self.a.edit(title, a_title)
            self.b.edit(title, b_title)
            wait_until(lambda: self.cloud_title(self.task) == a_title, timeout=15,
                       what='the service to hold the edit of 甲')
        finally:
            self.b.js(RELEASE_PUSHES)
        self.b.wait_for('the conflict dialog', CONFLICT_OPEN, timeout=20)
        cards = self.b.js('''
          const d = document.querySelector('[aria-labelledby=conflict-title]').closest('[role=dialog]')
          return $$('button[aria-pressed]', d).map((c) => [named(c), c.getAttribute('aria-pressed')])
        ''')
        # Both versions side by side, this device's chosen by default.
        self.assertEqual([(name.split('：')[0], pressed) for name, pressed in cards],
                         [('此设备', 'true'), ('云端', 'false')])
        self.assertTrue(any(b_title in name for name, _ in cards))

    def settle(self, side):
        # A person reads the dialog first. (It opens while the refused run still pulls; a choice
        # applied before that run ends is pushed only by the next sync.)
        time.sleep(1.5)
        self.b.js('''
          const d = document.querySelector('[aria-labelledby=conflict-title]').closest('[role=dialog]')
          need($$('button[aria-pressed]', d).find((c) => named(c).startsWith(arguments[0])),
               arguments[0]).click()
          press('应用选择并同步', d)''', side)
        self.b.wait_for('the conflict dialog to close', CONFLICT_GONE, timeout=20)

    def test_two_devices_stay_equal(self):
        self.a.add('买牛奶')
        self.a.sign_in(EMAIL)
        self.b.add('带伞')
        self.b.sign_in(EMAIL)
        self.token = self.service.sign_in(EMAIL)
        # The sign-in migrates what the device holds and pulls the rest.
        self.b.wait_for('the task of 甲', "return titles('待办').includes('买牛奶')")
        self.assertEqual(sorted(t['title'] for t in self.cloud().values()), ['买牛奶', '带伞'])

        # A new task waits for the local-change delay, then reaches the other device by the
        # service's change event: neither window is touched.
        added = time.monotonic()
        self.a.add('交房租')
        wait_until(lambda: '交房租' in [t['title'] for t in self.cloud().values()], timeout=15,
                   what='the new task in the service')
        self.assertGreaterEqual(time.monotonic() - added, 1.9)
        self.b.wait_for('the new task', "return titles('待办').includes('交房租')")
        self.a.wait_for('the task of 乙', "return titles('待办').includes('带伞')")

        # A deletion travels the same way.
        self.a.delete('买牛奶')
        milk = next(i for i, t in self.cloud().items() if t['title'] == '买牛奶')
        wait_until(lambda: self.cloud()[milk]['deletedAt'] is not None, timeout=15,
                   what='the deletion in the service')
        self.b.wait_for('the deleted task gone', "return !titles('待办').includes('买牛奶')")
        self.assertIsNotNone(self.b.records()[milk]['deletedAt'])
        self.assert_all_equal()

        # A conflict settled by keeping this device's version: it wins everywhere.
        self.task = next(i for i, t in self.cloud().items() if t['title'] == '交房租')
        self.conflict_on_b('交房租', '交房租（甲）', '交房租（乙）')
        self.settle('此设备')
        wait_until(lambda: self.cloud_title(self.task) == '交房租（乙）', timeout=15,
                   what='the kept version in the service')
        self.a.wait_for('the kept version', "return titles('待办').includes('交房租（乙）')")
        self.assert_all_equal()

        # And by taking the cloud's version: the other device's edit wins everywhere.
        self.conflict_on_b('交房租（乙）', '交房租（甲再改）', '交房租（乙再改）')
        self.settle('云端')
        self.b.wait_for('the cloud version', "return titles('待办').includes('交房租（甲再改）')")
        self.assertEqual(self.cloud_title(self.task), '交房租（甲再改）')
        self.assert_all_equal()
        self.assertEqual(sorted(self.a.titles()), ['交房租（甲再改）', '带伞'])
        self.assertEqual(sorted(self.b.titles()), ['交房租（甲再改）', '带伞'])


if __name__ == '__main__':
    unittest.main()
