import { expect, test, type Page } from '@playwright/test'
import { spawn, type ChildProcess } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import {
  addTask,
  openApp,
  openSettings,
  row,
  serverAddressField,
  signIn,
  uniqueEmail,
} from './helpers'
import { listenAddress } from '../shared/ports.mjs'

// These tests run sync services of their own (the tier's stays untouched), so they can restart
// one and sign in against a second; the page reaches them through its server address setting.
const binary = join(process.env.TAVO_BIN_DIR ?? 'build/bin', 'tavo-sync')
const pageOrigin = `http://127.0.0.1:${process.env.TAVO_PAGE_PORT}`

class SyncService {
  private process: ChildProcess | undefined
  port = 0

  constructor(private readonly dbFile: string) {}

  get url(): string {
    return `http://127.0.0.1:${this.port}/api`
  }

  async start(): Promise<void> {
    const child = spawn(
      binary,
      [
        '--listen',
        // The first start lets the service pick (within TAVO_TEST_PORTS when set); a restart
        // keeps the address the page knows.
        this.port ? `127.0.0.1:${this.port}` : await listenAddress(),
        '--db',
        `sqlite:${this.dbFile}`,
        '--dev-codes',
        '--allow-origin',
        pageOrigin,
      ],
      { stdio: ['ignore', 'ignore', 'pipe'] },
    )
    this.process = child
    this.port = await new Promise<number>((resolve, reject) => {
      let seen = ''
      child.stderr!.on('data', (chunk: Buffer) => {
        seen += chunk.toString()
        const found = /listening on 127\.0\.0\.1:(\d+)/.exec(seen)
        if (found) resolve(Number(found[1]))
      })
      child.on('exit', () => reject(new Error(`tavo-sync ended: ${seen}`)))
    })
  }

  async stop(): Promise<void> {
    const child = this.process
    if (!child || child.exitCode !== null) return
    const ended = new Promise((resolve) => child.once('exit', resolve))
    child.kill('SIGTERM')
    await ended
  }

  /** A token of the test's own for the account (codes are limited per address: sign in once). */
  async signIn(email: string): Promise<string> {
    const post = async (path: string, body: unknown) =>
      (await (
        await fetch(this.url + path, {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify(body),
        })
      ).json()) as Record<string, unknown>
    const { devCode } = await post('/auth/send-code', { email })
    const { token } = await post('/auth/verify', { email, code: devCode })
    return String(token)
  }

  /** The titles of the account's tasks as the service holds them. */
  async titles(token: string): Promise<string[]> {
    const reply = await fetch(`${this.url}/todos`, {
      headers: { authorization: `Bearer ${token}` },
    })
    const snapshot = (await reply.json()) as { todos?: { title: string }[] }
    return (snapshot.todos ?? []).map((t) => t.title)
  }
}

const panel = (page: Page) => page.getByRole('dialog', { name: '设置与数据' })
const addressField = (page: Page) => panel(page).getByLabel('同步服务器地址')

async function useServer(page: Page, url: string): Promise<void> {
  await openSettings(page)
  await (await serverAddressField(page)).fill(url)
  await panel(page).getByRole('button', { name: '保存', exact: true }).click()
  await expect(panel(page).getByText('已保存，之后的登录和同步都使用此服务器')).toBeVisible()
  await panel(page).getByRole('button', { name: '关闭' }).click()
}

// Counts the window events that would make the scheduler sync anyway.
const countTriggers = () => {
  const w = window as unknown as { __triggers: number }
  w.__triggers = 0
  for (const kind of ['focus', 'online']) window.addEventListener(kind, () => w.__triggers++)
  document.addEventListener('visibilitychange', () => w.__triggers++)
}
const triggers = (page: Page) =>
  page.evaluate(() => (window as unknown as { __triggers: number }).__triggers)
const resetTriggers = (page: Page) =>
  page.evaluate(() => void ((window as unknown as { __triggers: number }).__triggers = 0))

test.describe('live sync', () => {
  test.describe.configure({ timeout: 240_000 })
  let folder = ''
  const services: SyncService[] = []

  test.beforeEach(() => {
    folder = mkdtempSync(join(tmpdir(), 'tavo-live-'))
  })
  test.afterEach(async () => {
    for (const service of services.splice(0)) await service.stop()
    rmSync(folder, { recursive: true, force: true })
  })

  test('an add on one device shows on the other without any focus, also across a service restart', async ({
    browser,
  }) => {
    const service = new SyncService(join(folder, 'sync.db'))
    services.push(service)
    await service.start()
    const email = uniqueEmail('live')
    const contexts = [await browser.newContext(), await browser.newContext()]
    await contexts[1]!.addInitScript(countTriggers)
    const [a, b] = [await contexts[0]!.newPage(), await contexts[1]!.newPage()]
    for (const page of [a, b]) {
      await openApp(page)
      await useServer(page, service.url)
      await signIn(page, email)
    }

    await resetTriggers(b)
    await addTask(a, '另一台设备上添加')
    await expect(row(b, '另一台设备上添加')).toBeVisible({ timeout: 15_000 })
    expect(await triggers(b)).toBe(0)

    await service.stop()
    await service.start()
    await addTask(a, '服务重启之后添加')
    await expect(row(b, '服务重启之后添加')).toBeVisible({ timeout: 30_000 })
    await addTask(a, '再添加一条')
    await expect(row(b, '再添加一条')).toBeVisible({ timeout: 15_000 })
    expect(await triggers(b)).toBe(0)
    for (const context of contexts) await context.close()
  })

  test('the server address is checked before it is kept and signs in against that service', async ({
    page,
  }) => {
    await openApp(page)
    await openSettings(page)
    const field = await serverAddressField(page)
    const save = panel(page).getByRole('button', { name: '保存', exact: true })
    const note = panel(page).locator('#server-address-note')
    await expect(field).toHaveValue(/^http:\/\/127\.0\.0\.1:\d+\/api$/)
    await expect(note).toContainText('https://')

    await field.fill('http://tavo.example.org')
    await save.click()
    await expect(note).toHaveText(
      '请使用 https:// 地址；http:// 仅可用于本机地址（127.0.0.1、localhost、[::1]）',
    )
    await expect(note).toHaveAttribute('role', 'alert')

    const gone = new SyncService(join(folder, 'gone.db'))
    await gone.start()
    await gone.stop()
    await field.fill(gone.url)
    await save.click()
    await expect(note).toHaveText('无法连接该服务器，请检查地址和网络后重试')

    const second = new SyncService(join(folder, 'second.db'))
    services.push(second)
    await second.start()
    await field.fill(`http://127.0.0.1:${second.port}`)
    await save.click()
    await expect(field).toHaveValue(second.url)
    await panel(page).getByRole('button', { name: '关闭' }).click()

    const email = uniqueEmail('own-server')
    await signIn(page, email)
    await openSettings(page)
    await expect(panel(page).getByText(`同步服务器：${second.url}`)).toBeVisible()
    await expect(addressField(page)).toHaveCount(0)
    await panel(page).getByRole('button', { name: '关闭' }).click()
    await addTask(page, '存到第二个服务')
    const token = await second.signIn(email)
    await expect.poll(() => second.titles(token), { timeout: 15_000 }).toContain('存到第二个服务')

    // The address outlives the page, and so does the sign-in; signed out, the field of an address
    // other than the default is open at once.
    await page.reload()
    await openSettings(page)
    await expect(panel(page).getByText(`同步服务器：${second.url}`)).toBeVisible()
    await panel(page).getByRole('button', { name: '退出登录' }).click()
    await expect(addressField(page)).toHaveValue(second.url)
  })
})
