// Years of use in chromium, the built page against a local tavo-sync: with 10,000 tasks and
// journals of 10,000, 60,000 and 110,000 entries, the sync run one ticked task starts, the first
// drawn list and the start-up sync with nothing pending; then a migration and a recovery of 60,000
// tasks, with the peak memory of page and service. Run by bench/50-sync.sh.
//
// TAVO_BENCH_JOURNALS (default 10000,60000,110000), TAVO_BENCH_TASKS (10000) and TAVO_BENCH_BIG
// (60000) change the sizes (TAVO_BENCH_JOURNALS=none: no journal runs); TAVO_BENCH_SKIP_BIG=1 leaves out the migration and recovery.
import { spawn } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { BrowserContext, CDPSession, Page } from 'playwright-core'
import { launchChromium, servePage } from './browser'
import { markFirstRow } from './ui-common'

const list = (text: string | undefined, fallback: number[]) =>
  text === 'none' ? [] : text ? text.split(',').map(Number) : fallback
const JOURNALS = list(process.env.TAVO_BENCH_JOURNALS, [10_000, 60_000, 110_000])
const TASKS = Number(process.env.TAVO_BENCH_TASKS || 10_000)
const BIG = Number(process.env.TAVO_BENCH_BIG || 60_000)
const TRIES = Number(process.env.TAVO_BENCH_TRIES || 5)
const pageDir = process.env.TAVO_PAGE_DIR || 'build/page'
const binary = process.env.TAVO_SYNC_BIN || 'build/bin/tavo-sync'

const median = (xs: number[]) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? NaN
const ms = (x: number) => `${Math.round(x).toLocaleString('en')} ms`
const mb = (bytes: number) => `${(bytes / 1024 / 1024).toFixed(0)} MB`

async function startService(folder: string, origin: string) {
  const child = spawn(
    binary,
    ['--listen', '127.0.0.1:0', '--db', `sqlite:${join(folder, 'sync.db')}`, '--dev-codes'].concat([
      '--allow-origin',
      origin,
      '--codes-per-client',
      '1000',
    ]),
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
  const pid = child.pid!
  return {
    url: `http://127.0.0.1:${port}/api`,
    /** Starts a new peak of the resident memory. */
    resetPeak: () => writeFileSync(`/proc/${pid}/clear_refs`, '5'),
    /** The peak resident memory since the last reset, in bytes. */
    peak: () => {
      const found = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))
      return found ? Number(found[1]) * 1024 : NaN
    },
    stop: () => child.kill('SIGTERM'),
  }
}
type Service = Awaited<ReturnType<typeof startService>>

/** Samples the page's JavaScript heap while `work` runs; returns its peak and the work's result. */
async function heapPeak<T>(cdp: CDPSession, work: () => Promise<T>) {
  let peak = 0
  let running = true
  const sampler = (async () => {
    while (running) {
      const { usedSize } = (await cdp.send('Runtime.getHeapUsage')) as { usedSize: number }
      peak = Math.max(peak, usedSize)
      await new Promise((r) => setTimeout(r, 50))
    }
  })()
  try {
    return { result: await work(), peak }
  } finally {
    running = false
    await sampler
    peak = Math.max(
      peak,
      ((await cdp.send('Runtime.getHeapUsage')) as { usedSize: number }).usedSize,
    )
  }
}

/**
 * A stand-in for the desktop shell's token commands, so that the sign-in outlives a reload as it
 * does in the app (a plain browser keeps the token for the page's life only). Benchmark only: the
 * token sits in the page's storage.
 */
function keepTokenAcrossReloads() {
  const key = 'bench-session-token'
  const invoke = async (command: string, args?: { token?: string }) => {
    if (command === 'readSessionToken') return localStorage.getItem(key)
    if (command === 'storeSessionToken') localStorage.setItem(key, args?.token ?? '')
    if (command === 'clearSessionToken') localStorage.removeItem(key)
    if (command === 'setKeepOnTop') return null
    if (!command.endsWith('SessionToken')) throw new Error(`${command} is not offered here`)
    return null
  }
  Object.defineProperty(window, '__TAVO_HOST__', { value: Object.freeze({ invoke }) })
}

/** Notes, in the page, when each sync request went out and when its reply was read. */
function recordSyncRequests() {
  const w = window as unknown as {
    __sync: { path: string; sent: number; read: number }[]
    __journaled: number
  }
  w.__sync = []
  w.__journaled = 0
  // When the page last wrote a pending journal entry: the scheduler counts from there.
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
  const original = window.fetch.bind(window)
  window.fetch = async (input, init) => {
    const path = new URL(String(input)).pathname
    const entry = { path, sent: performance.now(), read: 0 }
    const reply = await original(input, init)
    // The event stream never ends: its body is not waited for.
    if (/\/sync\/(push|pull|migrate)$/.test(path)) {
      w.__sync.push(entry)
      const text = await reply.clone().text()
      entry.read = performance.now()
      void text
    }
    return reply
  }
}

