import { expect, test, type BrowserContext, type Page } from '@playwright/test'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { backupText, type BackupDocument } from '../../core/backup'
import { DATABASE_NAME } from '../../core/db'
import { STORAGE_REFUSED_MESSAGE } from '../../core/stores'
import { SIGN_IN_STORAGE_KEY } from '../../sync/token'
import {
  addCategory,
  addTask,
  dateIn,
  openApp,
  openSettings,
  serverAddressField,
  signIn,
  titles,
  uniqueEmail,
} from './helpers'

// Tavo in a browser, outside the desktop app: the sign-in kept by the page itself, backups as
// downloads, the request to keep the data, a window that may keep nothing, the address field
// one step away.
const service = process.env.TAVO_SYNC_URL ?? ''
const panel = (page: Page) => page.getByRole('dialog', { name: '设置与数据' })

interface Slot {
  token: string | null
  issuer: string | null
  revoke: { token: string; issuer: string }[]
}

async function heldSlot(page: Page): Promise<Slot | null> {
  const text = await page.evaluate((key) => localStorage.getItem(key), SIGN_IN_STORAGE_KEY)
  return text === null ? null : (JSON.parse(text) as Slot)
}

/** The status of `token` at the tier's service: 200 while its session lives, 401 once ended. */
async function sessionStatus(token: string): Promise<number> {
  const reply = await fetch(`${service}/auth/me`, { headers: { authorization: `Bearer ${token}` } })
  return reply.status
}

/** Every record of the page's database, by table, in key order. */
async function databaseRecords(page: Page): Promise<Record<string, unknown[]>> {
  return page.evaluate(async (name) => {
    const db = await new Promise<IDBDatabase>((resolve, reject) => {
      const open = indexedDB.open(name)
      open.onsuccess = () => resolve(open.result)
      open.onerror = () => reject(open.error)
    })
    const tables = [...db.objectStoreNames]
    const tx = db.transaction(tables, 'readonly')
    const rows = await Promise.all(
      tables.map(
        (table) =>
          new Promise<unknown[]>((resolve, reject) => {
            const all = tx.objectStore(table).getAll()
            all.onsuccess = () => resolve(all.result)
            all.onerror = () => reject(all.error)
          }),
      ),
    )
    db.close()
    return Object.fromEntries(tables.map((table, at) => [table, rows[at]!]))
  }, DATABASE_NAME)
}

async function expectSignedIn(page: Page, email: string): Promise<void> {
  await openSettings(page)
  await expect(panel(page).getByText('云端同步已开启')).toBeVisible()
  await expect(panel(page).getByText(email)).toBeVisible()
  await panel(page).getByRole('button', { name: '关闭' }).click()
}

test.describe('the sign-in in a browser', () => {
  test.describe.configure({ timeout: 180_000 })

  test('survives a reload and a restart of the browser with the same profile, and stays out of the database', async ({
    playwright,
    launchOptions,
    baseURL,
  }) => {
    const profile = mkdtempSync(join(tmpdir(), 'tavo-profile-'))
    const launch = () =>
      playwright.chromium.launchPersistentContext(profile, { ...launchOptions, baseURL })
    let context: BrowserContext | undefined
    try {
      context = await launch()
      let page = context.pages()[0] ?? (await context.newPage())
      await openApp(page)
      const email = uniqueEmail('kept')
      await signIn(page, email)
      const slot = await heldSlot(page)
      // The user the service named is kept with the token, for a start out of its reach.
      expect(slot).toEqual({
        token: expect.any(String),
        issuer: service,
        revoke: [],
        user: { id: expect.any(String), email },
      })
      const token = slot!.token!
      expect(JSON.stringify(await databaseRecords(page))).not.toContain(token)

      await page.reload()
      await expectSignedIn(page, email)

      await context.close()
      context = await launch()
      page = context.pages()[0] ?? (await context.newPage())
      await openApp(page)
      await expectSignedIn(page, email)
      expect(await heldSlot(page)).toEqual(slot)
      expect(await sessionStatus(token)).toBe(200)
    } finally {
      await context?.close()
      rmSync(profile, { recursive: true, force: true })
    }
  })

  test('a sign-out while offline forgets the token at once; the session ends at the next contact', async ({
    page,
    context,
  }) => {
    await openApp(page)
    await signIn(page, uniqueEmail('offline-out'))
    const token = (await heldSlot(page))!.token!

    await context.setOffline(true)
    await openSettings(page)
    await panel(page).getByRole('button', { name: '退出登录' }).click()
    await expect(panel(page).getByRole('status')).toHaveText(
      '已退出登录，本地数据仍保留在此设备；联网后会通知云端结束这次登录',
    )
    await expect(panel(page).getByText('游客模式')).toBeVisible()
    expect(await heldSlot(page)).toEqual({
      token: null,
      issuer: null,
      revoke: [{ token, issuer: service }],
    })
    expect(await sessionStatus(token)).toBe(200)

    await context.setOffline(false)
    await page.reload()
    await expect.poll(() => sessionStatus(token)).toBe(401)
    await expect.poll(() => heldSlot(page)).toBeNull()
    await openSettings(page)
    await expect(panel(page).getByText('游客模式')).toBeVisible()
  })
})

