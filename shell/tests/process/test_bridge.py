"""The host bridge and the page inside the real shell, driven through WebKitWebDriver."""

import os
import subprocess
import time
import unittest

from harness import (TAVO_AUTOMATION, ShellTestCase, TrayHost, TrayItem, main_window, minimise,
                     other_windows, pixel, process_age, run, wait_restored, wait_until, web_processes,
                     window_ids, xprop)

TASK_GREEN = '00A000'
PAGE_BACKGROUND = 'FFFCF7'  # the window's own colour, behind the message

INVOKE = '''
  return window.__TAVO_HOST__.invoke(arguments[0], arguments[1]).then(
    (value) => ({ok: true, value}), (error) => ({ok: false, error: String(error && error.message)}))
'''


def put_record(wd, database, record, store=None):
    """Stores one record in the page's IndexedDB (version 1, key path "id")."""
    wd.execute('''
      const [database, store, record] = arguments
      return new Promise((resolve, reject) => {
        const open = indexedDB.open(database, 1)
        open.onupgradeneeded = () => open.result.createObjectStore(store, {keyPath: 'id'})
        open.onsuccess = () => {
          const tx = open.result.transaction(store, 'readwrite')
          tx.objectStore(store).put(record)
          tx.oncomplete = () => { open.result.close(); resolve() }
          tx.onerror = () => reject(tx.error)
        }
        open.onerror = () => reject(open.error)
      })
    ''', database, store or database, record)


