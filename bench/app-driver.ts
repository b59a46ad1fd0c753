// One benchmark, two forms of the app: the built page in chromium (Playwright) and the real
// desktop program (the automation build, driven over W3C WebDriver; its devices are started by
// bench/desktop/device.py with the desktop tier's harness). A benchmark speaks to a `Device`, and
// all it does in the page runs as page scripts, so both forms measure the same way.
import { spawn } from 'node:child_process'
import { readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { createInterface } from 'node:readline'
import type { CDPSession } from 'playwright-core'
import { launchChromium, servePage } from './browser'
import { markFirstRow } from './ui-common'

/** A page function: self-contained (it is sent to the page as text, which may also be given
 * instead) and given one argument. */
export type PageFn<A, R> = ((arg: A) => R | Promise<R>) | string

export interface Device {
  /** Runs `fn(arg)` in the page after the prelude; a returned promise is awaited. */
  run<A, R>(fn: PageFn<A, R>, arg: A): Promise<R>
  /** Runs `fn(arg)` in the page until it returns something truthy; resolves with that. */
  until<A, R>(fn: PageFn<A, R>, arg: A, seconds: number): Promise<NonNullable<R>>
  /** Starts the page again, from the address whose pages mark their first drawn row. */
  restart(): Promise<void>
  /** Runs `work` and gives the peak memory of the page while it ran, by name, in bytes (with
   * what it was at the start where that is the floor of the peak). */
  peakMemory<T>(work: () => Promise<T>): Promise<{ result: T; peaks: Record<string, Peak> }>
  close(): Promise<void>
}

export type Peak = { peak: number; from?: number }

export interface App {
  /** 'chromium' or 'the desktop app'. */
  name: string
  /** The page's origin, for the service to allow. */
  origin: string | null
  /** A device of its own (empty database, its own storage), with the page started. */
  device(prelude: string): Promise<Device>
  close(): Promise<void>
}

const source = <A, R>(prelude: string, fn: PageFn<A, R>) =>
  `${prelude}\nreturn (${String(fn)})(arguments[0])`

/**
 * The resident-memory peak of a process since `reset`: the kernel's high-water mark (reset through
 * clear_refs), and resident memory sampled every 50 ms besides, as the kernel updates its mark
 * only on some ways memory is given back.
 */
export function residentPeak(pid: number) {
  let sampled = 0
  let sampler: ReturnType<typeof setInterval> | undefined
  const now = () => status(pid, 'VmRSS')
  return {
    /** Starts a new peak; gives the resident memory now, its floor, in bytes. */
    reset: () => {
      writeFileSync(`/proc/${pid}/clear_refs`, '5')
      clearInterval(sampler)
      sampled = now()
      sampler = setInterval(() => (sampled = Math.max(sampled, now() || 0)), 50)
      return sampled
    },
    /** The peak since the reset, in bytes, ending the sampling; NaN once the process is gone. */
    read: () => {
      clearInterval(sampler)
      return Math.max(status(pid, 'VmHWM'), sampled)
    },
  }
}

function status(pid: number, field: string) {
  try {
    const found = new RegExp(`${field}:\\s+(\\d+) kB`).exec(
      readFileSync(`/proc/${pid}/status`, 'utf8'),
    )
    return found ? Number(found[1]) * 1024 : NaN
  } catch {
    return NaN // the process ended: no figure
  }
}

/** Asks until the answer is truthy; a failure that `passing` accepts counts as no answer. */
async function poll<R>(
  ask: () => Promise<R>,
  passing: (error: unknown) => boolean,
  seconds: number,
  every: number,
  what: string,
): Promise<NonNullable<R>> {
  const deadline = Date.now() + seconds * 1000
  for (;;) {
    const found = await ask().catch((error: unknown) => {
      if (passing(error)) return null
      throw error
    })
    if (found) return found
    if (Date.now() > deadline) throw new Error(`timed out after ${seconds} s: ${what}`)
    await new Promise((r) => setTimeout(r, every))
  }
}

/** Processes below `pid` whose name starts with `prefix` (WebKit's helpers run in a sandbox). */
function descendants(pid: number, prefix: string) {
  const parents = new Map<number, { parent: number; name: string }>()
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8')
      const close = stat.lastIndexOf(')')
      const parent = Number(stat.slice(close + 2).split(' ')[1])
      parents.set(Number(entry), { parent, name: stat.slice(stat.indexOf('(') + 1, close) })
    } catch {
      continue // ended while we looked
    }
  }
  const below = (p: number): boolean => {
    for (let at = p, hops = 0; at > 1 && hops < 64; hops++) {
      at = parents.get(at)?.parent ?? 0
      if (at === pid) return true
    }
    return false
  }
  return [...parents].filter(([p, { name }]) => name.startsWith(prefix) && below(p)).map(([p]) => p)
}

