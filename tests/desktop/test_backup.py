"""Backups through the desktop's own file dialogs: export on one device, merge import on another,
and recovery from the cloud that saves the local data first."""

import json
import os
import unittest

from desktop import DesktopTestCase, today

EMAIL = 'backup@example.com'
RECOVERY = "document.querySelector('[aria-labelledby=recovery-title]')?.closest('[role=dialog]')"


def read_backup(path):
    """The file's document, after checking its exact text form: UTF-8 without a byte-order mark,
    two-space JSON with non-ASCII as itself and no final line break (which is what re-serialising
    it in that form gives back, byte for byte)."""
    with open(path, 'rb') as f:
        raw = f.read()
    text = raw.decode('utf-8')
    document = json.loads(text)
    assert not raw.startswith(b'\xef\xbb\xbf'), 'byte-order mark'
    assert text == json.dumps(document, indent=2, ensure_ascii=False), 'not the backup text form'
    return document


class BackupTest(DesktopTestCase):
    def test_export_import_and_recovery_with_a_backup_first(self):
        a = self.device('甲').start()
        a.add_category('工作')
        a.add('写周报', category='工作', notes='周五前\n发给组长')
        a.add('买 "好" 咖啡')
        a.open_settings()
        a.js("press('导出备份')")
        a.answer_file_dialog()  # the suggested name in the Downloads folder
        name = f'tavo-backup-{today()}.json'
        a.wait_for('the saved notice', 'return notice() === arguments[0]', f'备份已保存：{name}')
        exported = os.path.join(a.home.downloads, name)
        document = read_backup(exported)
        self.assertEqual(list(document), ['app', 'version', 'exportedAt', 'todos', 'categories',
                                          'settings', 'metadata'])
        self.assertEqual((document['app'], document['version']), ('tavo', 1))
        self.assertRegex(document['exportedAt'], r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$')
        self.assertEqual({t['id']: t for t in document['todos']}, a.records())
        self.assertEqual([t['id'] for t in document['todos']],
                         sorted(t['id'] for t in document['todos']))
        self.assertEqual([c['name'] for c in document['categories']], ['工作'])
        with open(exported, encoding='utf-8') as f:
            text = f.read()
        self.assertIn('"notes": "周五前\\n发给组长"', text)
        self.assertIn('"title": "买 \\"好\\" 咖啡"', text)

        # Another device, signed in, with a task of its own, merges the file in; signed in, the
        # import reaches the account as well (the merge a sign-in runs).
        b = self.device('乙').start()
        b.add('浇花')
        b.sign_in(EMAIL)
        b.open_settings()
        b.choose_file('input[type=file]', exported)
        b.wait_for('the import notice', 'return notice() === arguments[0]',
                   '已合并导入 3 条任务、1 个分类')
        b.close_dialogs()
        self.assertEqual(sorted(b.titles()), ['买 "好" 咖啡', '写周报', '浇花'])
        merged = b.records()
        for task_id, task in a.records().items():
            self.assertEqual(merged[task_id], task)  # taken whole

        # Recovery: cancelling the backup's save dialog stops it with nothing changed.
        b.open_settings()
        b.js("press('从云端恢复数据')")
        b.wait_for('the recovery dialog', f'return !!{RECOVERY}')
        b.wait_for('the two summaries', '''
          const card = (id) => norm(document.querySelector(`[data-testid=${id}]`)?.innerText)
          return card('cloud-card').includes('3 条任务 · 1 个分类') &&
                 card('device-card').includes('3 条任务 · 1 个分类')''')
        self.assertTrue(b.js(f"return {RECOVERY}.querySelector('input[type=checkbox]').checked"))
        b.js(f"press('从云端恢复', {RECOVERY})")
        b.js(f"press('再点一次确认恢复', {RECOVERY})")
        b.answer_file_dialog(cancel=True)
        b.wait_for('the cancelled message', f'''
          return norm({RECOVERY}.querySelector('[role=alert]')?.textContent) ===
                 '已取消保存备份，恢复已中止（本地数据未改动）\'''')
        self.assertEqual(b.records(), merged)

        # With the backup saved first, the device then holds exactly the cloud's copy.
        b.js(f"button('关闭', {RECOVERY}).click()")
        b.wait_for('the recovery dialog to close', f'return !{RECOVERY}')
        b.open_settings()
        b.js("press('从云端恢复数据')")
        b.wait_for('the recovery dialog', f'''
          return !!{RECOVERY} && !!button('从云端恢复', {RECOVERY})''')
        b.js(f"press('从云端恢复', {RECOVERY})")
        b.js(f"press('再点一次确认恢复', {RECOVERY})")
        b.answer_file_dialog()
        b.wait_for('the recovery to finish', f"return norm({RECOVERY}?.textContent).includes('恢复完成')",
                   timeout=20)
        saved = os.path.join(b.home.downloads, f'tavo-backup-before-restore-{today()}.json')
        self.assertIn(os.path.basename(saved), b.js(f'return norm({RECOVERY}.textContent)'))
        before = read_backup(saved)
        self.assertEqual({t['id']: t for t in before['todos']}, merged)
        b.js(f"press('完成', {RECOVERY})")
        b.wait_for('the list after recovery', "return titles('待办').length === 3")
        cloud = self.service.todos(self.service.sign_in(EMAIL))
        self.assertEqual(b.records(), cloud)
        self.assertEqual(sorted(t['title'] for t in cloud.values()), ['买 "好" 咖啡', '写周报', '浇花'])
        self.assertEqual(sorted(os.listdir(b.home.downloads)), [os.path.basename(saved)])


if __name__ == '__main__':
    unittest.main()
