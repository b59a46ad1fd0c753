// What the served-page tests share: the page's own service worker, the requests it must leave
// alone, and tavo-sync processes of a test's own (the update test restarts one with a new build).
import { spawn, type ChildProcess } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { expect, type BrowserContext, type Page } from '@playwright/test'
import { freePort as sharedFreePort } from '../shared/ports.mjs'

/** Waits until the page's service worker is active, then reloads so that it controls the page. */
export async function controlledBy(page: Page): Promise<string> {
  await page.evaluate(async () => {
    await navigator.serviceWorker.ready
  })
  await page.reload()
  await expect(page.getByPlaceholder('添加一件小事…')).toBeVisible()
  const script = await page.evaluate(() => navigator.serviceWorker.controller?.scriptURL ?? '')
  expect(script, 'the service worker controls the page').toMatch(/\/sw\.js$/)
  return script
}

/**
 * Records every response the context gets from the API or from another origin; `check` fails when
 * one came from the service worker, or when the worker's caches hold one.
 */
export function watchApi(context: BrowserContext, origin: string) {
  const seen: { url: string; fromWorker: boolean }[] = []
  context.on('response', (response) => {
    const url = new URL(response.url())
    if (url.origin === origin && !url.pathname.startsWith('/api')) return
    seen.push({ url: response.url(), fromWorker: response.fromServiceWorker() })
  })
  return {
    seen,
    async check(page: Page) {
      expect(seen.filter((r) => r.fromWorker)).toEqual([])
      const cached = await page.evaluate(async () => {
        const urls: string[] = []
        for (const name of await caches.keys())
          for (const request of await (await caches.open(name)).keys()) urls.push(request.url)
        return urls
      })
      expect(cached.length, 'the worker keeps the build').toBeGreaterThan(0)
      expect(
        cached.filter((u) => new URL(u).pathname.startsWith('/api') || !u.startsWith(origin)),
      ).toEqual([])
    },
  }
}

/** The module script of the build the page runs. */
export function buildScript(page: Page): Promise<string> {
  return page.evaluate(
    () => new URL(document.querySelector<HTMLScriptElement>('script[type="module"]')!.src).pathname,
  )
}

/** A free loopback port, within TAVO_TEST_PORTS when that is set. */
export function freePort(): Promise<number> {
  return sharedFreePort()
}

/** tavo-sync on a loopback port with a database of its own; `start` may run another binary. */
export class Service {
  readonly dir = mkdtempSync(join(tmpdir(), 'tavo-served-'))
  private process: ChildProcess | undefined
  log = ''

  constructor(readonly port: number) {}

  get origin(): string {
    return `http://127.0.0.1:${this.port}`
  }

  async start(binary: string): Promise<void> {
    const child = spawn(
      binary,
      [
        '--listen',
        `127.0.0.1:${this.port}`,
        '--db',
        `sqlite:${join(this.dir, 'sync.db')}`,
        '--dev-codes',
      ],
      { stdio: ['ignore', 'ignore', 'pipe'] },
    )
    child.stderr?.on('data', (chunk: Buffer) => (this.log += chunk.toString()))
    this.process = child
    for (let i = 0; i < 100; i++) {
      if (child.exitCode !== null) throw new Error(`${binary} ended: ${this.log}`)
      try {
        if ((await fetch(`${this.origin}/api/health`)).ok) return
      } catch {
        // Not listening yet.
      }
      await new Promise((r) => setTimeout(r, 100))
    }
    throw new Error(`${binary} did not answer: ${this.log}`)
  }

  async stop(): Promise<void> {
    const child = this.process
    this.process = undefined
    if (!child || child.exitCode !== null) return
    const ended = new Promise((r) => child.once('exit', r))
    child.kill('SIGTERM')
    await ended
  }

  async close(): Promise<void> {
    await this.stop()
    rmSync(this.dir, { recursive: true, force: true })
  }
}

/** The binaries the tier built: the service, and the same service embedding a newer page build. */
export function binaries() {
  const current = process.env.TAVO_SYNC_BIN
  const next = process.env.TAVO_SYNC_NEXT_BIN
  if (!current || !next) throw new Error('TAVO_SYNC_BIN and TAVO_SYNC_NEXT_BIN are set by the tier')
  return { current, next }
}
