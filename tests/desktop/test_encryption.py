"""End-to-end encryption in the desktop app (WebKitGTK): one desktop switches it on (Argon2id
runs as WebAssembly under the page's policy), the other unlocks with the passphrase; each keeps
the account key in its own Secret Service, where it survives a restart; the service holds
envelopes only."""

import json
import subprocess
import unittest

from desktop import DesktopTestCase

EMAIL = 'sealed.desktops@example.com'
PASSPHRASE = '慢慢来 go slow'
SECTION = "document.querySelector('[data-e2e-section]')"
STATUS = f"return norm({SECTION}?.querySelector('[data-e2e-status]')?.textContent)"


class EncryptionTest(DesktopTestCase):
    def setUp(self):
        super().setUp()
        self.a = self.device('甲').start()
        self.b = self.device('乙').start()

    def stored_key(self, device):
        found = subprocess.run(['secret-tool', 'lookup', 'name', 'tavo_account_key'],
                               capture_output=True, text=True, env=device.home.env, timeout=10)
        return found.stdout.strip()

    def notice(self, device, text, timeout=30):
        device.wait_for(f'the notice {text}', '''
          return $$('[role=status]').some((s) => norm(s.textContent) === arguments[0])''', text,
                        timeout=timeout)

    def test_switch_on_here_unlock_there(self):
        self.a.add('给妈妈打电话')
        self.a.sign_in(EMAIL)
        self.b.sign_in(EMAIL)
        self.b.wait_for('the task of 甲', "return titles('待办').includes('给妈妈打电话')")

        self.a.open_settings()
        self.a.js(f'''
          const s = {SECTION}
          press('开启端到端加密', s)''')
        self.a.js(f'''
          const s = {SECTION}
          fill(need(field('设置密码短语', s), 'passphrase'), arguments[0])
          fill(need(field('再输入一次密码短语', s), 'repeat'), arguments[0])
          press('下一步', s)''', PASSPHRASE)
        self.a.wait_for('the recovery words',
                        f"return $$('[data-recovery-words] li', {SECTION}).length === 12",
                        timeout=30)
        self.a.js(f'''
          const s = {SECTION}
          need($$('input[type=checkbox]', s)[0], 'the written-down box').click()''')
        self.a.js(f"press('开启加密', {SECTION})")
        self.notice(self.a, '端到端加密已开启', timeout=60)
        held = json.loads(self.stored_key(self.a))
        self.assertRegex(held['keyId'], r'^[0-9a-f]{16}$')

        # The service holds envelopes only.
        token = self.service.sign_in(EMAIL)
        cloud = self.service.request('GET', '/todos?e2e=1', token=token)['todos']
        self.assertEqual(len(cloud), 1)
        self.assertEqual(sorted(cloud[0]), ['deletedAt', 'format', 'id', 'keyId', 'sealed',
                                            'updatedAt', 'version'])
        self.assertNotIn('给妈妈打电话', self.service.log_text())

        # The other desktop learns of it, waits to be unlocked, and unlocks by passphrase.
        self.b.open_settings()
        self.b.js("press('立即同步', dialog('设置与数据'))")
        self.b.wait_for('the locked state', f"{STATUS} === '此设备待解锁'", timeout=30)
        self.b.js(f'''
          const s = {SECTION}
          fill(need(field('密码短语', s), 'passphrase'), arguments[0])
          press('解锁', s)''', PASSPHRASE)
        self.notice(self.b, '此设备已解锁，正在继续同步')
        self.assertEqual(json.loads(self.stored_key(self.b))['keyId'], held['keyId'])
        self.b.close_dialogs()
        self.b.add('带伞')
        self.a.wait_for('the task of 乙', "return titles('待办').includes('带伞')", timeout=30)

        # The key is in the desktop's credential store: a restart finds it there.
        self.b.quit()
        self.b.start()
        self.b.open_settings()
        self.b.wait_for('the unlocked state', f"{STATUS} === '已开启'", timeout=30)


if __name__ == '__main__':
    unittest.main()
