"""A guest on one desktop: tasks and categories without an account, kept across a restart."""

import base64
import os
import time
import unittest

from desktop import DesktopTestCase

HERE = os.path.dirname(os.path.abspath(__file__))
LOGS = os.path.join(HERE, '..', '..', 'build', 'e2e', 'logs')
with open(os.path.join(HERE, '..', 'shared', 'select-look.js'), encoding='utf-8') as source:
    SELECT_LOOK = source.read()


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


    def test_the_appearance_chosen_in_the_app_is_kept_across_a_restart(self):
        device = self.device('desk').start()
        ground = "return getComputedStyle(document.documentElement).backgroundColor"
        self.assertEqual(device.js(ground), 'rgb(255, 252, 247)')  # no portal: the light ground
        device.open_settings()
        device.js("press('深色')")
        device.wait_for('the dark ground', ground + " === 'rgb(28, 26, 23)'")
        device.quit()
        device.start()
        self.assertEqual(device.js("return document.documentElement.dataset.appearance"), 'dark')
        self.assertEqual(device.js(ground), 'rgb(28, 26, 23)')

    def test_the_page_runs_only_its_own_scripts(self):
        """The app's policy refuses a script or an event handler that got into the page."""
        device = self.device('desk').start()
        seen = device.js('''
          const violations = []
          document.addEventListener('securitypolicyviolation', (e) => violations.push(e.blockedURI))
          const script = document.createElement('script')
          script.textContent = 'window.__ran = "inline script"'
          document.body.appendChild(script)
          const box = document.createElement('div')
          box.innerHTML = '<button id="injected" onclick="window.__ran = 1">x</button>'
          document.body.appendChild(box)
          document.getElementById('injected').click()
          await new Promise((done) => setTimeout(done, 300))
          box.remove()
          script.remove()
          return {ran: window.__ran ?? null, violations: violations.length}
        ''')
        self.assertIsNone(seen['ran'])
        # Each refusal is reported by the header's policy and by the page's own meta element.
        self.assertEqual(seen['violations'], 4)
        # The page itself runs: the composer answers.
        device.add('策略之后')
        self.assertIn('策略之后', device.titles('待办'))

    def test_the_app_registers_no_service_worker(self):
        """The app serves its own files; a worker would only keep an old build (the start-up script
        clears those), so the page, which registers one in a browser, leaves it out here."""
        device = self.device('desk').start()
        seen = device.js('''
          if (document.readyState !== 'complete')
            await new Promise((done) => window.addEventListener('load', done, {once: true}))
          // The page would register right after its load event.
          await new Promise((done) => setTimeout(done, 1000))
          const workers = navigator.serviceWorker
          return {
            registrations: workers ? (await workers.getRegistrations()).length : 0,
            controlled: !!workers?.controller,
            caches: window.caches ? (await caches.keys()).length : 0,
            worker: performance.getEntriesByType('resource').filter((e) => /sw\.js/.test(e.name)).length,
          }
        ''')
        self.assertEqual(seen, {'registrations': 0, 'controlled': False, 'caches': 0, 'worker': 0})

    def test_the_composer_drop_downs_are_drawn_in_the_page_style(self):
        """WebKitGTK draws a select as a grey toolkit button unless the page draws its own."""
        device = self.device('desk').start()
        device.js("field('添加一件小事…').focus()")
        device.wait_for('the composer details', "return !!field('优先级')")
        # The "fade" of the details has ended and the page has drawn since.
        device.wait_for('the details drawn in full', '''
          const details = field('优先级').closest('.panel > div + div')
          return getComputedStyle(details).opacity === '1' &&
                 !details.className.includes('fade-')''', timeout=30)
        time.sleep(2.0)
        picture = device.wd._request('GET', f'/session/{device.wd.session}/screenshot')
        os.makedirs(LOGS, exist_ok=True)
        with open(os.path.join(LOGS, 'composer-selects.png'), 'wb') as f:
            f.write(base64.b64decode(picture))
        for label in ('分类', '优先级'):
            look = device.js(SELECT_LOOK + '''
              const select = field(arguments[1])
              const box = select.getBoundingClientRect()
              const scale = window.devicePixelRatio
              return selectLook('data:image/png;base64,' + arguments[0], {
                x: box.x * scale, y: box.y * scale,
                width: box.width * scale, height: box.height * scale })''', picture, label)
            self.assertTrue(look['pageStyle'], f'{label}: {look}')

if __name__ == '__main__':
    unittest.main()