class BridgeTest(ShellTestCase):
    def setUp(self):
        super().setUp()
        self.wd = self.drive()

    def invoke(self, command, args=None):
        return self.wd.execute(INVOKE, command, args)

    def window(self):
        return main_window(pid=self.wd.browser_pid())

    def test_bridge_only_in_the_top_page_of_our_origin(self):
        facts = self.wd.execute('''
          const host = window.__TAVO_HOST__
          let replaced = true
          try { window.__TAVO_HOST__ = null } catch (e) {}
          try { host.invoke = null } catch (e) {}
          replaced = window.__TAVO_HOST__ !== host || typeof host.invoke !== 'function'
          return {host: typeof host, frozen: Object.isFrozen(host), replaced,
                  webkit: typeof window.webkit, module: window.__testModuleLoaded === true}
        ''')
        self.assertEqual(facts, {'host': 'object', 'frozen': True, 'replaced': False,
                                 'webkit': 'undefined', 'module': True})
        frames = self.wd.execute('''
          function frame(attrs) {
            return new Promise((resolve) => {
              const f = document.createElement('iframe')
              Object.assign(f, attrs)
              f.onload = () => resolve(f)
              document.body.appendChild(f)
            })
          }
          return Promise.all([
            frame({src: '/stale-frame'}),
            frame({srcdoc: '<p>x</p>', sandbox: 'allow-scripts'}),
          ]).then(([own, sandboxed]) => {
            let reachParent
            try { reachParent = typeof sandboxed.contentWindow.parent.__TAVO_HOST__ }
            catch (e) { reachParent = 'blocked' }
            return {
              ownHost: typeof own.contentWindow.__TAVO_HOST__,
              ownWebkit: typeof own.contentWindow.webkit,
              sandboxedDocument: sandboxed.contentDocument === null,
              reachParent,
            }
          })
        ''')
        self.assertEqual(frames['ownHost'], 'undefined')
        self.assertEqual(frames['ownWebkit'], 'undefined')
        self.assertTrue(frames['sandboxedDocument'])

    def test_commands_outside_the_grant_are_refused(self):
        for command in ['readTextFile', 'open', 'message', 'ask', 'hide', 'close', 'exit',
                        'setSize', 'JoinPath', 'constructor', '__proto__', '']:
            with self.subTest(command=command):
                reply = self.invoke(command, {})
                self.assertFalse(reply['ok'])
                self.assertIn('不允许的命令', reply['error'])
                self.assertTrue(reply['error'].endswith(command))

    def test_script_like_input_comes_back_inert(self):
        nasty = "'); window.pwned = 1; ('</script><script>window.pwned = 2</script>\\\"`${1}`"
        self.assertEqual(self.invoke('joinPath', {'segments': ['/d', nasty]}),
                         {'ok': True, 'value': '/d/' + nasty})
        refused = self.invoke(nasty, {})
        self.assertTrue(refused['error'].endswith(nasty))
        self.assertIsNone(self.wd.execute('return window.pwned ?? null'))

    def test_the_policy_refuses_injected_scripts_and_handlers(self):
        ran = self.wd.execute('''
          const script = document.createElement('script')
          script.textContent = 'window.__ran = "inline script"'
          document.body.appendChild(script)
          const box = document.createElement('div')
          box.innerHTML = '<button id="injected" onclick="window.__ran = 1">x</button>'
          document.body.appendChild(box)
          document.getElementById('injected').click()
          return new Promise((done) => setTimeout(() => done(window.__ran ?? null), 200))
        ''')
        self.assertIsNone(ran)
        # The page's own module script did run under the same policy.
        self.assertTrue(self.wd.execute('return window.__testModuleLoaded === true'))

    def test_path_commands(self):
        for segments, expected in [(['/a/b', '../c', 'd.json'], '/a/c/d.json'),
                                   (['x', '/y/'], 'x/y'), ([], '.')]:
            with self.subTest(segments=segments):
                self.assertEqual(self.invoke('joinPath', {'segments': segments}),
                                 {'ok': True, 'value': expected})
        for bad in [None, {}, {'segments': 'a/b'}, {'segments': ['a', 3]}]:
            with self.subTest(args=bad):
                reply = self.invoke('joinPath', bad)
                self.assertFalse(reply['ok'])
                self.assertIn('joinPath', reply['error'])
        self.assertEqual(self.invoke('getDownloadsFolder'),
                         {'ok': True, 'value': self.home.downloads})

    def test_keep_on_top(self):
        window = self.window()
        self.assertEqual(self.invoke('setKeepOnTop', {'label': 'main', 'value': True})['ok'], True)
        wait_until(lambda: '_NET_WM_STATE_ABOVE' in xprop(window, '_NET_WM_STATE'), what='above')
        self.assertEqual(self.invoke('setKeepOnTop', {'label': 'main', 'value': False})['ok'], True)
        wait_until(lambda: '_NET_WM_STATE_ABOVE' not in xprop(window, '_NET_WM_STATE'),
                   what='not above')
        missing = self.invoke('setKeepOnTop', {'label': 'other', 'value': True})
        self.assertFalse(missing['ok'])
        self.assertIn('other', missing['error'])
        self.assertFalse(self.invoke('setKeepOnTop', {'label': 'main', 'value': 'yes'})['ok'])

    def choose(self, path):
        """Opens the save dialog from the page and answers it by typing a path (None: cancel)."""
        self.wd.execute('''
          window.__choice = window.__TAVO_HOST__.invoke('chooseSaveFile', {
            defaultPath: arguments[0], filters: [{name: 'JSON 备份文件', extensions: ['json']}]})
        ''', os.path.join(self.home.downloads, 'tavo-backup.json'))
        main = self.window()
        dialog = wait_until(lambda: other_windows(self.wd.browser_pid(), main),
                            what='the save dialog')[0]
        run('xdotool', 'windowactivate', '--sync', str(dialog), check=False)
        time.sleep(0.3)
        if path is None:
            run('xdotool', 'key', '--clearmodifiers', 'Escape')
        else:
            # The path goes in through the clipboard: xdotool types a character without a key of
            # its own by remapping a spare key for it, and under load the dialog reads that key
            # after the next remap ("备份" arrived as "份份"). xclip serves the selection from
            # the background until the X server ends.
            subprocess.run(['xclip', '-selection', 'clipboard'], input=path.encode('utf-8'),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                           timeout=10)
            run('xdotool', 'key', '--clearmodifiers', 'ctrl+a')
            time.sleep(0.2)
            run('xdotool', 'key', '--clearmodifiers', 'ctrl+v')
            time.sleep(0.3)
            run('xdotool', 'key', '--clearmodifiers', 'Return')
        return self.wd.execute('return window.__choice')

    def test_save_dialog_and_write_scope(self):
        target = os.path.join(self.home.root, 'chosen', '备份.json')
        os.makedirs(os.path.dirname(target))
        outside = os.path.join(self.home.root, '.bashrc')
        refused = self.invoke('writeTextToFile', {'path': outside, 'contents': 'x'})
        self.assertFalse(refused['ok'])
        self.assertFalse(os.path.exists(outside))

        self.assertEqual(self.choose(target), target)
        text = '{\n  "title": "买牛奶 ✓"\n}'
        self.assertEqual(self.invoke('writeTextToFile', {'path': target, 'contents': text})['ok'],
                         True)
        with open(target, 'rb') as f:
            self.assertEqual(f.read(), text.encode('utf-8'))  # UTF-8, no byte-order mark
        self.invoke('writeTextToFile', {'path': target, 'contents': 'short'})
        with open(target, 'rb') as f:
            self.assertEqual(f.read(), b'short')  # replaced, not appended
        self.invoke('writeTextToFile', {'path': target, 'contents': 'a\u0000b\u0000'})
        with open(target, 'rb') as f:
            self.assertEqual(f.read(), b'a\x00b\x00')  # the whole text, NULs included
        nul_path = self.invoke('writeTextToFile', {'path': target + '\u0000x', 'contents': 'x'})
        self.assertFalse(nul_path['ok'])

        os.remove(target)
        os.rmdir(os.path.dirname(target))
        missing = self.invoke('writeTextToFile', {'path': target, 'contents': 'x'})
        self.assertFalse(missing['ok'])
        self.assertIn('No such file or directory', missing['error'])

    def test_cancelled_save_dialog_is_an_empty_result(self):
        self.assertIsNone(self.choose(None))

    def test_foreign_pages_and_new_windows_are_refused(self):
        self.wd.execute("location.href = 'https://example.invalid/'; window.open('tavo://localhost/x')")
        time.sleep(1.0)
        self.assertEqual(self.wd.url(), 'tavo://localhost/')
        self.assertEqual(self.wd.execute('return typeof window.__TAVO_HOST__'), 'object')
        self.assertEqual(len(other_windows(self.wd.browser_pid(), self.window())), 0)

    def test_serving_rule_and_content_types(self):
        results = self.wd.execute('''
          const paths = ['/', '/assets/style-test.css', '/assets/main-test.js', '/stale',
                         '/deep/unknown/path', '/assets%2Fstyle-test.css', '/index.html/']
          return Promise.all(paths.map((p) => fetch(p).then(async (r) => ({
            path: p, type: r.headers.get('content-type'),
            policy: r.headers.get('content-security-policy'),
            start: (await r.text()).slice(0, 40)}))))
        ''')
        by_path = {r['path']: r for r in results}
        # The page's document carries the policy written beside it at build time; other files
        # need none.
        policy_file = os.path.join(os.path.dirname(__file__), '..', 'page',
                                   'content-security-policy.txt')
        with open(policy_file, encoding='utf-8') as f:
            policy = f.read().strip()
        for html in ['/', '/deep/unknown/path', '/index.html/']:
            self.assertEqual(by_path[html]['policy'], policy, html)
        self.assertIsNone(by_path['/assets/main-test.js']['policy'])
        self.assertTrue(by_path['/']['type'].startswith('text/html'))
        self.assertIn('<!doctype html>', by_path['/']['start'])
        self.assertTrue(by_path['/assets/style-test.css']['type'].startswith('text/css'))
        self.assertTrue(by_path['/assets%2Fstyle-test.css']['type'].startswith('text/css'))
        self.assertTrue(by_path['/assets/main-test.js']['type'].startswith('text/javascript'))
        for html in ['/deep/unknown/path', '/index.html/', '/stale']:
            self.assertTrue(by_path[html]['type'].startswith('text/html'), html)

    def test_downloads_land_in_the_downloads_folder_with_collision_names(self):
        save = '''
          const a = document.createElement('a')
          a.href = URL.createObjectURL(new Blob(['{}'], {type: 'application/json'}))
          a.download = arguments[0]
          document.body.appendChild(a)
          a.click()
        '''
        folder = self.home.downloads
        for n, expected in enumerate(['清单.json', '清单 (1).json', '清单 (2).json']):
            self.wd.execute(save, '清单.json')
            wait_until(lambda: os.path.exists(os.path.join(folder, expected)),
                       what=f'download {n + 1}')
        self.wd.execute(save, '. a:b?.json ')
        wait_until(lambda: os.path.exists(os.path.join(folder, 'a_b_.json')), what='safe name')
        with open(os.path.join(folder, '清单 (2).json')) as f:
            self.assertEqual(f.read(), '{}')


