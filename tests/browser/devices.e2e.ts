// One account on several devices and tabs, against the real sync service the tier started: a
// sign-in that outlives a start without its service, a backup imported while signed in, and two
// tabs of one browser following each other.
import { expect, test, type BrowserContext, type Page } from '@playwright/test'
import {
  addTask,
  backupFile,
  openApp,
  openSettings,
  row,
  signIn,
  task,
  uniqueEmail,
} from './helpers'

const panel = (page: Page) => page.getByRole('dialog', { name: '设置与数据' })
const API = '**/api/**'

async function closeSettings(page: Page): Promise<void> {
  await panel(page).getByRole('button', { name: '关闭' }).click()
  await expect(panel(page)).toHaveCount(0)
}

async function syncNow(page: Page): Promise<void> {
  await openSettings(page)
  await panel(page).getByRole('button', { name: '立即同步' }).click()
  await expect(panel(page).getByRole('status')).toHaveText(/^同步完成/)
  await closeSettings(page)
}

/** The token the page keeps in its storage, read from the page. */
function heldToken(page: Page): Promise<string | null> {
  return page.evaluate(() => {
    const text = localStorage.getItem('tavo-sign-in')
    return text ? ((JSON.parse(text) as { token: string | null }).token ?? null) : null
  })
}

/** Titles of the tasks the page's database holds (long lists are drawn a slice at a time). */
function storedTitles(page: Page): Promise<string[]> {
  return page.evaluate(
    () =>
      new Promise<string[]>((done) => {
        const open = indexedDB.open('tavo')
        open.onsuccess = () => {
          const all = open.result.transaction('todos').objectStore('todos').getAll()
          all.onsuccess = () => {
            open.result.close()
            done((all.result as { title: string }[]).map((t) => t.title))
          }
        }
      }),
  )
}

const imported = (titles: string[]) => titles.filter((t) => /^导入的任务 \d+$/.test(t))

/** Makes the page's network go away and come back, so that it hears "online". */
async function networkBack(context: BrowserContext): Promise<void> {
  await context.setOffline(true)
  await context.setOffline(false)
}

