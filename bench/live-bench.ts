// Two devices in chromium on one account against a local tavo-sync: the time from the push's reply
// on device A to the row drawn on device B, over 50 edits (B is never focused or clicked meanwhile).
// Run by bench/35-events.sh.
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { launchChromium, servePage } from './browser'

const EDITS = Number(process.env.TAVO_BENCH_EDITS || 50)
const pageDir = process.env.TAVO_PAGE_DIR || 'build/page'
const binary = process.env.TAVO_SYNC_BIN || 'build/bin/tavo-sync'

const quantile = (xs: number[], q: number) => {
  const s = xs.slice().sort((a, b) => a - b)
  return s[Math.min(s.length - 1, Math.floor(q * s.length))] as number
}

async function startService(folder: string, origin: string) {
  const child = spawn(
    binary,
    ['--listen', '127.0.0.1:0', '--db', `sqlite:${join(folder, 'sync.db')}`, '--dev-codes'].concat([
      '--allow-origin',
      origin,
    ]),
    { stdio: ['ignore', 'ignore', 'pipe'] },
  )
  const port = await new Promise<number>((resolve, reject) => {
    let seen = ''
    child.stderr.on('data', (chunk: Buffer) => {
      seen += chunk.toString()
      const found = /listening on 127\.0\.0\.1:(\d+)/.exec(seen)
      if (found) resolve(Number(found[1]))
    })
    child.on('exit', () => reject(new Error(`tavo-sync ended: ${seen}`)))
  })
  return { url: `http://127.0.0.1:${port}/api`, stop: () => child.kill('SIGTERM') }
}

// Device A: the time each pushed title's reply arrived.
function recordPushReplies() {
  const w = window as unknown as { __replies: Record<string, number> }
  w.__replies = {}
  const original = window.fetch.bind(window)
  window.fetch = async (input, init) => {
    const reply = await original(input, init)
    if (String(input).endsWith('/sync/push') && typeof init?.body === 'string') {
      const at = Date.now()
      const body = JSON.parse(init.body) as {
        operations: { payload?: { title?: string } | null }[]
      }
      for (const op of body.operations) {
        if (op.payload?.title) w.__replies[op.payload.title] ??= at
      }
    }
    return reply
  }
}

// Device B: the time each titled row was first drawn (the frame after it entered the page). Rows
// are elements with role "listitem" carrying the task's id, not <li>; the title is their first <p>.
function recordDrawnRows() {
  const w = window as unknown as { __drawn: Record<string, number> }
  w.__drawn = {}
  new MutationObserver(() => {
    for (const p of document.querySelectorAll('[role="list"] [data-task-id] p:first-of-type')) {
      const title = p.textContent?.trim() ?? ''
      if (title.startsWith('实时-') && w.__drawn[title] === undefined) {
        w.__drawn[title] = -1
        requestAnimationFrame(() => (w.__drawn[title] = Date.now()))
      }
    }
  }).observe(document, { childList: true, subtree: true, characterData: true })
}

async function prepare(page: Page, base: string, service: string, email: string) {
  await page.goto(base)
  await page.getByPlaceholder('添加一件小事…').waitFor()
  const open = page.getByRole('button', { name: '设置与数据' })
  const panel = page.getByRole('dialog', { name: '设置与数据' })
  await open.click()
  await panel.getByRole('button', { name: '使用自己的服务器' }).click()
  await panel.getByLabel('同步服务器地址').fill(service)
  await panel.getByRole('button', { name: '保存', exact: true }).click()
  await panel.getByText('已保存').waitFor()
  await panel.getByRole('button', { name: '开启云端同步' }).click()
  const dialog = page.getByRole('dialog', { name: '开启云端同步' })
  await dialog.getByLabel('邮箱地址').fill(email)
  await dialog.getByRole('button', { name: '发送验证码' }).click()
  const notice = dialog.getByText(/开发模式验证码：/)
  await notice.waitFor()
  const code = ((await notice.textContent()) ?? '').replace('开发模式验证码：', '').trim()
  await dialog.getByLabel('验证码').fill(code)
  await dialog.getByRole('button', { name: '登录并同步' }).click()
  await dialog.waitFor({ state: 'detached' })
}

async function main() {
  const folder = mkdtempSync(join(tmpdir(), 'tavo-live-bench-'))
  const server = await servePage(pageDir)
  const base = server.resolvedUrls!.local[0]!
  const service = await startService(folder, new URL(base).origin)
  const browser = await launchChromium()
  try {
    const contexts = [await browser.newContext(), await browser.newContext()]
    await contexts[0]!.addInitScript(recordPushReplies)
    await contexts[1]!.addInitScript(recordDrawnRows)
    const [a, b] = [await contexts[0]!.newPage(), await contexts[1]!.newPage()]
    const email = `live-bench-${Date.now()}@example.com`
    await prepare(a, base, service.url, email)
    await prepare(b, base, service.url, email)

    const input = a.getByPlaceholder('添加一件小事…')
    const latencies: number[] = []
    for (let i = 0; i < EDITS; i++) {
      const title = `实时-${i}`
      await input.fill(title)
      await input.press('Enter')
      await b.waitForFunction(
        (t) => ((window as unknown as { __drawn: Record<string, number> }).__drawn[t] ?? -1) > 0,
        title,
        { timeout: 30_000 },
      )
      const replied = await a.evaluate(
        (t) => (window as unknown as { __replies: Record<string, number> }).__replies[t],
        title,
      )
      const drawn = await b.evaluate(
        (t) => (window as unknown as { __drawn: Record<string, number> }).__drawn[t],
        title,
      )
      if (replied !== undefined && drawn !== undefined) latencies.push(drawn - replied)
      // Long lists are drawn in slices (the first 30 rows), so the list is kept short: a later
      // row must enter the page, not wait below the drawn slice.
      await a
        .getByRole('listitem')
        .filter({ has: a.getByText(title, { exact: true }) })
        .getByRole('button', { name: '删除' })
        .click()
    }
    const line = (name: string, value: string) => console.log(`${name.padEnd(38)} ${value}`)
    line(
      'push reply on A to drawn row on B',
      `p50 ${quantile(latencies, 0.5).toFixed(0)} ms   p90 ${quantile(latencies, 0.9).toFixed(0)} ms   (${latencies.length} edits)`,
    )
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
