import { expect, type Page } from '@playwright/test'

/** A local calendar date `days` from today, as the page writes dates. */
export function dateIn(days: number): string {
  const d = new Date()
  d.setDate(d.getDate() + days)
  const two = (n: number) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`
}

const guarded = new WeakSet<Page>()

/** Fails the running test, at its end, when the page reports a breach of its policy. */
function guardPolicy(page: Page): void {
  if (guarded.has(page)) return
  guarded.add(page)
  page.on('console', (message) => {
    const text = message.text()
    if (/Content Security Policy/i.test(text)) expect.soft(text, 'a policy violation').toBe('')
  })
}

/** Opens the page; unless `expectViolations`, any breach of its policy fails the test. */
export async function openApp(
  page: Page,
  width = 1280,
  { expectViolations = false } = {},
): Promise<void> {
  if (!expectViolations) guardPolicy(page)
  await page.setViewportSize({ width, height: 860 })
  await page.goto('/')
  await expect(page.getByPlaceholder('添加一件小事…')).toBeVisible()
  // The lists replace the skeleton once the first load has finished.
  await expect(page.locator('.animate-pulse')).toHaveCount(0)
}

export interface TaskFields {
  notes?: string
  category?: string
  priority?: '普通' | '低优先' | '中优先' | '高优先'
  due?: string
}

export function composer(page: Page) {
  return page.locator('.panel').filter({ has: page.getByPlaceholder('添加一件小事…') })
}

export async function addTask(page: Page, title: string, fields: TaskFields = {}): Promise<void> {
  const box = composer(page)
  const input = page.getByPlaceholder('添加一件小事…')
  await input.click()
  if (fields.notes !== undefined) await box.getByPlaceholder('备注（可选）').fill(fields.notes)
  if (fields.category) await box.getByLabel('分类').selectOption({ label: fields.category })
  if (fields.priority) await box.getByLabel('优先级').selectOption({ label: fields.priority })
  if (fields.due) await box.getByLabel('截止日期').fill(fields.due)
  await input.fill(title)
  await input.press('Enter')
  await expect(input).toHaveValue('')
}

/** The row of a task, found by its title. */
export function row(page: Page, title: string) {
  return page.getByRole('listitem').filter({ has: page.getByText(title, { exact: true }) })
}

/** Titles of the rows of one list ("待办" or "已完成"), top to bottom; leaving rows left out. */
export async function titles(page: Page, list: '待办' | '已完成'): Promise<string[]> {
  return page
    .getByRole('list', { name: list })
    .getByRole('listitem')
    .evaluateAll((items) =>
      items
        .filter((item) => !item.classList.contains('list-leave-active'))
        .map((item) => item.querySelector('p')?.textContent?.trim() ?? ''),
    )
}

export async function addCategory(page: Page, name: string): Promise<void> {
  await page.getByRole('button', { name: '新增分类' }).click()
  const field = page.getByRole('navigation', { name: '侧栏' }).getByPlaceholder('分类名称')
  await field.fill(name)
  await field.press('Enter')
  await expect(field).toHaveValue('')
  await field.press('Escape')
}

export function sidebar(page: Page) {
  return page.getByRole('navigation', { name: '侧栏' })
}

export async function openSettings(page: Page): Promise<void> {
  const wide = (page.viewportSize()?.width ?? 1280) >= 1024
  if (wide) await page.getByRole('button', { name: '设置与数据' }).click()
  else
    await page
      .getByRole('navigation', { name: '视图' })
      .getByRole('button', { name: '设置' })
      .click()
  await expect(page.getByRole('dialog', { name: '设置与数据' })).toBeVisible()
}

/** The guest's server address field, opened through "使用自己的服务器" when it is folded away. */
export async function serverAddressField(page: Page) {
  const panel = page.getByRole('dialog', { name: '设置与数据' })
  const field = panel.getByLabel('同步服务器地址')
  const link = panel.getByRole('button', { name: '使用自己的服务器' })
  await expect(field.or(link)).toBeVisible()
  if (await link.isVisible()) {
    await link.click()
    await expect(field).toBeFocused()
  }
  return field
}

// Sign-in against the sync service the tier started (development codes on).
export const authDialog = (page: Page) => page.getByRole('dialog', { name: '开启云端同步' })

export function uniqueEmail(tag: string): string {
  return `${tag}-${Date.now()}-${Math.floor(Math.random() * 1e6)}@example.com`
}

export async function requestCode(page: Page, email: string): Promise<string> {
  const dialog = authDialog(page)
  await dialog.getByLabel('邮箱地址').fill(email)
  await dialog.getByRole('button', { name: '发送验证码' }).click()
  const notice = dialog.getByText(/开发模式验证码：/)
  await expect(notice).toBeVisible()
  return ((await notice.textContent()) ?? '').replace('开发模式验证码：', '').trim()
}

export async function signIn(page: Page, email: string): Promise<void> {
  await openSettings(page)
  await page
    .getByRole('dialog', { name: '设置与数据' })
    .getByRole('button', { name: '开启云端同步' })
    .click()
  const code = await requestCode(page, email)
  await authDialog(page).getByLabel('验证码').fill(code)
  await authDialog(page).getByRole('button', { name: '登录并同步' }).click()
  await expect(authDialog(page)).toHaveCount(0)
}

/** A backup file as the settings panel's file chooser takes it. */
export function backupFile(todos: object[], categories: object[], extra: object = {}) {
  const doc = {
    app: 'tavo',
    version: 1,
    exportedAt: '2026-03-05T08:00:00.000Z',
    todos,
    categories,
    settings: [],
    metadata: [],
    ...extra,
  }
  return {
    name: 'tavo-backup-2026-03-05.json',
    mimeType: 'application/json',
    buffer: Buffer.from(JSON.stringify(doc, null, 2)),
  }
}

/** A task record as a backup file or the database holds it. */
export const task = (id: string, title: string, extra: object = {}) => ({
  id,
  title,
  notes: '',
  completed: false,
  categoryId: null,
  priority: 'none',
  dueDate: null,
  createdAt: 1,
  updatedAt: 10,
  completedAt: null,
  order: 1,
  deletedAt: null,
  version: 1,
  ...extra,
})

/**
 * Waits for the "fade" and "list" transitions to end, so nothing is measured half-transparent or
 * on its way: they have begun after `began` ms, and every one still running is waited for (a
 * loaded machine may lag far behind their 180-220 ms). Endless animations are left out.
 */
export async function transitionsEnded(page: Page, began: number): Promise<void> {
  await page.waitForTimeout(began)
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => Number.isFinite(Number(a.effect?.getComputedTiming().endTime)))
        .map((a) => a.finished.catch(() => undefined)),
    ),
  )
}
