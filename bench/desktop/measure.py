"""The main screen inside the real desktop program (WebKitGTK) with 10,000 tasks, and a sync round
trip between two desktops on one account. Prints figures; run by bench/70-desktop.sh inside
xvfb-run + dbus-run-session with the environment of the desktop end-to-end tier."""

import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests',
                                'desktop'))

from desktop import Device, Service, ensure_session, wait_until  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')
TRIES = int(os.environ.get('TAVO_BENCH_TRIES') or 11)
# The app and the floor (bench/floor/floor.html), each with bench/floor/first-row.js inlined at
# the top of its head by the test copy's build: the time is taken inside the page, free of the
# WebDriver round trips that polling from outside would add.
APP = 'tavo://localhost/bench.html'
FLOOR = 'tavo://localhost/floor.html'
ROUND_TRIPS = 5

# The shared benchmark data set (bench/core-data.ts), written straight into the app's database.
SEED = r'''
  const [data] = arguments
  return new Promise((resolve, reject) => {
    const open = indexedDB.open('tavo')
    open.onerror = () => reject(open.error)
    open.onsuccess = () => {
      const db = open.result
      const tx = db.transaction(['todos', 'categories'], 'readwrite')
      for (const c of data.categories) tx.objectStore('categories').put(c)
      for (const t of data.todos) tx.objectStore('todos').put(t)
      tx.oncomplete = () => { db.close(); resolve() }
      tx.onerror = () => reject(tx.error)
    }
  })
'''


def data_set():
    made = subprocess.run(['npx', 'vite-node', 'bench/desktop/data.ts'], cwd=ROOT,
                          capture_output=True, text=True, check=True, timeout=300)
    return json.loads(made.stdout)


# From an input until the screen shows its result: the condition holds after a DOM change, and
# one frame has been drawn.
PROBE = r'''
  window.__measure = (act, done) => new Promise((resolve) => {
    const t0 = performance.now()
    const finish = () =>
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0))
    const observer = new MutationObserver(() => {
      if (done()) { observer.disconnect(); finish() }
    })
    observer.observe(document.body, { childList: true, subtree: true, characterData: true })
    act()
    if (done()) { observer.disconnect(); finish() }
  })
  window.__count = (name) => norm($$('nav[aria-label="侧栏"] button')
    .find((b) => norm(b.textContent).startsWith(name))?.textContent).replace(/\D/g, '')
'''

# The mark of the page now shown, once it drew its first row.
FIRST_LIST = "return location.href === arguments[0] ? window.__firstRow || null : null"


