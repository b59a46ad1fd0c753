// The page as tavo-sync serves it, over loopback, with 10,000 tasks: a first visit (nothing kept
// but the tasks: no worker, empty HTTP cache) and a repeat visit (from the service worker), each
// with the bytes on the wire and the time to the first drawn list; beside it the floor page served
// by the same service (first visit, then a repeat revalidated by the HTTP cache). Run by
// bench/65-served.sh. Bytes on the wire are counted by a loopback relay in front of the service,
// so the worker's own fetches (its precache, its update check) count too.
import { createServer, connect, type Socket } from 'node:net'
import { loadavg } from 'node:os'
import type { BrowserContext, Page } from 'playwright-core'
import { launchChromium } from './browser'
import { TASKS, firstList, markFirstRow, seed } from './ui-common'

const ROUNDS = Number(process.env.TAVO_BENCH_TRIES) || 5
const target = Number(process.env.TAVO_SERVED_PORT)
if (!target) throw new Error('TAVO_SERVED_PORT is set by bench/65-served.sh')

const wire = { down: 0, up: 0 }
function relay(): Promise<number> {
  const server = createServer((client: Socket) => {
    const upstream = connect(target, '127.0.0.1')
    upstream.on('data', (chunk) => (wire.down += chunk.length))
    client.on('data', (chunk) => (wire.up += chunk.length))
    client.pipe(upstream).pipe(client)
    const end = () => {
      client.destroy()
      upstream.destroy()
    }
    client.on('error', end)
    upstream.on('error', end)
    client.on('close', end)
    upstream.on('close', end)
  })
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => {
      const address = server.address()
      server.unref()
      resolve(typeof address === 'object' && address ? address.port : 0)
    }),
  )
}

/** Bodies as the page received them (from the network or the worker), decompressed. */
function decoded(context: BrowserContext) {
  const state = { bytes: 0, fromWorker: 0, requests: 0, pending: [] as Promise<void>[] }
  context.on('response', (response) => {
    state.requests++
    if (response.fromServiceWorker()) state.fromWorker++
    state.pending.push(
      response.body().then(
        (body) => void (state.bytes += body.length),
        () => undefined, // a redirect or a 304 carries no body of its own
      ),
    )
  })
  return state
}

interface Visit {
  ms: number
  wire: number
  decoded: number
  requests: number
  fromWorker: number
}

/** Loads `path` in a fresh page of the context and measures it until the network is quiet. */
async function visit(
  context: BrowserContext,
  origin: string,
  path: string,
  settle: (p: Page) => Promise<void>,
): Promise<Visit> {
  const page = await context.newPage()
  const seen = decoded(context)
  wire.down = 0
  wire.up = 0
  const ms = await firstList(page, origin + path)
  await settle(page)
  await page.waitForTimeout(500)
  await Promise.all(seen.pending)
  const result = {
    ms,
    wire: wire.down + wire.up,
    decoded: seen.bytes,
    requests: seen.requests,
    fromWorker: seen.fromWorker,
  }
  context.removeAllListeners('response')
  await page.close()
  return result
}

/** A context holding the 10,000 tasks and nothing else: no worker, no caches, no HTTP cache. */
async function seeded(browser: Awaited<ReturnType<typeof launchChromium>>, origin: string) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 860 },
    serviceWorkers: 'allow',
  })
  await context.addInitScript(markFirstRow)
  const page = await context.newPage()
  await page.goto(origin)
  await page.getByPlaceholder('添加一件小事…').waitFor()
  await seed(page)
  await page.evaluate(async () => {
    await navigator.serviceWorker.ready
    for (const r of await navigator.serviceWorker.getRegistrations()) await r.unregister()
    for (const name of await caches.keys()) await caches.delete(name)
  })
  const cdp = await context.newCDPSession(page)
  await cdp.send('Network.clearBrowserCache')
  await page.close()
  return context
}

const workerReady = (page: Page) =>
  page.evaluate(async () => {
    await navigator.serviceWorker.ready
  })

async function main() {
  const origin = `http://127.0.0.1:${await relay()}`
  const browser = await launchChromium()
  const rows: Record<string, Visit[]> = {
    'Tavo, first visit': [],
    'Tavo, repeat (service worker)': [],
    'floor page, first visit': [],
    'floor page, repeat (HTTP cache)': [],
  }
  const loadAtStart = loadavg()[0]!
  try {
    for (let round = 0; round < ROUNDS; round++) {
      const app = await seeded(browser, origin)
      // The first visit lasts until the worker has installed, its precache included.
      rows['Tavo, first visit']!.push(await visit(app, origin, '/', workerReady))
      rows['Tavo, repeat (service worker)']!.push(await visit(app, origin, '/', async () => {}))
      await app.close()
      const floor = await seeded(browser, origin)
      rows['floor page, first visit']!.push(
        await visit(floor, origin, '/floor.html', async () => {}),
      )
      rows['floor page, repeat (HTTP cache)']!.push(
        await visit(floor, origin, '/floor.html', async () => {}),
      )
      await floor.close()
    }
  } finally {
    await browser.close()
  }
  const median = (xs: number[]) =>
    xs.slice().sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)]!
  const kib = (n: number) => (n / 1024).toFixed(1).padStart(9)
  console.log(
    `the served page over loopback, ${TASKS.toLocaleString('en')} tasks, medians of ${ROUNDS} rounds ` +
      `(load average ${loadAtStart.toFixed(1)} at the start, ${loadavg()[0]!.toFixed(1)} now):`,
  )
  console.log(
    `  ${''.padEnd(32)} ${'first list ms'.padStart(13)} ${'wire KiB'.padStart(9)} ${'decoded KiB'.padStart(11)} ${'requests'.padStart(9)} ${'from worker'.padStart(11)}`,
  )
  for (const [label, visits] of Object.entries(rows)) {
    const m = (f: (v: Visit) => number) => median(visits.map(f))
    console.log(
      `  ${label.padEnd(32)} ${m((v) => v.ms)
        .toFixed(1)
        .padStart(
          13,
        )} ${kib(m((v) => v.wire))} ${kib(m((v) => v.decoded)).padStart(11)} ${String(m((v) => v.requests)).padStart(9)} ${String(m((v) => v.fromWorker)).padStart(11)}`,
    )
  }
  const ratio = (a: string, b: string) =>
    (median(rows[a]!.map((v) => v.ms)) / median(rows[b]!.map((v) => v.ms))).toFixed(2)
  console.log(
    `  Tavo / floor, first visit ${ratio('Tavo, first visit', 'floor page, first visit')}x, repeat ${ratio('Tavo, repeat (service worker)', 'floor page, repeat (HTTP cache)')}x (goal 1.20x)`,
  )
}

await main()