class KeepOnTopThroughTheTrayTest(ShellTestCase):
    """The page's always-on-top state survives every way the window is hidden and shown."""

    def test_kept_through_tray_hand_over_and_restore(self):
        host = TrayHost()
        self.addCleanup(host.close)
        wd = self.drive()
        window = main_window(pid=wd.browser_pid())
        item = TrayItem(host.bus, host.wait_for_item()[1])
        ids = {label: item_id for item_id, label in item.menu_items()}

        def above():
            return '_NET_WM_STATE_ABOVE' in xprop(window, '_NET_WM_STATE')

        def shown():
            return window in window_ids(visible_only=True)

        self.assertTrue(wd.execute(INVOKE, 'setKeepOnTop', {'label': 'main', 'value': True})['ok'])
        wait_until(above, what='above')
        for way in ('two left clicks', 'the menu'):
            if way == 'the menu':
                item.click(ids['隐藏窗口'])
            else:
                item.activate()
            wait_until(lambda: not shown(), what=f'hidden by {way}')
            item.click(ids['显示窗口']) if way == 'the menu' else item.activate()
            wait_until(shown, what=f'shown by {way}')
            wait_until(above, what=f'above again after {way}')
        # Hidden, then brought back by a second start; then minimised and restored by one.
        item.activate()
        wait_until(lambda: not shown(), what='hidden')
        self.assertEqual(self.start(binary=TAVO_AUTOMATION).wait(timeout=10), 0)
        wait_until(shown, what='shown by a second start')
        wait_until(above, what='above after a second start')
        minimise(window)
        self.assertEqual(self.start(binary=TAVO_AUTOMATION).wait(timeout=10), 0)
        wait_restored(window)
        wait_until(above, what='above after a restore')
        # Switched off, it stays off through the tray.
        self.assertTrue(wd.execute(INVOKE, 'setKeepOnTop', {'label': 'main', 'value': False})['ok'])
        wait_until(lambda: not above(), what='no longer above')
        item.activate()
        wait_until(lambda: not shown(), what='hidden once more')
        item.activate()
        wait_until(shown, what='shown once more')
        time.sleep(0.5)
        self.assertFalse(above())


