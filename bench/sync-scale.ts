// Years of use, the page against a local tavo-sync, in chromium or in the desktop app: with 10,000
// tasks and journals of 10,000, 60,000 and 110,000 entries, the sync run one ticked task starts,
// the first drawn list and the start-up sync with nothing pending; then a migration and a recovery
// of 60,000 tasks, with the peak memory of page and service. Run by bench/50-sync.sh (chromium)
// and bench/70-desktop.sh (TAVO_BENCH_APP=desktop, inside its X server and D-Bus session).
//
// TAVO_BENCH_JOURNALS (default 10000,60000,110000), TAVO_BENCH_TASKS (10000) and TAVO_BENCH_BIG
// (60000) change the sizes (TAVO_BENCH_JOURNALS=none: no journal runs); TAVO_BENCH_SKIP_BIG=1
// leaves out the migration and recovery.
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { loadavg, tmpdir } from 'node:os'
import { join } from 'node:path'
import {
  chromiumApp,
  desktopApp,
  residentPeak,
  type App,
  type Device,
  type Peak,
} from './app-driver'

const list = (text: string | undefined, fallback: number[]) =>
  text === 'none' ? [] : text ? text.split(',').map(Number) : fallback
const JOURNALS = list(process.env.TAVO_BENCH_JOURNALS, [10_000, 60_000, 110_000])
const TASKS = Number(process.env.TAVO_BENCH_TASKS || 10_000)
const BIG = Number(process.env.TAVO_BENCH_BIG || 60_000)
const TRIES = Number(process.env.TAVO_BENCH_TRIES || 5)
const DESKTOP = process.env.TAVO_BENCH_APP === 'desktop'
const pageDir = process.env.TAVO_PAGE_DIR || 'build/page'
const binary = process.env.TAVO_SYNC_BIN || 'build/bin/tavo-sync'

const median = (xs: number[]) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? NaN
const ms = (x: number) => `${Math.round(x).toLocaleString('en')} ms`
const mb = (bytes: number) => `${(bytes / 1024 / 1024).toFixed(0)} MB`

async function startService(folder: string, origin: string | null) {
  const child = spawn(
    binary,
    ['--listen', '127.0.0.1:0', '--db', `sqlite:${join(folder, 'sync.db')}`, '--dev-codes']
      .concat(origin ? ['--allow-origin', origin] : [])
      .concat(['--codes-per-client', '1000']),
    { stdio: ['ignore', 'ignore', 'pipe'] },
  )
  const port = await new Promise<number>((resolve, reject) => {
    let seen = ''
    child.stderr.on('data', (chunk: Buffer) => {
      seen += chunk.toString()
      if (seen.length > 100_000) seen = seen.slice(-10_000)
      const found = /listening on 127\.0\.0\.1:(\d+)/.exec(seen)
      if (found) resolve(Number(found[1]))
    })
    child.on('exit', () => reject(new Error(`tavo-sync ended: ${seen.slice(-2000)}`)))
  })
  const peak = residentPeak(child.pid!)
  return {
    url: `http://127.0.0.1:${port}/api`,
    /** Starts a new peak of the resident memory; gives the resident memory now, its floor. */
    resetPeak: peak.reset,
    /** The peak resident memory since the last reset, in bytes. */
    peak: peak.read,
    stop: () => child.kill('SIGTERM'),
  }
}
type Service = Awaited<ReturnType<typeof startService>>

/**
 * What the steps below find on the screen, as a person names it; installed before every page
 * script (the page may have started again since the last).
 */