test('export downloads the backup file, byte for byte the desktop app’s, and it imports into a fresh browser', async ({
  page,
  browser,
}) => {
  await openApp(page)
  await addCategory(page, '家务')
  await addTask(page, '买 "好" 咖啡', { notes: '周五前\n发给组长', category: '家务' })
  await addTask(page, 'Ünïcödé ✓ 😀 \\ 反斜杠')
  await openSettings(page)
  const download = page.waitForEvent('download')
  await panel(page).getByRole('button', { name: '导出备份' }).click()
  const file = await download
  const name = `tavo-backup-${dateIn(0)}.json`
  expect(file.suggestedFilename()).toBe(name)
  await expect(panel(page).getByRole('status')).toHaveText(`备份已下载：${name}`)

  const bytes = readFileSync((await file.path())!)
  const { exportedAt } = JSON.parse(bytes.toString('utf8')) as BackupDocument
  const held = await databaseRecords(page)
  const expected: BackupDocument = {
    app: 'tavo',
    version: 1,
    exportedAt,
    todos: held.todos as BackupDocument['todos'],
    categories: held.categories as BackupDocument['categories'],
    settings: held.settings as BackupDocument['settings'],
    metadata: held.metadata as BackupDocument['metadata'],
  }
  expect(expected.todos).toHaveLength(2)
  // The text the desktop app writes for these records, as UTF-8 without a byte-order mark.
  expect(bytes.toString('utf8')).toBe(backupText(expected))
  expect(bytes.equals(Buffer.from(backupText(expected), 'utf8'))).toBe(true)

  const fresh = await browser.newContext()
  const other = await fresh.newPage()
  await openApp(other)
  await openSettings(other)
  await other.getByTestId('backup-file').setInputFiles((await file.path())!)
  await expect(panel(other).getByRole('status')).toHaveText('已合并导入 2 条任务、1 个分类')
  await panel(other).getByRole('button', { name: '关闭' }).click()
  await expect
    .poll(async () => (await titles(other, '待办')).sort())
    .toEqual(['Ünïcödé ✓ 😀 \\ 反斜杠', '买 "好" 咖啡'].sort())
  expect((await databaseRecords(other)).todos).toEqual(expected.todos)
  await fresh.close()
})

// Stands in for the browser's answers about keeping the data, counting the requests.
const keepingAnswers = ({ keptAtStart, grants }: { keptAtStart: boolean; grants: boolean }) => {
  const w = window as unknown as { __persistCalls: number }
  w.__persistCalls = 0
  let kept = keptAtStart
  StorageManager.prototype.persisted = () => Promise.resolve(kept)
  StorageManager.prototype.persist = () => {
    w.__persistCalls++
    kept = kept || grants
    return Promise.resolve(kept)
  }
}
const persistCalls = (page: Page) =>
  page.evaluate(() => (window as unknown as { __persistCalls: number }).__persistCalls)

test.describe('asking the browser to keep the data', () => {
  const cases = [
    { name: 'the browser does not promise to keep it', keptAtStart: false, grants: false },
    { name: 'the browser grants it when asked', keptAtStart: false, grants: true },
    { name: 'the browser already keeps it', keptAtStart: true, grants: false },
  ]
  for (const c of cases) {
    test(`once there are tasks, once per page: ${c.name}`, async ({ page }) => {
      await page.addInitScript(keepingAnswers, c)
      const asks = c.keptAtStart ? 0 : 1
      await openApp(page)
      expect(await persistCalls(page)).toBe(0)
      await addTask(page, '第一件')
      await expect.poll(() => persistCalls(page)).toBe(asks)
      await addTask(page, '第二件')
      await openSettings(page)
      const notice = panel(page).getByTestId('may-be-evicted')
      if (c.keptAtStart || c.grants) await expect(notice).toHaveCount(0)
      else await expect(notice).toHaveText('浏览器空间紧张时可能清除这里的任务，记得定期导出备份。')
      expect(await persistCalls(page)).toBe(asks)

      // A page opened with tasks asks at once, again only once.
      await page.reload()
      await expect(page.getByRole('list', { name: '待办' })).toBeVisible()
      await expect.poll(() => persistCalls(page)).toBe(asks)
    })
  }
})

