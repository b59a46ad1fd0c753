"""Years of use inside the real desktop program (WebKitGTK) against a local tavo-sync: with 10,000
tasks and journals of 10,000, 60,000 and 110,000 entries, the sync run one ticked task starts, the
first drawn list and the start-up sync with nothing pending; then a migration and a recovery of
60,000 tasks, with the peak memory of the page's web process and of the service. The figures of
bench/sync-scale.ts, taken in the desktop app; run by bench/70-desktop.sh inside xvfb-run +
dbus-run-session with the environment of the desktop end-to-end tier.

TAVO_BENCH_JOURNALS (default 10000,60000,110000; none: no journal runs), TAVO_BENCH_TASKS (10000),
TAVO_BENCH_BIG (60000; 0 leaves out the migration and recovery), TAVO_BENCH_TRIES (5)."""

import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests',
                                'desktop'))

from desktop import Device, Service, ensure_session, wait_until  # noqa: E402

env = os.environ.get
JOURNALS = [] if env('TAVO_BENCH_JOURNALS') == 'none' else [
    int(x) for x in (env('TAVO_BENCH_JOURNALS') or '10000,60000,110000').split(',')]
TASKS = int(env('TAVO_BENCH_TASKS') or 10_000)
BIG = int(env('TAVO_BENCH_BIG') or 60_000)
TRIES = int(env('TAVO_BENCH_TRIES') or 5)
# The app with bench/floor/first-row.js inlined at the top of its head (the test copy's build).
APP = 'tavo://localhost/bench.html'

# The app's own database, once the app has made it: `tasks` tasks and a journal of `entries`
# entries (a create for each task, then updates), all synced but the last `pending`, written as
# the page writes them (the same data as bench/sync-scale.ts).
SEED = r'''
  const [tasks, entries, pending] = arguments
  const opened = () => new Promise((resolve) => {
    const open = indexedDB.open('tavo')
    open.onupgradeneeded = () => open.transaction.abort()
    open.onerror = () => resolve(null)
    open.onsuccess = () => {
      if (open.result.objectStoreNames.contains('syncQueue')) resolve(open.result)
      else { open.result.close(); resolve(null) }
    }
  })
  return (async () => {
    let db = await opened()
    while (!db) { await new Promise((r) => setTimeout(r, 100)); db = await opened() }
    const hex = (n, w) => n.toString(16).padStart(w, '0')
    const taskId = (i) => `${hex((i * 2654435761) % 4294967296, 8)}-0000-4000-8000-${hex(i, 12)}`
    const start = Date.now() - entries - 10000
    const record = (i, version) => ({
      id: taskId(i), title: `任务 ${i + 1} ${['alpha', 'bravo', 'charlie', 'delta'][i % 4]}`,
      notes: i % 3 === 0 ? `备注 ${i}` : '', completed: false, categoryId: null, priority: 'none',
      dueDate: null, createdAt: start, updatedAt: start + version, completedAt: null,
      order: i + 1, deletedAt: null, version,
    })
    const chunk = 10000, total = Math.max(tasks, entries)
    for (let from = 0; from < total; from += chunk) {
      const tx = db.transaction(['todos', 'syncQueue'], 'readwrite')
      for (let n = from; n < Math.min(from + chunk, total); n++) {
        if (n < tasks) tx.objectStore('todos').put(record(n, 1))
        if (n >= entries) continue
        const i = n % tasks
        const createdAt = start + n
        const synced = n < entries - pending
        tx.objectStore('syncQueue').put({
          id: `e${hex(n, 7)}-0000-4000-8000-${hex(n * 7919, 12)}`, entity: 'todo',
          entityId: taskId(i), action: n < tasks ? 'create' : 'update',
          payload: record(i, Math.floor(n / tasks) + 1), createdAt,
          syncedAt: synced ? createdAt + 1 : null, ...(synced ? {} : { pendingAt: createdAt }),
        })
      }
      await new Promise((resolve, reject) => {
        tx.oncomplete = () => resolve(); tx.onerror = () => reject(tx.error)
      })
    }
    db.close()
  })()
'''

# The sync requests the page has made since the page started or the last clear, from Resource
# Timing (start and end of each, on the page's clock); the change stream never ends, so it never
# shows here.
REQUESTS = r'''
  return performance.getEntriesByType('resource')
    .filter((e) => /\/sync\/(push|pull|migrate)$/.test(new URL(e.name).pathname))
    .map((e) => ({ path: new URL(e.name).pathname, sent: e.startTime, read: e.responseEnd }))
'''