function installUi() {
  const w = window as unknown as { __ui?: unknown }
  if (w.__ui) return
  const norm = (s: string | null | undefined) => (s ?? '').replace(/\s+/g, ' ').trim()
  const shown = (el: Element | null | undefined): el is HTMLElement =>
    !!el && el.getClientRects().length > 0
  const named = (el: Element) => norm(el.getAttribute('aria-label')) || norm(el.textContent)
  const within = (root?: Element | null) => root ?? document
  const ui = {
    norm,
    /** The shown dialog whose title reads `name`. */
    dialog: (name: string) =>
      Array.from(document.querySelectorAll('[role=dialog]')).find(
        (d) =>
          shown(d) &&
          norm(document.getElementById(d.getAttribute('aria-labelledby') ?? '')?.textContent) ===
            name,
      ) ?? null,
    /** The first shown button whose name matches. */
    button: (name: string | RegExp, root?: Element | null) =>
      Array.from(within(root).querySelectorAll('button')).find(
        (b) => shown(b) && (typeof name === 'string' ? named(b) === name : name.test(named(b))),
      ) ?? null,
    /** The field labelled, or holding the placeholder, `name`. */
    field: (name: string, root?: Element | null) =>
      Array.from(within(root).querySelectorAll('input, textarea')).find(
        (f) =>
          f.getAttribute('placeholder') === name ||
          f.getAttribute('aria-label') === name ||
          (f.id !== '' &&
            norm(document.querySelector(`label[for="${f.id}"]`)?.textContent) === name),
      ) as HTMLInputElement | undefined,
    fill: (el: HTMLInputElement | undefined, value: string) => {
      if (!el) throw new Error(`no field for ${value}`)
      el.focus()
      el.value = value
      el.dispatchEvent(new Event('input', { bubbles: true }))
      el.dispatchEvent(new Event('change', { bubbles: true }))
    },
    /** Clicks a button once it is there and enabled; says whether it did. */
    press: (el: HTMLElement | null) => {
      if (!el || (el as HTMLButtonElement).disabled) return false
      el.click()
      return true
    },
    /** The text of the innermost element reading `pattern`, or null. */
    text: (pattern: RegExp, root?: Element | null) => {
      const walk = document.createTreeWalker(within(root), NodeFilter.SHOW_TEXT)
      for (let node = walk.nextNode(); node; node = walk.nextNode())
        if (pattern.test(node.textContent ?? '') && shown(node.parentElement))
          return norm(node.parentElement!.textContent)
      return null
    },
    /** The page's sync requests (push, pull, migrate) since the last clear, from Resource Timing. */
    syncRequests: () =>
      performance
        .getEntriesByType('resource')
        .map((e) => e as PerformanceResourceTiming)
        .map((e) => ({ path: new URL(e.name).pathname, sent: e.startTime, read: e.responseEnd }))
        .filter((e) => /\/sync\/(push|pull|migrate)$/.test(e.path)),
  }
  w.__ui = ui
}
type Ui = {
  norm: (s: string | null | undefined) => string
  dialog: (name: string) => Element | null
  button: (name: string | RegExp, root?: Element | null) => HTMLElement | null
  field: (name: string, root?: Element | null) => HTMLInputElement | undefined
  fill: (el: HTMLInputElement | undefined, value: string) => void
  press: (el: HTMLElement | null) => boolean
  text: (pattern: RegExp, root?: Element | null) => string | null
  syncRequests: () => { path: string; sent: number; read: number }[]
}
const PRELUDE = `(${installUi.toString()})()`

/** The app's main screen is up. */
const ready = () => {
  const ui = (window as unknown as { __ui: Ui }).__ui
  return !!ui.field('添加一件小事…')
}

/**
 * Fills the app's own database: `tasks` tasks and a journal of `entries` entries (a create for
 * each task, then updates), all synced but the last `pending`, written as the page writes them;
 * 10,000 at a time, each part its own page script.
 */