/**
 * Fills the app's own database: `tasks` tasks and a journal of `entries` entries (a create for
 * each task, then updates), all synced but the last `pending`, written as the page writes them.
 */
async function seed(page: Page, tasks: number, entries: number, pending: number) {
  await page.evaluate(
    async ({ tasks, entries, pending }) => {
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
      const start = Date.now() - entries - 10_000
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
      const chunk = 10_000
      for (let from = 0; from < Math.max(tasks, entries); from += chunk) {
        const tx = db.transaction(['todos', 'syncQueue'], 'readwrite')
        for (let n = from; n < Math.min(from + chunk, Math.max(tasks, entries)); n++) {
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
      }
      db.close()
    },
    { tasks, entries, pending },
  )
}

/** Signs in through the sign-in dialog; resolves when the migration after it has ended. */
async function signIn(page: Page, service: string, email: string): Promise<() => Promise<void>> {
  const open = page.getByRole('button', { name: '设置与数据' })
  const panel = page.getByRole('dialog', { name: '设置与数据' })
  await open.click({ timeout: 300_000 })
  await panel.getByRole('button', { name: '使用自己的服务器' }).click()
  await panel.getByLabel('同步服务器地址').fill(service)
  await panel.getByRole('button', { name: '保存', exact: true }).click()
  await panel.getByText('已保存').waitFor({ timeout: 300_000 })
  await panel.getByRole('button', { name: '开启云端同步' }).click()
  const dialog = page.getByRole('dialog', { name: '开启云端同步' })
  await dialog.getByLabel('邮箱地址').fill(email)
  await dialog.getByRole('button', { name: '发送验证码' }).click()
  const notice = dialog.getByText(/开发模式验证码：/)
  await notice.waitFor({ timeout: 300_000 })
  const code = ((await notice.textContent()) ?? '').replace('开发模式验证码：', '').trim()
  await dialog.getByLabel('验证码').fill(code)
  // The caller times the click and the migration it starts.
  return async () => {
    await dialog.getByRole('button', { name: '登录并同步' }).click()
    await dialog.waitFor({ state: 'detached', timeout: 900_000 })
  }
}

async function newPage(context: BrowserContext, app: string) {
  const page = await context.newPage()
  await page.goto(app)
  await page.getByPlaceholder('添加一件小事…').waitFor()
  return page
}

type SyncLog = { path: string; sent: number; read: number }[]
const syncLog = (page: Page) =>
  page.evaluate(() => (window as unknown as { __sync: SyncLog }).__sync.splice(0))

/** One journal size: start-up, first list and the sync run of one tick, medians of TRIES. */
async function journalRun(context: BrowserContext, app: string, service: Service, entries: number) {
  const page = await newPage(context, app)
  await seed(page, TASKS, entries, 0)
  await page.reload()
  await page.getByPlaceholder('添加一件小事…').waitFor()
  await (
    await signIn(page, service.url, `journal-${entries}-${Date.now()}@example.com`)
  )()
  await page
    .getByRole('button', { name: '关闭' })
    .first()
    .click()
    .catch(() => undefined)

  const firstLists: number[] = []
  const startups: number[] = []
  for (let i = 0; i < TRIES; i++) {
    await page.goto(app, { waitUntil: 'commit' })
    const first = await page.waitForFunction(
      () => (window as unknown as { __firstRow?: number }).__firstRow,
      undefined,
      { polling: 50, timeout: 120_000 },
    )
    firstLists.push((await first.jsonValue()) as number)
    // The start-up run: from the page's start to the reply of its pull, nothing being pending.
    const pulled = await page.waitForFunction(
      () =>
        (window as unknown as { __sync: SyncLog }).__sync.find(
          (s) => s.path.endsWith('/sync/pull') && s.read > 0,
        )?.read,
      undefined,
      { polling: 20, timeout: 120_000 },
    )
    startups.push((await pulled.jsonValue()) as number)
    await page.waitForTimeout(500)
  }
  await page.getByPlaceholder('添加一件小事…').waitFor()

  const runs: number[] = []
  const beforePush: number[] = []
  const waits: number[] = []
  for (let i = 0; i < TRIES; i++) {
    await syncLog(page)
    const box = page.getByRole('button', { name: /标记为(未)?完成/ }).first()
    await box.click()
    await page.waitForFunction(
      () => {
        const log = (window as unknown as { __sync: SyncLog }).__sync
        return (
          log.some((s) => s.path.endsWith('/sync/push')) &&
          log.some((s) => s.path.endsWith('/sync/pull') && s.read > 0)
        )
      },
      undefined,
      { polling: 20, timeout: 120_000 },
    )
    await page.waitForTimeout(300)
    const ticked = await page.evaluate(
      () => (window as unknown as { __journaled: number }).__journaled,
    )
    const log = await syncLog(page)
    const push = log.find((s) => s.path.endsWith('/sync/push'))!
    const lastPull = log.filter((s) => s.path.endsWith('/sync/pull')).at(-1)!
    // The scheduler starts the run two seconds after the change was journaled.
    const start = ticked + 2000
    runs.push(lastPull.read - start)
    beforePush.push(push.sent - start)
    waits.push(push.read - push.sent + (lastPull.read - lastPull.sent))
    await page.waitForTimeout(300)
  }
  await page.close()
  return {
    run: median(runs),
    beforePush: median(beforePush),
    wire: median(waits),
    firstList: median(firstLists),
    startup: median(startups),
  }
}

/** Migration of BIG tasks at sign-in, then recovery of that account on a second device. */
async function bigRun(
  browser: Awaited<ReturnType<typeof launchChromium>>,
  app: string,
  service: Service,
) {
  const email = `big-${Date.now()}@example.com`
  const a = await browser.newContext()
  await a.addInitScript(recordSyncRequests)
  const pa = await newPage(a, app)
  const cdpA = await a.newCDPSession(pa)
  // A device used alone for years: every task and its create entry, all pending.
  await seed(pa, BIG, BIG, BIG)
  await pa.reload()
  await pa.getByPlaceholder('添加一件小事…').waitFor()
  const go = await signIn(pa, service.url, email)
  service.resetPeak()
  let started = performance.now()
  const migration = await heapPeak(cdpA, go)
  const migrationMs = performance.now() - started
  const migrationService = service.peak()
  await a.close()

  const b = await browser.newContext()
  await b.addInitScript(recordSyncRequests)
  const pb = await newPage(b, app)
  const cdpB = await b.newCDPSession(pb)
  await (
    await signIn(pb, service.url, email)
  )()
  const recover = pb.getByRole('button', { name: '从云端恢复数据' })
  if (!(await recover.isVisible())) await pb.getByRole('button', { name: '设置与数据' }).click()
  await recover.click()
  const dialog = pb.getByRole('dialog', { name: '从云端恢复数据' })
  await dialog.getByText('条任务').first().waitFor()
  await dialog.getByRole('checkbox').uncheck()
  const start = dialog.getByRole('button', { name: '从云端恢复' })
  await start.click()
  service.resetPeak()
  started = performance.now()
  const recovery = await heapPeak(cdpB, async () => {
    await dialog.getByRole('button', { name: '再点一次确认恢复' }).click()
    await pb.getByText('恢复完成').waitFor({ timeout: 900_000 })
  })
  const recoveryMs = performance.now() - started
  const recoveryService = service.peak()
  const restored =
    (await pb
      .getByText(/已恢复 /)
      .first()
      .textContent()) ?? ''
  await b.close()
  return {
    migration: { ms: migrationMs, page: migration.peak, service: migrationService },
    recovery: { ms: recoveryMs, page: recovery.peak, service: recoveryService, restored },
  }
}

async function main() {
  const folder = mkdtempSync(join(tmpdir(), 'tavo-sync-scale-'))
  const server = await servePage(pageDir)
  const app = server.resolvedUrls!.local[0]!
  const service = await startService(folder, new URL(app).origin)
  const browser = await launchChromium()
  try {
    console.log(
      `sync at scale in chromium, ${TASKS.toLocaleString('en')} tasks, one task ticked, ` +
        `medians of ${TRIES}:`,
    )
    console.log(
      `  ${'journal entries'.padEnd(16)} ${'sync run'.padStart(10)} ${'before push'.padStart(12)} ` +
        `${'on the wire'.padStart(12)} ${'first list'.padStart(11)} ${'start-up pull'.padStart(14)}`,
    )
    const rows: Awaited<ReturnType<typeof journalRun>>[] = []
    for (const entries of JOURNALS) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 860 } })
      await context.addInitScript(markFirstRow)
      await context.addInitScript(recordSyncRequests)
      await context.addInitScript(keepTokenAcrossReloads)
      const row = await journalRun(context, app, service, entries)
      await context.close()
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
      const big = await bigRun(browser, app, service)
      console.log(`${BIG.toLocaleString('en')} tasks:`)
      console.log(
        `  migration at sign-in:   ${ms(big.migration.ms)}, page heap peak ${mb(big.migration.page)}, ` +
          `service peak RSS ${mb(big.migration.service)}`,
      )
      console.log(
        `  recovery on a new device: ${ms(big.recovery.ms)}, page heap peak ${mb(big.recovery.page)}, ` +
          `service peak RSS ${mb(big.recovery.service)} (${big.recovery.restored.trim()})`,
      )
    }
  } finally {
    await browser.close()
    service.stop()
    await new Promise<void>((resolve) => server.httpServer.close(() => resolve()))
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