/** The built page in headless chromium, served from `pageDir`; each device a context. */
export async function chromiumApp(pageDir: string): Promise<App> {
  const server = await servePage(pageDir)
  const url = server.resolvedUrls!.local[0]!
  const browser = await launchChromium()
  return {
    name: 'chromium',
    origin: new URL(url).origin,
    async device(prelude) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 860 } })
      await context.addInitScript(markFirstRow)
      await context.addInitScript(keepTokenAcrossReloads)
      const page = await context.newPage()
      await page.goto(url)
      const cdp = await context.newCDPSession(page)
      const run = <A, R>(fn: PageFn<A, R>, arg: A) =>
        page.evaluate(
          `(async function () { ${source(prelude, fn)} })(${JSON.stringify(arg) ?? 'undefined'})`,
        ) as Promise<R>
      return {
        run,
        until: (fn, arg, seconds) =>
          poll(
            () => run(fn, arg),
            // The page is being replaced while it starts again: ask the new one.
            (error) => /context was destroyed|navigation/i.test(String(error)),
            seconds,
            20,
            String(fn),
          ),
        restart: async () => void (await page.goto(url, { waitUntil: 'commit' })),
        peakMemory: async (work) => {
          const { result, peak } = await heapPeak(cdp, work)
          return { result, peaks: { 'page JS heap': { peak } } }
        },
        close: () => context.close(),
      }
    },
    async close() {
      await browser.close()
      await new Promise<void>((resolve) => server.httpServer.close(() => resolve()))
    },
  }
}

/** Samples the page's JavaScript heap while `work` runs; returns its peak and the work's result. */
async function heapPeak<T>(cdp: CDPSession, work: () => Promise<T>) {
  let peak = 0
  let running = true
  const usedSize = async () =>
    ((await cdp.send('Runtime.getHeapUsage')) as { usedSize: number }).usedSize
  const sampler = (async () => {
    while (running) {
      peak = Math.max(peak, await usedSize())
      await new Promise((r) => setTimeout(r, 50))
    }
  })()
  try {
    return { result: await work(), peak }
  } finally {
    running = false
    await sampler
    peak = Math.max(peak, await usedSize())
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

/**
 * The real desktop program, one device at a time, each with its own home, D-Bus session and
 * Secret Service (bench/desktop/device.py); run inside xvfb-run + dbus-run-session with
 * TAVO_AUTOMATION_BIN set, as bench/70-desktop.sh does. Its page (bench.html in the test copy)
 * marks its first drawn row; the page's memory is the resident memory of the program's web
 * process, and of its network process, which holds IndexedDB in WebKit.
 */
export async function desktopApp(): Promise<App> {
  const helper = spawn('/usr/bin/python3', ['bench/desktop/device.py'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  })
  const lines = createInterface({ input: helper.stdout })[Symbol.asyncIterator]()
  const ask = async (command: string) => {
    helper.stdin.write(command + '\n')
    const answer = await lines.next()
    if (answer.done) throw new Error(`bench/desktop/device.py ended at "${command}"`)
    return JSON.parse(answer.value) as { webdriver: string; session: string; pid: number }
  }
  const url = 'tavo://localhost/bench.html'
  let count = 0
  return {
    name: 'the desktop app',
    origin: null, // the service always allows the desktop page's origin
    async device(prelude) {
      const { webdriver, session, pid } = await ask(`start 设备${++count}`)
      const call = async (method: string, path: string, body?: unknown) => {
        const reply = await fetch(`${webdriver}/session/${session}${path}`, {
          method,
          headers: { 'Content-Type': 'application/json' },
          body: body === undefined ? undefined : JSON.stringify(body),
        })
        const { value } = (await reply.json()) as { value: unknown }
        if (!reply.ok) throw new Error(`WebDriver ${method} ${path}: ${JSON.stringify(value)}`)
        return value
      }
      // Page scripts of the benchmark take minutes at the largest sizes.
      await call('POST', '/timeouts', { script: 900_000 })
      const run = async <A, R>(fn: PageFn<A, R>, arg: A) =>
        (await call('POST', '/execute/sync', { script: source(prelude, fn), args: [arg] })) as R
      const processes = (prefix: string) => descendants(pid, prefix).map(residentPeak)
      return {
        run,
        // WebDriver tells no failure of a page going away from another: each is asked again.
        until: (fn, arg, seconds) =>
          poll(
            () => run(fn, arg),
            () => true,
            seconds,
            50,
            String(fn),
          ),
        // location.href, not WebDriver's navigation, which would wait for the page to load.
        restart: () => run((to) => void (location.href = to), url),
        peakMemory: async (work) => {
          const web = processes('WebKitWebProces')
          const network = processes('WebKitNetworkPr')
          const floor = (ps: typeof web) => ps.reduce((total, p) => total + p.reset(), 0)
          const from = { web: floor(web), network: floor(network) }
          const result = await work()
          const sum = (ps: typeof web) => ps.reduce((total, p) => total + p.read(), 0)
          return {
            result,
            peaks: {
              'web process RSS': { peak: sum(web), from: from.web },
              'network process RSS': { peak: sum(network), from: from.network },
            },
          }
        },
        close: async () => void (await ask('close')),
      }
    },
    async close() {
      helper.stdin.end()
      await new Promise((resolve) => helper.once('exit', resolve))
    },
  }
}