def p90(values):
    ordered = sorted(values)
    return ordered[max(0, -(-len(ordered) * 9 // 10) - 1)]


def line(label, values, target=None, unit='ms'):
    middle = statistics.median(values)
    tries = ', '.join(f'{v:.0f}' for v in values)
    goal = f'target {target} {unit}; ' if target is not None else ''
    print(f'  {label:<40} {middle:8.1f} {unit}  ({goal}tries {tries})')


def table_line(label, values, goal=''):
    print(f'  {label:<34} {statistics.median(values):8.1f} {p90(values):8.1f}   {goal}')


def main_screen(device, data):
    device.js(SEED, data, timeout=300)
    load_at_start = os.getloadavg()[0]
    # The floor and Tavo in turn, so that both meet the same load on the machine.
    floors, loads = [], []
    for _ in range(TRIES):
        for url, figures in ((FLOOR, floors), (APP, loads)):
            device.js('location.href = arguments[0]', url)
            drawn = wait_until(lambda: _try(device, FIRST_LIST, url), timeout=30, step=0.05)
            figures.append(drawn)
    device.wait_for('the lists', "return $$('.animate-pulse').length === 0")
    device.js(PROBE)

    add = []
    for i in range(TRIES):
        add.append(device.js('''
          const input = field('添加一件小事…')
          const before = __count('今天')
          return __measure(() => { fill(input, arguments[0]); enter(input) },
                           () => input.value === '' && __count('今天') !== before)''',
                             f'新任务 {i}'))
        time.sleep(0.3)

    tick = []
    for _ in range(TRIES):
        tick.append(device.js('''
          const first = rows('待办')[0]
          const title = titleOf(first)
          return __measure(() => button('标记为完成', first).click(),
                           () => !titles('待办').includes(title))'''))
        time.sleep(0.3)

    view = []
    for i in range(TRIES):
        view.append(device.js('''
          const nav = document.querySelector('nav[aria-label="侧栏"]')
          const target = $$('button', nav).find((b) => norm(b.textContent).startsWith(arguments[0]))
          return __measure(() => target.click(),
                           () => norm(document.querySelector('h1')?.textContent) === arguments[0])''',
                              '全部任务' if i % 2 == 0 else '今天'))
        time.sleep(0.3)

    search = []
    device.js("press('搜索')")
    device.wait_for('the search field', "return !!field('搜索任务或备注…')")
    for i in range(TRIES):  # each letter picks out part of the titles of the data set
        letter = 'notes17'[i % 7]
        search.append(device.js('''
          const input = field('搜索任务或备注…')
          return __measure(() => fill(input, arguments[0]), () => {
            const first = rows('待办').concat(rows('已完成'))[0]
            return !!first && titleOf(first).toLowerCase().includes(arguments[0])
          })''', letter))
        device.js("fill(field('搜索任务或备注…'), '')")
        time.sleep(0.3)
    device.js("fill(field('搜索任务或备注…'), ''); press('搜索')")

    reads = [device.js('''
      return new Promise((resolve) => {
        const open = indexedDB.open('tavo')
        open.onsuccess = () => {
          const t0 = performance.now()
          const all = open.result.transaction('todos').objectStore('todos').getAll()
          all.onsuccess = () => { resolve(performance.now() - t0); open.result.close() }
        }
      })''') for _ in range(3)]

    tasks = len(data['todos'])
    print(f'main screen inside the desktop program (WebKitGTK), {tasks:,} tasks, '
          f'{len(data["categories"])} categories, {TRIES} tries each (load average '
          f'{load_at_start:.1f} at the start, {os.getloadavg()[0]:.1f} at the end):')
    print(f'  {"":<34} {"median":>8} {"p90":>8}   goal')
    table_line('floor page: first 30 rows, ms', floors)
    table_line('Tavo: first drawn list, ms', loads, '1.2 x floor')
    ratio = statistics.median(loads) / statistics.median(floors)
    print(f'  {"Tavo / floor":<34} {ratio:7.2f}x {p90(loads) / p90(floors):7.2f}x   1.20x')
    table_line('add a task, ms', add, 'p90 < 50 ms')
    table_line('tick a task, ms', tick, 'p90 < 50 ms')
    table_line('switch a view, ms', view, 'p90 < 50 ms')
    table_line('type one search letter, ms', search, 'p90 < 50 ms')
    print(f'  (for scale: one IndexedDB read of all {tasks:,} tasks in WebKit: '
          f'{statistics.median(reads):.1f} ms)')


def _try(device, script, *args):
    try:
        return device.js(script, *args)
    except AssertionError:  # the page is still being replaced
        return None


def round_trips(service, a, b):
    email = 'bench@example.com'
    started = time.monotonic()
    a.sign_in(email, timeout=300)
    migrated = time.monotonic() - started
    started = time.monotonic()
    b.sign_in(email, timeout=300)
    b.wait_for('the tasks of the other device', "return rows('待办').length > 0", timeout=120)
    pulled = time.monotonic() - started
    token = service.sign_in(email)
    cursor = service.request('GET', '/todos', token=token)['cursor']

    def pushed(title):
        nonlocal cursor
        reply = service.request('GET', f'/sync/pull?cursor={cursor}', token=token)
        cursor = reply['cursor']
        return any(c['payload'].get('title') == title for c in reply['changes'])
    # New tasks join the end of the long list; a search shows them at the top.
    b.view('全部任务')
    b.js("press('搜索')")
    b.wait_for('the search field', "return !!field('搜索任务或备注…')")
    b.js("fill(field('搜索任务或备注…'), '往返')")

    totals, pushes, pulls = [], [], []
    last_focus = 0.0
    for i in range(ROUND_TRIPS):
        title = f'往返 {i}'
        # B watches for the row from now on, with the wall clock the test also reads.
        b.js('''
          window.__seen = null
          const watch = new MutationObserver(() => {
            if (titles('待办').includes(arguments[0])) {
              watch.disconnect()
              requestAnimationFrame(() => { window.__seen = Date.now() })
            }
          })
          watch.observe(document.body, { childList: true, subtree: true, characterData: true })
          window.__watch = watch''', title)
        # B's next focus must count (triggers are at most one in 5 s); A's own focus trigger
        # runs before the add, not during it.
        time.sleep(max(0.0, last_focus + 4.0 - time.monotonic()))
        a.focus()
        time.sleep(1.0)
        added = a.js('''
          const input = field('添加一件小事…')
          const at = Date.now()
          fill(input, arguments[0]); enter(input)
          return at''', title)
        wait_until(lambda: pushed(title), timeout=60, step=0.01)
        in_service = time.time() * 1000
        b.focus()
        focused = time.time() * 1000
        last_focus = time.monotonic()
        seen = wait_until(lambda: b.js('return window.__seen'), timeout=60, step=0.02)
        totals.append(seen - added)
        pushes.append(in_service - added - 2000)
        pulls.append(seen - focused)

    print(f'two desktops on one account (the same tasks; median of {ROUND_TRIPS}):')
    print(f'  {"sign-in with migration of every task":<40} {migrated * 1000:8.1f} ms')
    print(f'  {"sign-in on the second, pulling them":<40} {pulled * 1000:8.1f} ms')
    line('add on one to the row on the other', totals)
    print(f'  {"of which: the local-change delay":<40} {2000:8.1f} ms  (the scheduler waits it)')
    line('  push, after the delay', pushes)
    line('  from focusing the other to its drawn row', pulls)
    print('  (the other device learns of the change on its next trigger: here its window is '
          'focused as soon as the push landed)')


def main():
    load = os.getloadavg()[0]
    print(f'(load average {load:.1f} on {os.cpu_count()} cores at the start; figures scale with it)')
    data = data_set()
    ensure_session()
    service = Service()
    a = Device('甲')
    b = None
    try:
        a.start()
        main_screen(a, data)
        # TAVO_BENCH_ROUND_TRIPS=0 measures the main screen alone.
        if os.environ.get('TAVO_BENCH_ROUND_TRIPS', '1') != '0':
            b = Device('乙').start()
            round_trips(service, a, b)
    finally:
        for device in (a, b):
            if device:
                device.close()
        service.stop()


if __name__ == '__main__':
    main()
