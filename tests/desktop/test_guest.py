"""A guest on one desktop: tasks and categories without an account, kept across a restart."""

import unittest

from desktop import DesktopTestCase


class GuestTest(DesktopTestCase):
    def test_tasks_and_categories_survive_a_restart(self):
        device = self.device('desk').start()
        device.add_category('家务')
        device.add('买牛奶')
        device.add('浇花', category='家务')
        device.add('写周报')
        device.edit('写周报', '写月报 ✓')
        device.tick('买牛奶')
        device.delete('浇花')
        # The undo notice brings the deleted task back, category and all.
        device.js("press('撤销')")
        device.wait_for('the undone task', "return titles('待办').includes('浇花')")
        self.assertEqual(sorted(device.titles('待办')), ['写月报 ✓', '浇花'])
        self.assertEqual(device.titles('已完成'), ['买牛奶'])
        self.assertIn('家务', device.js("return norm(row('浇花').textContent)"))

        before = device.records()
        by_title = {t['title']: t for t in before.values()}
        self.assertEqual(by_title['写月报 ✓']['version'], 2)
        self.assertIsNone(by_title['浇花']['deletedAt'])
        self.assertEqual(by_title['浇花']['version'], 3)  # created, deleted, restored
        self.assertTrue(by_title['买牛奶']['completed'])

        device.quit()
        device.start()
        self.assertEqual(sorted(device.titles('待办')), ['写月报 ✓', '浇花'])
        self.assertEqual(device.titles('已完成'), ['买牛奶'])
        self.assertEqual(device.records(), before)
        self.assertEqual([c['name'] for c in device.records('categories').values()], ['家务'])
        # Still a guest: nothing reached the service.
        self.assertEqual(device.js("return (await table('metadata')).find((m) => "
                                   "m.key === 'account_user_id')?.value ?? null"), '')


if __name__ == '__main__':
    unittest.main()