test.describe('a window that lets the page keep nothing', () => {
  const refusals = [
    {
      name: 'no IndexedDB at all',
      script: () => Object.defineProperty(window, 'indexedDB', { value: undefined }),
    },
    {
      name: 'opening refused at once (SecurityError)',
      script: () => {
        IDBFactory.prototype.open = () => {
          throw new DOMException(
            'The user denied permission to access the database.',
            'SecurityError',
          )
        }
      },
    },
    {
      name: 'opening failing later (InvalidStateError)',
      script: () => {
        IDBFactory.prototype.open = () => {
          const request = {
            error: new DOMException('A mutation operation was attempted', 'InvalidStateError'),
            result: undefined,
            readyState: 'done',
            onerror: null as ((event: unknown) => void) | null,
            onsuccess: null,
            onupgradeneeded: null,
            onblocked: null,
            addEventListener() {},
            removeEventListener() {},
          }
          setTimeout(() =>
            request.onerror?.({
              target: request,
              type: 'error',
              preventDefault() {},
              stopPropagation() {},
            }),
          )
          return request as unknown as IDBOpenDBRequest
        }
      },
    },
  ]
  for (const r of refusals) {
    test(`says why it cannot keep tasks: ${r.name}`, async ({ page }) => {
      await page.addInitScript(r.script)
      await page.goto('/')
      await expect(
        page.getByRole('alert').filter({ hasText: STORAGE_REFUSED_MESSAGE }),
      ).toBeVisible()
      await expect(page.locator('.animate-pulse')).toHaveCount(0)
      // Said once, in words: the start-up loads that failed with it add nothing, and a task
      // that cannot be kept says the same.
      const input = page.getByPlaceholder('添加一件小事…')
      await input.fill('存不下的任务')
      await input.press('Enter')
      await expect(page.locator('[data-notice] span')).toHaveText([STORAGE_REFUSED_MESSAGE])
    })
  }
})

test.describe('the server address, one step away', () => {
  test('is folded behind "使用自己的服务器" until asked for, and open at once for another address', async ({
    page,
  }) => {
    await openApp(page)
    await openSettings(page)
    await expect(panel(page).getByLabel('同步服务器地址')).toHaveCount(0)
    const field = await serverAddressField(page)
    await expect(field).toHaveValue(service)
    await expect(panel(page).getByRole('button', { name: '使用自己的服务器' })).toHaveCount(0)

    // Closed and opened again with the default address, it is folded again.
    await panel(page).getByRole('button', { name: '关闭' }).click()
    await openSettings(page)
    await expect(panel(page).getByRole('button', { name: '使用自己的服务器' })).toBeVisible()

    // Another address (here the same service under another name) opens it at once.
    const other = service.replace('127.0.0.1', 'localhost')
    await (await serverAddressField(page)).fill(other)
    await panel(page).getByRole('button', { name: '保存', exact: true }).click()
    await expect(panel(page).getByText('已保存，之后的登录和同步都使用此服务器')).toBeVisible()
    await page.reload()
    await openSettings(page)
    await expect(panel(page).getByLabel('同步服务器地址')).toHaveValue(other)
    await expect(panel(page).getByRole('button', { name: '使用自己的服务器' })).toHaveCount(0)
  })

  test('served by the sync service itself, there is no address to choose', async ({ page }) => {
    await page.goto(new URL(service).origin + '/')
    await expect(page.getByPlaceholder('添加一件小事…')).toBeVisible()
    await openSettings(page)
    await expect(panel(page).getByRole('button', { name: '开启云端同步' })).toBeVisible()
    await expect(panel(page).getByRole('button', { name: '使用自己的服务器' })).toHaveCount(0)
    await expect(panel(page).getByLabel('同步服务器地址')).toHaveCount(0)
  })
})