# When the page last wrote a pending journal entry: the scheduler counts two seconds from there.
JOURNAL_WATCH = r'''
  performance.setResourceTimingBufferSize(10000)
  window.__journaled = 0
  if (!window.__watching) {
    window.__watching = true
    for (const method of ['add', 'put']) {
      const original = IDBObjectStore.prototype[method]
      IDBObjectStore.prototype[method] = function (value, key) {
        if (this.name === 'syncQueue' && value && value.syncedAt === null)
          window.__journaled = performance.now()
        return original.call(this, value, key)
      }
    }
  }
'''


def median(xs):
    return statistics.median(xs) if xs else float('nan')


def ms(x):
    return f'{round(x):,} ms'


def mb(b):
    return f'{b / 1024 / 1024:.0f} MB'


def descendants(pid):
    """The process and every process below it (the web process is a child of the program)."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            with open(f'/proc/{p}/task/{p}/children') as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass  # ended meanwhile
    return found


def rss(pid):
    try:
        with open(f'/proc/{pid}/status') as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass  # ended meanwhile
    return 0


def hwm(pid):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith('VmHWM:'):
                return int(line.split()[1]) * 1024
    return 0


class PeakSampler:
    """The largest resident size of one of the program's processes (the web process holds the
    page) while work runs, sampled every 50 ms."""

    def __init__(self, root_pid):
        self.root, self.peak, self.running = root_pid, 0, True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            self.peak = max([self.peak] + [rss(p) for p in descendants(self.root)])
            time.sleep(0.05)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


def step(text):
    if env('TAVO_BENCH_VERBOSE'):
        print(f'  .. {text}', file=sys.stderr, flush=True)


def seed(device, tasks, entries, pending):
    device.js(SEED, tasks, entries, pending, timeout=1800)


def open_app(device):
    # The mark is cleared first: the page being replaced must not be taken for the new one.
    device.js('window.__firstRow = undefined; location.href = arguments[0]', APP)
    wait_until(lambda: _try(device, "return location.href === arguments[0] && "
                                    "!!window.__firstRow && !!field('添加一件小事…')", APP),
               timeout=300, step=0.05, what='the first drawn list')


def _try(device, script, *args):
    try:
        return device.js(script, *args)
    except AssertionError:  # the page is still being replaced
        return None


def journal_run(service, entries):
    device = Device(f'journal-{entries}').start()
    try:
        step(f'seeding {entries:,} journal entries')
        seed(device, TASKS, entries, 0)
        open_app(device)
        device.sign_in(f'journal-{entries}-{time.time_ns()}@example.com', timeout=900)
        device.close_dialogs()

        step('reloading')
        first_lists, startups = [], []
        for _ in range(TRIES):
            open_app(device)
            first_lists.append(device.js('return window.__firstRow'))
            # The start-up run: from the page's start to the reply of its pull, nothing pending.
            pulled = wait_until(lambda: next((r['read'] for r in device.js(REQUESTS)
                                              if r['path'].endswith('/sync/pull') and r['read']),
                                             None), timeout=120, step=0.05, what='the start-up pull')
            startups.append(pulled)
            time.sleep(0.5)

        step('ticking')
        runs, before_push, wire = [], [], []
        device.js(JOURNAL_WATCH)
        for _ in range(TRIES):
            device.js('performance.clearResourceTimings()')
            device.js("need(pick($$('button').filter((b) => /^标记为(未)?完成$/.test(named(b)))), "
                      "'a tick box').click()")

            def done():
                log = device.js(REQUESTS)
                if (any(r['path'].endswith('/sync/push') for r in log)
                        and any(r['path'].endswith('/sync/pull') and r['read'] for r in log)):
                    return log
                return None
            wait_until(done, timeout=120, step=0.05, what='the sync run of a tick')
            time.sleep(0.3)
            log = device.js(REQUESTS)
            ticked = device.js('return window.__journaled')
            push = next(r for r in log if r['path'].endswith('/sync/push'))
            last_pull = [r for r in log if r['path'].endswith('/sync/pull')][-1]
            start = ticked + 2000
            runs.append(last_pull['read'] - start)
            before_push.append(push['sent'] - start)
            wire.append(push['read'] - push['sent'] + last_pull['read'] - last_pull['sent'])
            time.sleep(0.3)
        return {'run': median(runs), 'before_push': median(before_push), 'wire': median(wire),
                'first_list': median(first_lists), 'startup': median(startups)}
    finally:
        step('closing')
        device.close()


def big_run(service):
    email = f'big-{time.time_ns()}@example.com'
    a = Device('big-a').start()
    try:
        # A device used alone for years: every task and its create entry, all pending.
        step('seeding')
        seed(a, BIG, BIG, BIG)
        open_app(a)
        service_pid = service.process.pid
        with open(f'/proc/{service_pid}/clear_refs', 'w') as f:
            f.write('5')
        sampler = PeakSampler(a.pid())
        started = time.monotonic()
        step('migrating')
        a.sign_in(email, timeout=1800)
        migration = {'ms': (time.monotonic() - started) * 1000, 'page': sampler.stop(),
                     'service': hwm(service_pid)}
    finally:
        a.close()

    b = Device('big-b').start()
    try:
        step('second device signing in')
        b.sign_in(email, timeout=300)
        step('recovering')
        b.js("if (!button('从云端恢复数据')) press('设置与数据')")
        b.wait_for('the recovery button', "return !!button('从云端恢复数据')")
        b.js("press('从云端恢复数据')")
        b.wait_for('the recovery summary',
                   "const d = dialog('从云端恢复数据'); return !!d && norm(d.textContent).includes('条任务')",
                   timeout=300)
        b.js('''
          const d = dialog('从云端恢复数据')
          const box = $$('input[type=checkbox]', d)[0]
          if (box && box.checked) box.click()
          press('从云端恢复', d)''')
        b.wait_for('the confirmation', "return !!button('再点一次确认恢复')")
        with open(f'/proc/{service.process.pid}/clear_refs', 'w') as f:
            f.write('5')
        sampler = PeakSampler(b.pid())
        started = time.monotonic()
        b.js("press('再点一次确认恢复')")
        b.wait_for('the recovery to finish', "return norm(document.body.textContent).includes('恢复完成')",
                   timeout=1800)
        recovery = {'ms': (time.monotonic() - started) * 1000, 'page': sampler.stop(),
                    'service': hwm(service.process.pid)}
        recovery['restored'] = b.js(
            "return (norm(document.body.textContent).match(/已恢复 \\d+ 条任务、\\d+ 个分类/) || [''])[0]")
    finally:
        b.close()
    return migration, recovery


def main():
    print(f'(load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores at the start)')
    ensure_session()
    service = Service()
    try:
        print(f'sync at scale inside the desktop program (WebKitGTK), {TASKS:,} tasks, one task '
              f'ticked, medians of {TRIES}:')
        print(f'  {"journal entries":<16} {"sync run":>10} {"before push":>12} {"on the wire":>12} '
              f'{"first list":>11} {"start-up pull":>14}', flush=True)
        rows = []
        for entries in JOURNALS:
            row = journal_run(service, entries)
            rows.append(row)
            print(f'  {entries:<16,} {ms(row["run"]):>10} {ms(row["before_push"]):>12} '
                  f'{ms(row["wire"]):>12} {ms(row["first_list"]):>11} {ms(row["startup"]):>14}',
                  flush=True)
        if len(rows) > 1:
            first, last = rows[0], rows[-1]
            print(f'  largest against smallest: sync run {last["run"] / first["run"]:.2f} x, first '
                  f'list {last["first_list"] / first["first_list"]:.2f} x (goal: within 1.2 x)')
        print('  (sync run: from the scheduler starting it, two seconds after the tick, to the end '
              'of its last pull; before push: the part of it spent before the push went out)')
        if BIG:
            migration, recovery = big_run(service)
            print(f'{BIG:,} tasks (page: the largest resident size of the program\'s processes):')
            print(f'  migration at sign-in:     {ms(migration["ms"])}, page peak RSS '
                  f'{mb(migration["page"])}, service peak RSS {mb(migration["service"])}')
            print(f'  recovery on a new device: {ms(recovery["ms"])}, page peak RSS '
                  f'{mb(recovery["page"])}, service peak RSS {mb(recovery["service"])} '
                  f'({recovery["restored"]})', flush=True)
    finally:
        service.stop()


if __name__ == '__main__':
    main()