async function seed(device: Device, tasks: number, entries: number, pending: number) {
  const chunk = 10_000
  const start = Date.now() - entries - 10_000
  for (let from = 0; from < Math.max(tasks, entries); from += chunk) {
    await device.run(
      async ({ tasks, entries, pending, from, to, start }) => {
        // The app's own database, once the app has made it (creating none here).
        const opened = () =>
          new Promise<IDBDatabase | null>((resolve) => {
            const open = indexedDB.open('tavo')
            open.onupgradeneeded = () => open.transaction!.abort()
            open.onerror = () => resolve(null)
            open.onsuccess = () => {
              if (open.result.objectStoreNames.contains('syncQueue')) resolve(open.result)
              else {
                open.result.close()
                resolve(null)
              }
            }
          })
        let db = await opened()
        while (!db) {
          await new Promise((r) => setTimeout(r, 100))
          db = await opened()
        }
        const hex = (n: number, w: number) => n.toString(16).padStart(w, '0')
        const taskId = (i: number) =>
          `${hex((i * 2654435761) % 4294967296, 8)}-0000-4000-8000-${hex(i, 12)}`
        const record = (i: number, version: number) => ({
          id: taskId(i),
          title: `任务 ${i + 1} ${['alpha', 'bravo', 'charlie', 'delta'][i % 4]}`,
          notes: i % 3 === 0 ? `备注 ${i}` : '',
          completed: false,
          categoryId: null,
          priority: 'none',
          dueDate: null,
          createdAt: start,
          updatedAt: start + version,
          completedAt: null,
          order: i + 1,
          deletedAt: null,
          version,
        })
        const tx = db.transaction(['todos', 'syncQueue'], 'readwrite')
        for (let n = from; n < to; n++) {
          if (n < tasks) tx.objectStore('todos').put(record(n, 1))
          if (n >= entries) continue
          const i = n % tasks
          const createdAt = start + n
          const synced = n < entries - pending
          tx.objectStore('syncQueue').put({
            id: `e${hex(n, 7)}-0000-4000-8000-${hex(n * 7919, 12)}`,
            entity: 'todo',
            entityId: taskId(i),
            action: n < tasks ? 'create' : 'update',
            payload: record(i, Math.floor(n / tasks) + 1),
            createdAt,
            syncedAt: synced ? createdAt + 1 : null,
            // The page's mark of a pending entry (left alone by a page that has no such index).
            ...(synced ? {} : { pendingAt: createdAt }),
          })
        }
        await new Promise<void>((resolve, reject) => {
          tx.oncomplete = () => resolve()
          tx.onerror = () => reject(tx.error)
        })
        db.close()
      },
      {
        tasks,
        entries,
        pending,
        from,
        to: Math.min(from + chunk, Math.max(tasks, entries)),
        start,
      },
    )
  }
}

/** Starts the page again and waits for its main screen. */
async function restart(device: Device) {
  await device.restart()
  await device.until(ready, null, 300)
}

/** A page function over the screen's helpers, run until it returns true. */
const step = <A>(device: Device, fn: (ui: Ui, arg: A) => boolean, arg: A, seconds = 300) =>
  device.until<A, boolean>(`(arg) => (${fn.toString()})(window.__ui, arg)`, arg, seconds)

/**
 * Signs in through the settings panel and the sign-in dialog; the returned step clicks
 * "登录并同步" and resolves when the migration after it has ended.
 */
async function signIn(device: Device, service: string, email: string) {
  await step(
    device,
    (ui, service) => {
      const panel = ui.dialog('设置与数据')
      if (!panel) return ui.press(ui.button('设置与数据')) && false
      const field = ui.field('同步服务器地址', panel)
      // The field waits behind its link until another address is in use.
      if (!field) return ui.press(ui.button('使用自己的服务器', panel)) && false
      if (field.value !== service) ui.fill(field, service)
      return true
    },
    service,
  )
  await step(device, (ui) => ui.press(ui.button('保存', ui.dialog('设置与数据'))), null)
  await step(
    device,
    (ui) => {
      const panel = ui.dialog('设置与数据')
      return !!ui.text(/已保存/, panel) && ui.press(ui.button('开启云端同步', panel))
    },
    null,
  )
  await step(
    device,
    (ui, email) => {
      const field = ui.field('邮箱地址', ui.dialog('开启云端同步'))
      if (field) ui.fill(field, email)
      return !!field
    },
    email,
  )
  await step(device, (ui) => ui.press(ui.button('发送验证码', ui.dialog('开启云端同步'))), null)
  await step(
    device,
    (ui) => {
      const dialog = ui.dialog('开启云端同步')
      const code = /开发模式验证码：\s*(\d{6})/.exec(ui.text(/开发模式验证码：/, dialog) ?? '')
      if (code) ui.fill(ui.field('验证码', dialog), code[1]!)
      return !!code
    },
    null,
  )
  // The caller times the click and the migration it starts.
  return async () => {
    await step(device, (ui) => ui.press(ui.button('登录并同步', ui.dialog('开启云端同步'))), null)
    await step(device, (ui) => !ui.dialog('开启云端同步'), null, 900)
  }
}