class WebProcessRecoveryTest(ShellTestCase):
    def test_the_page_comes_back_with_its_data_and_a_crash_loop_stops(self):
        wd = self.drive()
        pid = wd.browser_pid()
        # The session may begin before the page has run: the task is stored once its start has
        # listed what there was.
        wait_until(lambda: wd.execute('return window.__tasksListed === true'),
                   what='the page listing its tasks at start')
        put_record(wd, 'tasks', {'id': 't1', 'title': '买牛奶'})
        # WebDriver ends its session with the page's process, so from here on the screen tells:
        # the test page draws each task it lists at start as a green bar at (0-300, 100-140).
        window = main_window(pid=pid)
        log = os.path.join(self.home.root, 'webdriver.log')

        def log_text():
            with open(log) as f:
                return f.read()

        def listed():
            return pixel(window, 150, 120) == TASK_GREEN

        def settled_web_processes():
            # WebKit aborts the whole program when a sandboxed web process dies before it has
            # told its pid (readPIDFromPeer), so only a process past its launch is ended here:
            # a stale frame can look like the page drawn again while the new process starts.
            found = web_processes(pid)
            return found if found and all((process_age(p) or 0) > 2 for p in found) else None

        def kill_web_process():
            victims = wait_until(settled_web_processes, what='a web process past its launch')
            for victim in victims:
                os.kill(victim, 9)
            wait_until(lambda: not set(victims) & set(web_processes(pid)), what='the kill')

        self.assertFalse(listed())  # stored after the page's start: not listed yet
        kill_web_process()
        wait_until(listed, timeout=30, what='the page drawn again, listing the task')
        self.assertEqual(log_text().count('reloading the page'), 1)
        # Two more ends within a minute: a calm message instead of a third reload.
        kill_web_process()
        wait_until(lambda: log_text().count('reloading the page') == 2, what='the second reload')
        wait_until(listed, timeout=30, what='the page drawn after the second end')
        kill_web_process()
        wait_until(lambda: 'showing a message instead of reloading' in log_text(),
                   what='the crash-loop line')
        wait_until(lambda: pixel(window, 150, 120) == PAGE_BACKGROUND, what='the message')
        time.sleep(2)
        self.assertEqual(web_processes(pid), [])  # not started again
        self.assertIn(window, window_ids(visible_only=True))
        self.assertEqual(log_text().count("[tavo] the page's web process"), 3)