test.describe('one account, several devices and tabs', () => {
  test.describe.configure({ timeout: 180_000 })

  test('a sign-in its service cannot be reached with at start stays, syncs once back, and a refused token signs out', async ({
    browser,
  }) => {
    const email = uniqueEmail('away')
    const a = await browser.newContext()
    const pageA = await a.newPage()
    await openApp(pageA)
    await signIn(pageA, email)

    // Started while the service is out of reach.
    await pageA.route(API, (route) => route.abort('internetdisconnected'))
    await pageA.reload()
    await expect(pageA.locator('.animate-pulse')).toHaveCount(0)
    await openSettings(pageA)
    await expect(panel(pageA).getByText('云端同步已开启')).toBeVisible()
    await expect(panel(pageA).getByText(email.toLowerCase())).toBeVisible()
    await expect(panel(pageA).getByText(/暂时连不上同步服务/)).toBeVisible()
    await expect(panel(pageA).getByText('游客模式')).toHaveCount(0)
    await closeSettings(pageA)
    await addTask(pageA, '离线时记下的事')

    // Back: the "online" event checks the sign-in and syncs, without a reload.
    const pushed = pageA.waitForResponse((r) => r.url().includes('/api/sync/push') && r.ok())
    await pageA.unroute(API)
    await networkBack(a)
    await pushed
    await openSettings(pageA)
    await expect(panel(pageA).getByText(/暂时连不上同步服务/)).toHaveCount(0)
    await expect(panel(pageA).getByText(/^上次同步 /)).toBeVisible()
    await closeSettings(pageA)

    const b = await browser.newContext()
    const pageB = await b.newPage()
    await openApp(pageB)
    await signIn(pageB, email)
    await expect(row(pageB, '离线时记下的事')).toBeVisible()

    // The session ends elsewhere: the service refuses the token, and that alone signs out.
    const token = await heldToken(pageA)
    expect(token).toBeTruthy()
    const ended = await fetch(`${process.env.TAVO_SYNC_URL}/auth/logout`, {
      method: 'POST',
      headers: { authorization: `Bearer ${token}` },
    })
    expect(ended.ok).toBe(true)
    await pageA.reload()
    await expect(pageA.locator('.animate-pulse')).toHaveCount(0)
    await expect(pageA.getByText('登录已失效，已退出登录，本地数据仍保留在此设备')).toBeVisible()
    await openSettings(pageA)
    await expect(panel(pageA).getByText('游客模式')).toBeVisible()
    expect(await heldToken(pageA)).toBeNull()
    await expect(row(pageA, '离线时记下的事')).toBeVisible()
    await a.close()
    await b.close()
  })

  test('a signed-out start asks the service nothing about a sign-in', async ({ page }) => {
    const asked: string[] = []
    page.on('request', (request) => {
      if (request.url().includes('/api/auth/')) asked.push(request.url())
    })
    await openApp(page)
    await page.reload()
    await expect(page.locator('.animate-pulse')).toHaveCount(0)
    await openSettings(page)
    await expect(panel(page).getByText('游客模式')).toBeVisible()
    expect(asked).toEqual([])
  })

  test('a backup imported while signed in reaches the other device, the newer copy winning', async ({
    browser,
  }) => {
    const email = uniqueEmail('import')
    const [a, b] = await Promise.all([browser.newContext(), browser.newContext()])
    const [pageA, pageB] = await Promise.all([a.newPage(), b.newPage()])
    await openApp(pageA)
    await signIn(pageA, email)
    await openApp(pageB)
    await signIn(pageB, email)
    await addTask(pageB, '在 B 上改过')
    await syncNow(pageB)
    await syncNow(pageA)
    const shared = await pageA.evaluate(
      () =>
        new Promise<{ id: string }>((done) => {
          const open = indexedDB.open('tavo')
          open.onsuccess = () => {
            const all = open.result.transaction('todos').objectStore('todos').getAll()
            all.onsuccess = () => done((all.result as { id: string }[])[0]!)
          }
        }),
    )

    const todos = [
      ...Array.from({ length: 50 }, (_, i) =>
        task(`import-${String(i).padStart(2, '0')}`, `导入的任务 ${i}`, { order: i }),
      ),
      // An older copy of a task the account holds: the account's stays.
      task(shared.id, '备份里的旧版本', { updatedAt: 2 }),
    ]
    const categories = Array.from({ length: 5 }, (_, i) => ({
      id: `import-cat-${i}`,
      name: `分类${i}`,
      color: 'sky',
      order: i,
      createdAt: 1,
      updatedAt: 10,
      deletedAt: null,
      version: 1,
    }))
    await openSettings(pageA)
    await pageA.getByTestId('backup-file').setInputFiles(backupFile(todos, categories))
    await expect(panel(pageA).getByRole('status')).toHaveText(/^已合并导入 51 条任务、5 个分类$/)
    await closeSettings(pageA)

    await expect
      .poll(
        async () => {
          await syncNow(pageB)
          return imported(await storedTitles(pageB)).length
        },
        { timeout: 30_000 },
      )
      .toBe(50)
    expect(await storedTitles(pageB)).toContain('在 B 上改过')
    expect(await storedTitles(pageB)).not.toContain('备份里的旧版本')
    await expect(pageB.getByRole('button', { name: '全部任务 51' })).toBeVisible()

    // A third device signing in gets them too, each once.
    const c = await browser.newContext()
    const pageC = await c.newPage()
    await openApp(pageC)
    await signIn(pageC, email)
    await expect(pageC.getByRole('button', { name: '全部任务 51' })).toBeVisible()
    expect(new Set(imported(await storedTitles(pageC))).size).toBe(50)
    await Promise.all([a.close(), b.close(), c.close()])
  })

  test('two tabs follow each other’s edits, preferences, sign-in and sign-out', async ({
    context,
  }) => {
    const one = await context.newPage()
    await openApp(one)
    const two = await context.newPage()
    await openApp(two)

    await addTask(one, '在第一个标签页添加')
    await expect(row(two, '在第一个标签页添加')).toBeVisible({ timeout: 1000 })
    await row(two, '在第一个标签页添加').getByRole('button', { name: '标记为完成' }).click()
    await expect(row(one, '在第一个标签页添加')).toContainText('在第一个标签页添加')
    await expect(
      row(one, '在第一个标签页添加').getByRole('button', { name: '标记为未完成' }),
    ).toBeVisible({ timeout: 1000 })

    // The completed tasks hidden in one tab are hidden in the other.
    await openSettings(one)
    await panel(one).getByRole('switch', { name: '显示已完成任务' }).click()
    await closeSettings(one)
    await expect(row(two, '在第一个标签页添加')).toHaveCount(0, { timeout: 1000 })

    const email = uniqueEmail('tabs')
    await signIn(one, email)
    await openSettings(two)
    await expect(panel(two).getByText(email.toLowerCase())).toBeVisible({ timeout: 2000 })
    await panel(two).getByRole('button', { name: '退出登录' }).click()
    await expect(panel(two).getByText('游客模式')).toBeVisible()
    await openSettings(one)
    await expect(panel(one).getByText('游客模式')).toBeVisible({ timeout: 1000 })
  })
})