/** Notes, in the page, when it last wrote a pending journal entry: the scheduler counts from there. */
function noteJournalWrites() {
  const w = window as unknown as { __journaled?: number }
  if (w.__journaled !== undefined) return
  w.__journaled = 0
  for (const method of ['add', 'put'] as const) {
    const original = IDBObjectStore.prototype[method]
    IDBObjectStore.prototype[method] = function (
      this: IDBObjectStore,
      value: unknown,
      key?: IDBValidKey,
    ) {
      if (this.name === 'syncQueue' && (value as { syncedAt?: unknown })?.syncedAt === null)
        w.__journaled = performance.now()
      return original.call(this, value, key)
    }
  }
}

/** One journal size: start-up, first list and the sync run of one tick, medians of TRIES. */
async function journalRun(app: App, service: Service, entries: number) {
  const device = await app.device(PRELUDE)
  await seed(device, TASKS, entries, 0)
  await restart(device)
  await (
    await signIn(device, service.url, `journal-${entries}-${Date.now()}@example.com`)
  )()
  const firstLists: number[] = []
  const startups: number[] = []
  for (let i = 0; i < TRIES; i++) {
    await device.restart()
    firstLists.push(
      await device.until(
        () => (window as unknown as { __firstRow?: number }).__firstRow,
        null,
        120,
      ),
    )
    // The start-up run: from the page's start to the reply of its pull, nothing being pending.
    startups.push(
      await device.until(
        () =>
          performance
            .getEntriesByType('resource')
            .map((e) => e as PerformanceResourceTiming)
            .find((e) => new URL(e.name).pathname.endsWith('/sync/pull'))?.responseEnd,
        null,
        120,
      ),
    )
    await new Promise((r) => setTimeout(r, 500))
  }
  await device.until(ready, null, 120)
  await device.run(noteJournalWrites, null)

  const runs: number[] = []
  const beforePush: number[] = []
  const waits: number[] = []
  for (let i = 0; i < TRIES; i++) {
    await step(
      device,
      (ui) => {
        performance.setResourceTimingBufferSize(10_000)
        performance.clearResourceTimings()
        return ui.press(ui.button(/^标记为(未)?完成$/))
      },
      null,
    )
    await step(
      device,
      (ui) => {
        const log = ui.syncRequests()
        return (
          log.some((s) => s.path.endsWith('/sync/push')) &&
          log.some((s) => s.path.endsWith('/sync/pull'))
        )
      },
      null,
      120,
    )
    await new Promise((r) => setTimeout(r, 300))
    const { log, ticked } = await device.run(
      () => ({
        log: (window as unknown as { __ui: Ui }).__ui.syncRequests(),
        ticked: (window as unknown as { __journaled: number }).__journaled,
      }),
      null,
    )
    const push = log.find((s) => s.path.endsWith('/sync/push'))!
    const lastPull = log.filter((s) => s.path.endsWith('/sync/pull')).at(-1)!
    // The scheduler starts the run two seconds after the change was journaled.
    const start = ticked + 2000
    runs.push(lastPull.read - start)
    beforePush.push(push.sent - start)
    waits.push(push.read - push.sent + (lastPull.read - lastPull.sent))
    await new Promise((r) => setTimeout(r, 300))
  }
  await device.close()
  return {
    run: median(runs),
    beforePush: median(beforePush),
    wire: median(waits),
    firstList: median(firstLists),
    startup: median(startups),
  }
}