class TokenStoreTest(ShellTestCase):
    def test_round_trip_through_the_secret_service(self):
        wd = self.drive()  # the session's keyring runs already
        invoke = lambda c, a=None: wd.execute(INVOKE, c, a)  # noqa: E731
        self.assertEqual(invoke('readSessionToken'), {'ok': True, 'value': None})
        self.assertTrue(invoke('storeSessionToken', {'token': 'secret-token-1'})['ok'])
        self.assertEqual(invoke('readSessionToken'), {'ok': True, 'value': 'secret-token-1'})
        stored = subprocess.run(['secret-tool', 'lookup', 'name', 'tavo_session_token'],
                                capture_output=True, text=True, env=self.home.env, timeout=10)
        self.assertEqual(stored.stdout.strip(), 'secret-token-1')
        self.assertTrue(invoke('clearSessionToken')['ok'])
        self.assertEqual(invoke('readSessionToken'), {'ok': True, 'value': None})
        self.assertFalse(invoke('storeSessionToken', {'token': 42})['ok'])
        # The account key of an encrypted account: its own item beside the token.
        self.assertTrue(invoke('storeSessionToken', {'token': 'secret-token-2'})['ok'])
        self.assertTrue(invoke('storeAccountKey', {'key': '{"keyId":"k"}'})['ok'])
        self.assertEqual(invoke('readAccountKey'), {'ok': True, 'value': '{"keyId":"k"}'})
        stored = subprocess.run(['secret-tool', 'lookup', 'name', 'tavo_account_key'],
                                capture_output=True, text=True, env=self.home.env, timeout=10)
        self.assertEqual(stored.stdout.strip(), '{"keyId":"k"}')
        self.assertTrue(invoke('clearAccountKey')['ok'])
        self.assertEqual(invoke('readAccountKey'), {'ok': True, 'value': None})
        self.assertEqual(invoke('readSessionToken'), {'ok': True, 'value': 'secret-token-2'})

    def test_without_a_secret_service_the_token_lives_in_memory(self):
        self.home.env['DBUS_SESSION_BUS_ADDRESS'] = 'unix:path=' + os.path.join(
            self.home.root, 'no-bus')
        wd = self.drive()
        invoke = lambda c, a=None: wd.execute(INVOKE, c, a)  # noqa: E731
        self.assertTrue(invoke('storeSessionToken', {'token': 'memory-token-7'})['ok'])
        self.assertEqual(invoke('readSessionToken'), {'ok': True, 'value': 'memory-token-7'})
        self.assertTrue(invoke('clearSessionToken')['ok'])
        self.assertEqual(invoke('readSessionToken'), {'ok': True, 'value': None})
        with open(os.path.join(self.home.root, 'webdriver.log')) as f:
            log = f.read()
        self.assertEqual(log.count('kept in memory for this run only'), 1)
        self.assertNotIn('memory-token-7', log)
        for folder, _, files in os.walk(self.home.root):
            for name in files:
                if not os.path.isfile(os.path.join(folder, name)):
                    continue
                with open(os.path.join(folder, name), 'rb') as f:
                    self.assertNotIn(b'memory-token-7', f.read(), os.path.join(folder, name))


