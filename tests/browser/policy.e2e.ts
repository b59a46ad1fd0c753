import { expect, test, type Page } from '@playwright/test'
import {
  addTask,
  openApp,
  openSettings,
  row,
  serverAddressField,
  sidebar,
  signIn,
  uniqueEmail,
} from './helpers'

// The page's Content-Security-Policy: only its own scripts run, and once signed in it connects
// only to its service. Violations are recorded from before the page's first script.
const recordViolations = () => {
  const w = window as unknown as { __violations: string[]; __startupRan?: boolean }
  w.__violations = []
  // The inline start-up script leaves its early read here for the app, which takes it away.
  let early: unknown
  Object.defineProperty(window, '__tavoEarlyTodos', {
    configurable: true,
    get: () => early,
    set: (value) => {
      w.__startupRan = true
      early = value
    },
  })
  document.addEventListener('securitypolicyviolation', (e) =>
    w.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`),
  )
}
const violations = (page: Page) =>
  page.evaluate(() => (window as unknown as { __violations: string[] }).__violations)

const panel = (page: Page) => page.getByRole('dialog', { name: '设置与数据' })

test.describe('content security policy', () => {
  test.beforeEach(async ({ page }) => {
    await page.addInitScript(recordViolations)
  })

  test('runs the start-up script by its hash and refuses injected scripts and handlers', async ({
    page,
  }) => {
    await openApp(page, 1280, { expectViolations: true })
    const policy = await page
      .locator('meta[http-equiv="Content-Security-Policy"]')
      .first()
      .getAttribute('content')
    expect(policy).toMatch(/script-src 'self' 'wasm-unsafe-eval' 'sha256-[A-Za-z0-9+/]+=*'(;|$)/)
    expect(policy).not.toMatch(/script-src[^;]*'unsafe-(inline|eval)'/)
    // The inline start-up script ran.
    expect(await page.evaluate(() => (window as { __startupRan?: boolean }).__startupRan)).toBe(
      true,
    )
    expect(await violations(page)).toEqual([])

    await page.evaluate(() => {
      const script = document.createElement('script')
      script.textContent = 'window.__ran = "inline script"'
      document.body.append(script)
      const box = document.createElement('div')
      box.innerHTML =
        '<img src="/missing.png" onerror="window.__ran = \'handler\'">' +
        '<button id="injected" onclick="window.__ran = \'click\'">x</button>'
      document.body.append(box)
    })
    await page.locator('#injected').click()
    await expect
      .poll(() => violations(page))
      .toEqual(
        expect.arrayContaining([
          'script-src-elem inline',
          expect.stringMatching(/^script-src-attr /),
        ]),
      )
    expect(await page.evaluate(() => (window as unknown as { __ran?: string }).__ran)).toBe(
      undefined,
    )

    // A title that looks like markup stays text.
    const title = '<img src=x onerror="window.__ran=1">'
    await addTask(page, title)
    await expect(row(page, title)).toBeVisible()
    await expect(row(page, title).locator('img')).toHaveCount(0)
    expect(await page.evaluate(() => (window as unknown as { __ran?: string }).__ran)).toBe(
      undefined,
    )
  })

  test('the main flows raise no violation, and a signed-in page connects only to its service', async ({
    page,
  }) => {
    test.setTimeout(180_000)
    await openApp(page, 1280, { expectViolations: true })
    await addTask(page, '政策检查', { notes: '备注', priority: '高优先' })
    await row(page, '政策检查').getByRole('button', { name: '标记为完成' }).click()
    await expect(page.getByRole('heading', { name: '已完成 · 1' })).toBeVisible()
    for (const view of ['即将到来', '全部任务', '今天']) {
      await sidebar(page).getByRole('button', { name: view }).first().click()
      await expect(page.getByRole('heading', { level: 1 })).toHaveText(view)
    }
    await page.getByRole('button', { name: '搜索' }).click()
    await page.getByPlaceholder('搜索任务或备注…').fill('政策')
    await openSettings(page)
    await panel(page).getByRole('button', { name: '关闭' }).click()

    // Before sign-in any https service may be tried (it is unreachable here, not refused).
    const reach = (url: string) =>
      page.evaluate(
        (u) =>
          fetch(u, { mode: 'no-cors' }).then(
            () => 'reached',
            () => 'failed',
          ),
        url,
      )
    expect(await reach('https://tavo-policy.invalid/api/health')).toBe('failed')
    expect(await violations(page)).toEqual([])

    await signIn(page, uniqueEmail('policy'))
    await openSettings(page)
    await panel(page).getByRole('button', { name: '立即同步' }).click()
    await expect(panel(page).getByRole('status')).toHaveText(/^同步完成/)
    expect(await violations(page)).toEqual([])

    // Signed in: another service is refused by the policy itself.
    expect(await reach('https://tavo-policy.invalid/api/health')).toBe('failed')
    expect(await violations(page)).toEqual(['connect-src https://tavo-policy.invalid/api/health'])

    await panel(page).getByRole('button', { name: '退出登录' }).click()
    await expect(panel(page).getByRole('status')).toHaveText('已退出登录，本地数据仍保留在此设备')
    const field = await serverAddressField(page)
    await field.fill('https://tavo-policy.invalid')
    await panel(page).getByRole('button', { name: '保存', exact: true }).click()
    await expect(panel(page).locator('#server-address-note')).toHaveText(
      '退出登录后，请重新打开 Tavo 再更换服务器地址',
    )
    expect(await violations(page)).toHaveLength(1)
  })
})
