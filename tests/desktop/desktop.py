"""Tavo as a person uses it: the real desktop program (the automation build, driven through
WebKitWebDriver) against a real tavo-sync. Builds on the shell's process-test harness (X queries,
WebDriver client, private homes); run inside xvfb-run + dbus-run-session.

Environment (set by the tier): TAVO_AUTOMATION_BIN, the automation build whose page talks to
http://127.0.0.1:$TAVO_E2E_PORT/api; TAVO_SYNC_BIN, the service."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, '..', '..'))
sys.path.insert(0, os.path.join(ROOT, 'shell', 'tests', 'process'))

import harness  # noqa: E402
from harness import (Home, WebDriver, ensure_session, main_window, other_windows,  # noqa: E402,F401
                     run, start_keyring, wait_until, window_ids, xprop)

AUTOMATION = os.environ.get('TAVO_AUTOMATION_BIN', '')
SYNC_BIN = os.environ.get('TAVO_SYNC_BIN', os.path.join(ROOT, 'build', 'bin', 'tavo-sync'))
PORT = int(os.environ.get('TAVO_E2E_PORT', '0'))


def today():
    return time.strftime('%Y-%m-%d')


class Service:
    """tavo-sync on the port the page was built for: SQLite in a temporary folder, dev codes."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix='tavo-e2e-service-')
        self.base = f'http://127.0.0.1:{PORT}/api'
        self.log = open(os.path.join(self.dir, 'service.log'), 'w')
        self.process = subprocess.Popen(
            [SYNC_BIN, '--listen', f'127.0.0.1:{PORT}', '--dev-codes',
             '--db', 'sqlite:' + os.path.join(self.dir, 'sync.db')],
            stdout=self.log, stderr=subprocess.STDOUT)
        wait_until(self._healthy, timeout=15, what='tavo-sync')

    def _healthy(self):
        if self.process.poll() is not None:
            raise AssertionError(f'tavo-sync ended with status {self.process.returncode}: '
                                 + self.log_text()[-2000:])
        try:
            return self.request('GET', '/health', timeout=2).get('ok') is True
        except OSError:
            return False

    def log_text(self):
        with open(os.path.join(self.dir, 'service.log')) as f:
            return f.read()

    def request(self, method, path, body=None, token=None, timeout=10):
        headers = {'Content-Type': 'application/json'}
        if token:
            headers['Authorization'] = f'Bearer {token}'
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as reply:
                return json.loads(reply.read())
        except urllib.error.HTTPError as error:
            raise AssertionError(f'{method} {path}: {error.code} {error.read().decode()}') from None

    def sign_in(self, email, timeout=20):
        """A token of our own for the account, to look at what the service holds."""
        code = self.request('POST', '/auth/send-code', {'email': email})['devCode']
        return self.request('POST', '/auth/verify', {'email': email, 'code': code})['token']

    def todos(self, token):
        """The account's tasks as the service holds them, by id."""
        return {t['id']: t for t in self.request('GET', '/todos', token=token)['todos']}

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


# Helpers every page script starts with: finding things as a person names them on the screen and
# acting on them with the events the page listens to.
PRELUDE = r'''
const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel))
const norm = (s) => (s || '').replace(/\s+/g, ' ').trim()
const shown = (el) => !!el && el.getClientRects().length > 0
const need = (el, what) => { if (!el) throw new Error('not on the screen: ' + what); return el }
const pick = (found) => found.find(shown) || found[0] || null
const named = (el) => norm(el.getAttribute('aria-label')) || norm(el.textContent)
function button(name, root = document) {
  return pick($$('button', root).filter((b) => named(b) === name))
}
function press(name, root = document) { need(button(name, root), name).click() }
function field(name, root = document) {
  return pick($$('input, textarea, select', root).filter(
    (f) => f.getAttribute('placeholder') === name || f.getAttribute('aria-label') === name ||
           (f.id && norm(document.querySelector(`label[for="${f.id}"]`)?.textContent) === name)))
}
function fill(el, value) {
  el.focus()
  el.value = value
  el.dispatchEvent(new Event('input', { bubbles: true }))
  el.dispatchEvent(new Event('change', { bubbles: true }))
}
function choose(select, label) {
  const option = need(Array.from(select.options).find((o) => norm(o.textContent) === label), label)
  select.value = option.value
  select.dispatchEvent(new Event('change', { bubbles: true }))
}
function enter(el) {
  el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', keyCode: 13,
                                                  bubbles: true, cancelable: true }))
}
function rows(list) {
  return $$(`[role=list][aria-label="${list}"] > [role=listitem]`)
    .filter((r) => !r.classList.contains('list-leave-active'))
}
const titleOf = (r) => norm(r.querySelector('p')?.textContent)
function titles(list) { return rows(list).map(titleOf) }
function row(title) {
  return need(rows('待办').concat(rows('已完成')).find((r) => titleOf(r) === title), title)
}
function dialog(name) {
  return $$('[role=dialog]').find((d) =>
    norm(document.getElementById(d.getAttribute('aria-labelledby'))?.textContent) === name &&
    shown(d)) || null
}
function notice() { return norm(document.querySelector('[role=dialog] [role=status]')?.textContent) }
function table(name) {
  return new Promise((resolve, reject) => {
    const open = indexedDB.open('tavo')
    open.onerror = () => reject(open.error)
    open.onsuccess = () => {
      const db = open.result
      const read = db.transaction(name, 'readonly').objectStore(name).getAll()
      read.onsuccess = () => { db.close(); resolve(read.result) }
      read.onerror = () => { db.close(); reject(read.error) }
    }
  })
}
'''