class ProfileTest(ShellTestCase):
    def test_page_storage_survives_a_restart(self):
        wd = self.drive()
        wd.execute("localStorage.setItem('kept', '保留'); sessionStorage.setItem('run', 'first')")
        put_record(wd, 'probe', {'id': 'a', 'title': '买牛奶'}, store='things')
        wd.quit()
        self.assertTrue(os.path.isdir(os.path.join(self.home.env['XDG_DATA_HOME'], 'com.tavo.app',
                                                   'webview')))
        wd = self.drive()
        found = wd.execute('''
          return new Promise((resolve) => {
            const open = indexedDB.open('probe', 1)
            open.onsuccess = () => {
              const get = open.result.transaction('things').objectStore('things').get('a')
              get.onsuccess = () => resolve({record: get.result, kept: localStorage.getItem('kept'),
                                            run: sessionStorage.getItem('run')})
            }
          })
        ''')
        self.assertEqual(found, {'record': {'id': 'a', 'title': '买牛奶'}, 'kept': '保留',
                                 'run': None})


class ServiceOriginTest(ShellTestCase):
    def test_page_reaches_a_loopback_service_with_cors(self):
        import http.server
        import threading
        origins = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                origins.append(self.headers.get('Origin'))
                body = b'{"ok": true}'
                self.send_response(200)
                self.send_header('Content-Type', 'application/json')
                self.send_header('Access-Control-Allow-Origin', 'tavo://localhost')
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        wd = self.drive()
        reply = wd.execute('return fetch(arguments[0]).then((r) => r.json())',
                           f'http://127.0.0.1:{server.server_address[1]}/api/health')
        self.assertEqual(reply, {'ok': True})
        self.assertEqual(origins, ['tavo://localhost'])
        self.assertTrue(wd.execute('return window.isSecureContext'))


class SandboxTest(ShellTestCase):
    def test_a_file_the_user_picks_is_readable_by_the_sandboxed_page(self):
        backup = os.path.join(self.home.root, 'picked', 'tavo-backup.json')
        os.makedirs(os.path.dirname(backup))
        with open(backup, 'w') as f:
            f.write('{"app": "tavo", "title": "买牛奶"}')
        wd = self.drive()
        wd.execute("""
          const input = document.createElement('input')
          input.type = 'file'
          input.id = 'import'
          document.body.appendChild(input)
        """)
        wd.send_keys('#import', backup)
        self.assertEqual(wd.execute("return document.getElementById('import').files[0].text()"),
                         '{"app": "tavo", "title": "买牛奶"}')


class StartupScriptTest(ShellTestCase):
    def test_current_page_is_left_alone_and_a_stale_page_reloads_once(self):
        wd = self.drive()
        first = wd.execute('''
          return caches.open('old-shell').then(() => caches.keys()).then((keys) => ({
            cleared: sessionStorage.getItem('__tavo_sw_cleared__'),
            navigation: performance.getEntriesByType('navigation')[0].type, keys}))
        ''')
        self.assertEqual(first, {'cleared': None, 'navigation': 'navigate',
                                 'keys': ['old-shell']})
        wd.navigate('tavo://localhost/stale.html')

        def state():
            return wd.execute('''
          return caches.keys().then((keys) => ({
            loads: sessionStorage.getItem('stale_loads'),
            cleared: sessionStorage.getItem('__tavo_sw_cleared__'), keys}))
        ''')
        wait_until(lambda: state()['loads'] == '2', what='one reload of the stale page')
        self.assertEqual(state(), {'loads': '2', 'cleared': '1', 'keys': []})
        wd.navigate('tavo://localhost/stale.html')
        time.sleep(1.0)
        self.assertEqual(state()['loads'], '3')  # no second clean-up in this run


if __name__ == '__main__':
    unittest.main()