/** Migration of BIG tasks at sign-in, then recovery of that account on a second device. */
async function bigRun(app: App, service: Service) {
  const email = `big-${Date.now()}@example.com`
  const a = await app.device(PRELUDE)
  // A device used alone for years: every task and its create entry, all pending.
  await seed(a, BIG, BIG, BIG)
  await restart(a)
  const go = await signIn(a, service.url, email)
  let serviceFrom = service.resetPeak()
  let started = performance.now()
  const migration = await a.peakMemory(go)
  const migrationMs = performance.now() - started
  const migrationService = { peak: service.peak(), from: serviceFrom }
  await a.close()

  const b = await app.device(PRELUDE)
  await (
    await signIn(b, service.url, email)
  )()
  // The sign-in's pull of the account may still run: the dialog, opened then, says so and offers
  // nothing until it is opened again, so it is opened once the settings panel shows no sync.
  await step(
    b,
    (ui) => {
      const dialog = ui.dialog('从云端恢复数据')
      if (!dialog) {
        const panel = ui.dialog('设置与数据')
        if (!panel) return ui.press(ui.button('设置与数据')) && false
        return !!ui.button('立即同步', panel) && ui.press(ui.button('从云端恢复数据')) && false
      }
      if (ui.text(/同步正在进行/, dialog)) return ui.press(ui.button('取消', dialog)) && false
      // The summary has been read when the counts show.
      if (!/\d\s*条任务/.test(ui.norm(dialog.textContent))) return false
      const box = dialog.querySelector<HTMLInputElement>('input[type=checkbox]')
      if (box?.checked) box.click()
      return ui.press(ui.button('从云端恢复', dialog))
    },
    null,
    600,
  )
  serviceFrom = service.resetPeak()
  started = performance.now()
  const recovery = await b.peakMemory(async () => {
    await step(
      b,
      (ui) => ui.press(ui.button('再点一次确认恢复', ui.dialog('从云端恢复数据'))),
      null,
    )
    await step(b, (ui) => !!ui.dialog('恢复完成'), null, 900)
  })
  const recoveryMs = performance.now() - started
  const recoveryService = { peak: service.peak(), from: serviceFrom }
  const restored = await b.run(`() => window.__ui.text(/已恢复 /) ?? ''`, null)
  await b.close()
  return {
    migration: { ms: migrationMs, page: migration.peaks, service: migrationService },
    recovery: { ms: recoveryMs, page: recovery.peaks, service: recoveryService, restored },
  }
}

const peaks = (figures: Record<string, Peak>) =>
  Object.entries(figures)
    .map(
      ([name, { peak, from }]) =>
        `${name} peak ${mb(peak)}${from === undefined ? '' : ` (from ${mb(from)})`}`,
    )
    .join(', ')

async function main() {
  const folder = mkdtempSync(join(tmpdir(), 'tavo-sync-scale-'))
  const app = DESKTOP ? await desktopApp() : await chromiumApp(pageDir)
  const service = await startService(folder, app.origin)
  try {
    console.log(
      `sync at scale in ${app.name}, ${TASKS.toLocaleString('en')} tasks, one task ticked, ` +
        `medians of ${TRIES} (load average ${loadavg()[0]!.toFixed(1)} at the start):`,
    )
    console.log(
      `  ${'journal entries'.padEnd(16)} ${'sync run'.padStart(10)} ${'before push'.padStart(12)} ` +
        `${'on the wire'.padStart(12)} ${'first list'.padStart(11)} ${'start-up pull'.padStart(14)}`,
    )
    const rows: Awaited<ReturnType<typeof journalRun>>[] = []
    for (const entries of JOURNALS) {
      const row = await journalRun(app, service, entries)
      rows.push(row)
      console.log(
        `  ${entries.toLocaleString('en').padEnd(16)} ${ms(row.run).padStart(10)} ` +
          `${ms(row.beforePush).padStart(12)} ${ms(row.wire).padStart(12)} ` +
          `${ms(row.firstList).padStart(11)} ${ms(row.startup).padStart(14)}`,
      )
    }
    if (rows.length > 1) {
      const [first, last] = [rows[0]!, rows.at(-1)!]
      console.log(
        `  largest against smallest: sync run ${(last.run / first.run).toFixed(2)} x, first list ` +
          `${(last.firstList / first.firstList).toFixed(2)} x (goal: within 1.2 x)`,
      )
    }
    console.log(
      '  (sync run: from the scheduler starting it, two seconds after the tick, to the reply of its ' +
        'last pull; before push: the part of it spent before the push request went out)',
    )
    if (!process.env.TAVO_BENCH_SKIP_BIG) {
      const big = await bigRun(app, service)
      console.log(
        `${BIG.toLocaleString('en')} tasks in ${app.name} (load average ` +
          `${loadavg()[0]!.toFixed(1)}):`,
      )
      console.log(
        `  migration at sign-in:     ${ms(big.migration.ms)}, ` +
          peaks({ ...big.migration.page, 'service RSS': big.migration.service }),
      )
      console.log(
        `  recovery on a new device: ${ms(big.recovery.ms)}, ` +
          `${peaks({ ...big.recovery.page, 'service RSS': big.recovery.service })} ` +
          `(${big.recovery.restored})`,
      )
    }
  } finally {
    await app.close()
    service.stop()
    rmSync(folder, { recursive: true, force: true })
  }
}

void main().then(
  () => process.exit(0),
  (error: unknown) => {
    console.error(error)
    process.exit(1)
  },
)