class Device:
    """One desktop with its own home, XDG folders, instance lock, web profile and, when asked,
    its own D-Bus session with its own Secret Service (a second machine, sharing only the
    screen)."""

    def __init__(self, name, own_bus=True):
        self.name = name
        self.home = Home()
        os.makedirs(self.home.downloads)
        self.bus = None
        self.wd = None
        if own_bus:
            self.bus = subprocess.Popen(
                ['dbus-daemon', '--session', '--nofork', '--print-address=1'],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=self.home.env)
            self.home.env['DBUS_SESSION_BUS_ADDRESS'] = self.bus.stdout.readline().strip()
            start_keyring(self.home.env)

    # The program.

    def start(self):
        if not AUTOMATION:
            raise unittest.SkipTest('TAVO_AUTOMATION_BIN is not set')
        self.wd = WebDriver(self.home, AUTOMATION)
        self.wait_for('the first drawn list', '''
          return !!field('添加一件小事…') && $$('.animate-pulse').length === 0''', timeout=30)
        return self

    def pid(self):
        return self.wd.browser_pid()

    def window(self):
        return main_window(pid=self.pid())

    def quit(self):
        """Ends the program as a person does, by closing its window, and waits for it to end."""
        pid = self.pid()
        harness.close_window(self.window())
        wait_until(lambda: not _alive(pid), timeout=20, what=f'{self.name} to end')
        self.wd.quit()
        self.wd = None

    def close(self):
        if self.wd:
            self.wd.quit()
            self.wd = None
        if self.bus:
            self.bus.terminate()
            self.bus.wait(timeout=10)
        self.home.cleanup()

    # The page.

    def js(self, body, *args, timeout=30):
        return self.wd.execute(PRELUDE + body, *args, timeout=timeout)

    def wait_for(self, what, body, *args, timeout=15):
        try:
            return wait_until(lambda: self.js(body, *args), timeout=timeout, step=0.1,
                              what=f'{self.name}: {what}')
        except AssertionError as error:
            try:
                screen = self.js('return norm(document.body.innerText).slice(0, 1500)')
            except Exception:  # the page itself is gone
                screen = '(no page)'
            raise AssertionError(f'{error}; the screen reads: {screen}') from None

    def titles(self, list_name='待办'):
        return self.js('return titles(arguments[0])', list_name)

    def add(self, title, category=None, notes=None, priority=None, due=None):
        self.js('''
          const [title, category, notes, priority, due] = arguments
          const input = field('添加一件小事…')
          input.focus()
          const box = input.closest('.panel')
          if (category) choose(need(field('分类', box), 'category'), category)
          if (notes) fill(need(field('备注（可选）', box), 'notes'), notes)
          if (priority) choose(need(field('优先级', box), 'priority'), priority)
          if (due) fill(need(field('截止日期', box), 'due date'), due)
          fill(input, title)
          enter(input)''', title, category, notes, priority, due)
        self.wait_for(f'the row of {title}', '''
          return titles('待办').includes(arguments[0]) && field('添加一件小事…').value === \'\'''',
                      title)
        self._stored(f'{title} written', 't.title === arguments[0]', title)

    def edit(self, title, new_title):
        self.js('''
          const r = row(arguments[0])
          press('编辑', r)
          const box = need(field('任务标题', r), 'title field')
          fill(box, arguments[1])
          enter(box)''', title, new_title)
        self.wait_for(f'the row of {new_title}',
                      'return titles("待办").concat(titles("已完成")).includes(arguments[0])',
                      new_title)
        self._stored(f'{new_title} written', 't.title === arguments[0]', new_title)

    def tick(self, title):
        self.js("press('标记为完成', row(arguments[0]))", title)
        self.wait_for(f'{title} done', 'return titles("已完成").includes(arguments[0])', title)
        self._stored(f'{title} done, written', 't.title === arguments[0] && t.completed', title)

    def delete(self, title):
        self.js("press('删除', row(arguments[0]))", title)
        # The row leaves at once; the deletion is written once its undo notice is offered.
        self.wait_for(f'{title} gone', '''
          return !titles('待办').concat(titles('已完成')).includes(arguments[0])
            && !!button('撤销')''', title)

    def add_category(self, name):
        self.js('''
          press('新增分类')
          const nav = document.querySelector('nav[aria-label="侧栏"]')
          const box = need(field('分类名称', nav), 'category name')
          fill(box, arguments[0])
          enter(box)''', name)
        self.wait_for(f'the category {name}', '''
          const nav = document.querySelector('nav[aria-label="侧栏"]')
          return !!button(arguments[0], nav) ||
                 $$('button', nav).some((b) => norm(b.textContent).startsWith(arguments[0]))''',
                      name)

    def view(self, name):
        """Picks a view in the sidebar (its buttons carry their counts after the name)."""
        self.js('''
          const nav = document.querySelector('nav[aria-label="侧栏"]')
          need($$('button', nav).find((b) => norm(b.textContent).startsWith(arguments[0])),
               arguments[0]).click()''', name)
        self.wait_for(f'the view {name}', "return norm(document.querySelector('h1')?.textContent)"
                      " === arguments[0]", name)

    def _stored(self, what, condition, *args):
        # Changes show at once and are written meanwhile; a test goes on once the local database
        # holds a live task meeting `condition` (over `t`).
        self.wait_for(what, 'return table("todos").then((ts) => ts.some((t) => '
                      f'!t.deletedAt && {condition}))', *args)

    def records(self, name='todos'):
        """A table of the local database, by id."""
        return {r['id']: r for r in self.js('return table(arguments[0])', name)}

    def open_settings(self):
        self.js("if (!dialog('设置与数据')) press('设置与数据')")
        self.wait_for('the settings panel', "return !!dialog('设置与数据')")

    def close_dialogs(self):
        self.js('''
          for (const d of $$('[role=dialog]').filter(shown)) button('关闭', d)?.click()''')
        self.wait_for('no dialog', "return $$('[role=dialog]').filter(shown).length === 0")

    def sign_in(self, email, timeout=20):
        """Signs in through the settings panel and the sign-in dialog with a development code."""
        self.open_settings()
        self.js("press('开启云端同步')")
        self.wait_for('the sign-in dialog', "return !!dialog('开启云端同步')")
        self.js('''
          const d = dialog('开启云端同步')
          fill(need(field('邮箱地址', d), 'e-mail'), arguments[0])
          press('发送验证码', d)''', email)
        code = self.wait_for('the development code', '''
          const d = dialog('开启云端同步')
          const m = /开发模式验证码：\\s*(\\d{6})/.exec(norm(d?.textContent))
          return m && m[1]''')
        self.js('''
          const d = dialog('开启云端同步')
          fill(need(field('验证码', d), 'code'), arguments[0])
          press('登录并同步', d)''', code)
        self.wait_for('the sign-in to finish', "return !dialog('开启云端同步')", timeout=timeout)

    def answer_file_dialog(self, path=None, cancel=False, keys=('ctrl+a',)):
        """Answers the native file dialog the program opened, with the keyboard: Return keeps
        the suggested name in the suggested folder; a path is typed after the given keys."""
        pid, main = self.pid(), self.window()
        dialog = wait_until(lambda: other_windows(pid, main), timeout=15,
                            what=f'{self.name}: the file dialog')[0]
        run('xdotool', 'windowactivate', '--sync', str(dialog), check=False)
        time.sleep(0.5)
        if cancel:
            run('xdotool', 'key', '--clearmodifiers', 'Escape')
        else:
            if path is not None:
                for key in keys:
                    run('xdotool', 'key', '--clearmodifiers', key)
                    time.sleep(0.2)
                run('xdotool', 'type', '--delay', '5', path)
                time.sleep(0.2)
            run('xdotool', 'key', '--clearmodifiers', 'Return')
        wait_until(lambda: not other_windows(pid, main), timeout=15,
                   what=f'{self.name}: the file dialog to close')

    def choose_file(self, selector, path):
        """Picks a file for a file input. Under automation WebKit answers the page's open-file
        chooser itself, with the files WebDriver gave the input, and never shows the dialog."""
        wd = self.wd
        found = wd._request('POST', f'/session/{wd.session}/element',
                            {'using': 'css selector', 'value': selector})
        element = next(iter(found.values()))
        wd._request('POST', f'/session/{wd.session}/element/{element}/value',
                    {'text': path, 'value': list(path)})

    def focus(self):
        """Brings the window to the front, as a click on it does; the page sees a focus event."""
        run('xdotool', 'windowactivate', '--sync', str(self.window()), check=False)


def _alive(pid):
    try:
        with open(f'/proc/{pid}/stat') as f:
            return f.read().rsplit(')', 1)[1].split()[0] != 'Z'
    except OSError:
        return False


class DesktopTestCase(unittest.TestCase):
    """Each test class shares one service; devices a test makes are closed after it."""

    @classmethod
    def setUpClass(cls):
        ensure_session()
        if not PORT:
            raise unittest.SkipTest('TAVO_E2E_PORT is not set')
        cls.service = Service()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def device(self, name, own_bus=True):
        device = Device(name, own_bus)
        self.addCleanup(device.close)
        return device


__all__ = ['AUTOMATION', 'DesktopTestCase', 'Device', 'Service', 'harness', 'today', 'wait_until', 'xprop',
           'window_ids', 'run']
