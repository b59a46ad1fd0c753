// The page on a phone: chromium's touch emulation at 390 and 360 px wide. The main flows by tap;
// a hit area of at least 44 × 44 px for every control a finger can reach, in every state; no
// sideways scrolling; the bottom bar clear of the home indicator; and the field being typed in
// kept in sight while the on-screen keyboard takes the lower part of the window.
import { expect, test, type Locator, type Page } from '@playwright/test'
import {
  authDialog,
  composer,
  openApp,
  requestCode,
  row,
  titles,
  transitionsEnded,
  uniqueEmail,
} from './helpers'

const PHONES = [
  { width: 390, height: 844 },
  { width: 360, height: 780 },
]

/** Height of a typical on-screen keyboard with its suggestion strip. */
const KEYBOARD = 336

async function openPhone(page: Page): Promise<void> {
  const size = page.viewportSize()!
  await openApp(page, size.width)
  await page.setViewportSize(size)
}

interface Miss {
  control: string
  box: string
  hits: string[]
}

/**
 * Every control a finger can reach now (inside the top overlay while one is open) whose 44 × 44
 * px square, centred on the control, is not all the control's own: points of the square that
 * land on something else (a neighbour, the text beside it, the scrim). Points off the screen are
 * left out; a finger cannot be there. A checkbox counts with its label.
 */
async function smallTargets(page: Page): Promise<{ checked: string[]; misses: Miss[] }> {
  // The "fade" and "list" transitions move what they show; measure once they have ended.
  await transitionsEnded(page, 250)
  return page.evaluate(() => {
    const CONTROLS =
      'button, a[href], input:not([type="hidden"]), select, textarea, [role="button"], [role="switch"]'
    const overlays = [...document.querySelectorAll('[data-overlay]')]
    const scope = overlays[overlays.length - 1] ?? document.body
    const unit = (el: Element): Element => {
      const label = el.closest('label')
      const box = el instanceof HTMLInputElement && ['checkbox', 'radio'].includes(el.type)
      return box && label ? label : el
    }
    const owner = (hit: Element | null): Element | null => {
      const control = hit?.closest(`${CONTROLS}, label`)
      if (!control) return null
      if (control instanceof HTMLLabelElement && control.control)
        return unit(control.control) === control ? control : control.control
      return control
    }
    const name = (el: Element) =>
      `${el.tagName.toLowerCase()} "${(
        el.getAttribute('aria-label') ||
        (el as HTMLInputElement).labels?.[0]?.textContent?.trim() ||
        el.textContent?.trim() ||
        el.getAttribute('placeholder') ||
        (el as HTMLInputElement).type ||
        ''
      ).slice(0, 20)}"`
    const units = [...new Set([...scope.querySelectorAll(CONTROLS)].map(unit))].filter((el) => {
      const box = el.getBoundingClientRect()
      return (
        box.width > 0 &&
        box.height > 0 &&
        el.checkVisibility({ opacityProperty: true, visibilityProperty: true })
      )
    })
    const checked: string[] = []
    const misses: { control: string; box: string; hits: string[] }[] = []
    // Within half a pixel of the square's edges: chromium rounds the point to whole pixels.
    const offsets = [-21, -11, 0, 11, 21]
    for (const el of units) {
      el.scrollIntoView({ block: 'center', inline: 'nearest', behavior: 'instant' })
      const box = el.getBoundingClientRect()
      const cx = box.left + box.width / 2
      const cy = box.top + box.height / 2
      const hits: string[] = []
      for (const dx of offsets)
        for (const dy of offsets) {
          const x = cx + dx
          const y = cy + dy
          if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) continue
          const hit = document.elementFromPoint(x, y)
          if (owner(hit) !== el)
            hits.push(`${dx},${dy} → ${hit ? name(owner(hit) ?? hit) : 'nothing'}`)
        }
      checked.push(name(el))
      if (hits.length)
        misses.push({
          control: name(el),
          box: `${Math.round(box.width)}×${Math.round(box.height)}`,
          hits,
        })
    }
    window.scrollTo({ top: 0, behavior: 'instant' })
    return { checked, misses }
  })
}

async function expectTargets(page: Page, screen: string, including: string[]) {
  const { checked, misses } = await smallTargets(page)
  for (const control of including)
    expect(
      checked.some((c) => c.includes(control)),
      `${screen}: ${control} measured`,
    ).toBe(true)
  expect(misses, `${screen}: controls with less than 44 × 44 px of their own`).toEqual([])
}

async function expectNoSidewaysScroll(page: Page, screen: string) {
  const width = page.viewportSize()!.width
  const sizes = await page.evaluate(() => ({
    scroll: Math.max(document.documentElement.scrollWidth, document.body.scrollWidth),
    layout: document.documentElement.clientWidth,
    scale: visualViewport?.scale ?? 1,
  }))
  expect(sizes, `${screen}: no sideways scrolling`).toEqual({
    scroll: width,
    layout: width,
    scale: 1,
  })
}

const bar = (page: Page) => page.getByRole('navigation', { name: '视图' })
const sheet = (page: Page) => page.getByRole('dialog', { name: '按分类查看' })
const panel = (page: Page) => page.getByRole('dialog', { name: '设置与数据' })

/** A task in the open list, with notes, a category, a priority and a due date. */
async function seed(page: Page) {
  await page.getByRole('button', { name: '分类', exact: true }).tap()
  await sheet(page).getByPlaceholder('新分类名称').fill('家里')
  await sheet(page).getByRole('button', { name: '添加' }).tap()
  await expect(sheet(page).getByRole('button', { name: '家里' })).toBeVisible()
  await sheet(page).getByRole('button', { name: '关闭' }).tap()
  const input = page.getByPlaceholder('添加一件小事…')
  await input.tap()
  await composer(page).getByPlaceholder('备注（可选）').fill('记得带袋子')
  await composer(page).getByLabel('分类').selectOption({ label: '家里' })
  await composer(page).getByLabel('优先级').selectOption({ label: '高优先' })
  await input.fill('买菜')
  await composer(page).getByRole('button', { name: '添加' }).tap()
  await expect(row(page, '买菜')).toBeVisible()
  await input.fill('洗衣服')
  await input.press('Enter')
  await expect(row(page, '洗衣服')).toBeVisible()
  await collapseComposer(page)
}

/**
 * Folds the composer and waits until its lower part has faded out and left the layout: the rows
 * move up only then, and a tap aimed at a row while they still could lands where it was.
 */
async function collapseComposer(page: Page): Promise<void> {
  const fold = composer(page).getByRole('button', { name: '收起' })
  await fold.tap()
  await expect(fold).toHaveCount(0)
}

for (const phone of PHONES) {
  test.describe(`a ${phone.width} px phone`, () => {
    test.use({ viewport: phone, hasTouch: true, isMobile: true, deviceScaleFactor: 3 })

    test('add, tick, delete and undo, edit and change views, all by tap', async ({ page }) => {
      await openPhone(page)
      await expectNoSidewaysScroll(page, 'empty list')
      await seed(page)
      await expect(row(page, '买菜')).toContainText('高优先')
      await expectNoSidewaysScroll(page, 'list')

      await row(page, '洗衣服').getByRole('button', { name: '标记为完成' }).tap()
      await expect.poll(() => titles(page, '已完成')).toEqual(['洗衣服'])

      await row(page, '买菜').getByRole('button', { name: '删除' }).tap()
      const undo = page.getByRole('status').filter({ hasText: '已删除「买菜」' })
      await expect(undo).toBeVisible()
      await undo.getByRole('button', { name: '撤销' }).tap()
      await expect(undo).toHaveCount(0)
      await expect.poll(() => titles(page, '待办')).toEqual(['买菜'])

      await row(page, '买菜').getByRole('button', { name: '编辑' }).tap()
      const edit = row(page, '买菜').locator('div[data-part="edit"]')
      await edit.getByPlaceholder('任务标题').fill('买菜和水果')
      await edit.getByLabel('优先级').selectOption({ label: '低优先' })
      await expectNoSidewaysScroll(page, 'edit area')
      await edit.getByRole('button', { name: '保存' }).tap()
      await expect(row(page, '买菜和水果')).toContainText('低优先')
      await expect(row(page, '买菜和水果')).toContainText('家里')

      const heading = page.getByRole('heading', { level: 1 })
      for (const [label, title] of [
        ['即将', '即将到来'],
        ['全部', '全部任务'],
        ['完成', '已完成'],
        ['今天', '今天'],
      ] as const) {
        await bar(page).getByRole('button', { name: label }).tap()
        await expect(heading).toHaveText(title)
        await expect(bar(page).getByRole('button', { name: label })).toHaveAttribute(
          'aria-current',
          'page',
        )
      }
      await bar(page).getByRole('button', { name: '完成' }).tap()
      await expect.poll(() => titles(page, '已完成')).toEqual(['洗衣服'])
      await bar(page).getByRole('button', { name: '设置' }).tap()
      await expect(panel(page)).toBeVisible()
      await expectNoSidewaysScroll(page, 'settings panel')
    })

    test('the field being typed in stays in sight above the on-screen keyboard', async ({
      page,
    }) => {
      await openPhone(page)
      const size = page.viewportSize()!
      // chromium resizes the window as a phone does for interactive-widget=resizes-content.
      const keyboard = (open: boolean) =>
        page.setViewportSize({ ...size, height: open ? size.height - KEYBOARD : size.height })
      const inSight = (control: Locator) =>
        control.evaluate((el) => {
          const box = el.getBoundingClientRect()
          const at = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)
          return box.top >= 0 && box.bottom <= innerHeight && !!at && el.contains(at)
        })

      const input = page.getByPlaceholder('添加一件小事…')
      await input.tap()
      for (let i = 1; i <= 8; i++) {
        await input.fill(`第 ${i} 件`)
        await input.press('Enter')
      }
      await collapseComposer(page)

      // The lowest row just above the bar; its edit area opens below the window's edge.
      const last = page.getByRole('list', { name: '待办' }).getByRole('listitem').last()
      await last.evaluate((el) => {
        el.scrollIntoView({ block: 'end', behavior: 'instant' })
        window.scrollBy({ top: 90, behavior: 'instant' })
      })
      await last.getByRole('button', { name: '编辑' }).tap()
      const edit = last.locator('div[data-part="edit"]')
      const title = edit.getByPlaceholder('任务标题')
      await title.tap()
      await keyboard(true)
      await expect.poll(() => inSight(title)).toBe(true)
      await expect.poll(() => inSight(edit.getByRole('button', { name: '保存' }))).toBe(true)
      await expect(bar(page)).toBeHidden()
      await title.fill('改过的一件')
      await edit.getByRole('button', { name: '保存' }).tap()
      await keyboard(false)
      await expect(row(page, '改过的一件')).toBeVisible()
      await expect(bar(page)).toBeVisible()

      await page.evaluate(() => window.scrollTo({ top: 400, behavior: 'instant' }))
      await input.tap()
      await keyboard(true)
      await input.fill('键盘上方的一件')
      await expect.poll(() => inSight(input)).toBe(true)
      await expect
        .poll(() => inSight(composer(page).getByRole('button', { name: '添加' })))
        .toBe(true)
      await composer(page).getByRole('button', { name: '添加' }).tap()
      await expect(row(page, '键盘上方的一件')).toBeVisible()
      await input.blur()
      await keyboard(false)

      await page.getByRole('button', { name: '分类', exact: true }).tap()
      const field = sheet(page).getByPlaceholder('新分类名称')
      await field.tap()
      await keyboard(true)
      await field.fill('键盘')
      await expect.poll(() => inSight(field)).toBe(true)
      await expect.poll(() => inSight(sheet(page).getByRole('button', { name: '添加' }))).toBe(true)
      await sheet(page).getByRole('button', { name: '添加' }).tap()
      await expect(sheet(page).getByRole('button', { name: '键盘' })).toBeVisible()
    })

    test('the bars and sheets keep clear of the safe-area insets', async ({ page }) => {
      await openPhone(page)
      const { height } = page.viewportSize()!
      const cdp = await page.context().newCDPSession(page)
      const insets = (top: number, bottom: number) =>
        cdp.send('Emulation.setSafeAreaInsetsOverride', {
          insets: { top, bottom, left: 0, right: 0 },
        })
      const box = (control: Locator) =>
        control.evaluate((el) => {
          const r = el.getBoundingClientRect()
          return { top: r.top, bottom: r.bottom }
        })
      const items = bar(page).getByRole('button', { name: '今天' })

      const before = await box(items)
      expect(before.bottom).toBe(height)
      await insets(47, 34)
      await expect.poll(async () => (await box(items)).bottom).toBe(height - 34)
      expect(await bar(page).evaluate((el) => el.getBoundingClientRect().bottom)).toBe(height)
      // The header moves below the status bar; the date line is the first thing drawn.
      const date = page.locator('header p').first()
      await expect.poll(async () => (await box(date)).top).toBe(32 + 47)

      await page.getByPlaceholder('添加一件小事…').tap()
      await page.getByPlaceholder('添加一件小事…').fill('一件')
      await page.getByPlaceholder('添加一件小事…').press('Enter')
      await collapseComposer(page)
      await row(page, '一件').getByRole('button', { name: '删除' }).tap()
      const undo = page.getByRole('status').filter({ hasText: '已删除' })
      await expect(undo).toBeVisible()
      await expect.poll(async () => (await box(undo)).bottom).toBe(height - 96 - 34)

      await page.getByRole('button', { name: '分类', exact: true }).tap()
      const add = sheet(page).getByRole('button', { name: '添加' })
      await expect.poll(async () => (await box(add)).bottom).toBe(height - 32 - 34)
      await sheet(page).getByRole('button', { name: '关闭' }).tap()

      await bar(page).getByRole('button', { name: '设置' }).tap()
      const version = panel(page).getByTestId('app-version')
      // The panel's body scrolled to its end: its last line stays above its 32 px and the inset.
      const end = async () => {
        await version.evaluate((el) =>
          el.parentElement!.scrollTo({ top: 1e6, behavior: 'instant' }),
        )
        return (await box(version)).bottom
      }
      // Its lines are 16.5 px high, so where it ends falls between pixels.
      await expect.poll(async () => Math.abs((await end()) - (height - 32 - 34))).toBeLessThan(1)
      await expect
        .poll(() => panel(page).evaluate((el) => Math.round(el.getBoundingClientRect().bottom)))
        .toBe(height)

      await insets(0, 0)
      await expect.poll(async () => Math.abs((await end()) - (height - 32))).toBeLessThan(1)
      await expect.poll(async () => (await box(items)).bottom).toBe(height)
    })

    test('every control has a hit area of 44 × 44 px, drawn at its own size', async ({ page }) => {
      await openPhone(page)
      await seed(page)
      await row(page, '洗衣服').getByRole('button', { name: '标记为完成' }).tap()
      await expect.poll(() => titles(page, '已完成')).toEqual(['洗衣服'])

      // The drawn sizes stay those of the desktop layout; only the area that takes a tap grows.
      const drawn = async (selector: string) =>
        page
          .locator(selector)
          .first()
          .evaluate((el) => {
            const box = el.getBoundingClientRect()
            return `${box.width}×${box.height}`
          })
      expect(await drawn('[data-part="check"]')).toBe('22×22')
      expect(await drawn('[data-part="edit"]')).toBe('32×32')
      expect(await drawn('header .icon-btn:visible')).toBe('36×36')

      await expectTargets(page, 'main list', ['标记为完成', '编辑', '删除', '搜索', '分类', '设置'])

      await page.getByRole('button', { name: '搜索' }).tap()
      await page.getByPlaceholder('搜索任务或备注…').fill('买')
      await expectTargets(page, 'search shown', ['搜索任务或备注'])
      await page.getByPlaceholder('搜索任务或备注…').fill('')
      await page.getByRole('button', { name: '搜索' }).tap()

      await page.getByPlaceholder('添加一件小事…').tap()
      await page.getByPlaceholder('添加一件小事…').fill('新的一件')
      await expectTargets(page, 'composer open', ['添加一件小事', '备注（可选）', '优先级', '收起'])
      await collapseComposer(page)

      await row(page, '买菜').getByRole('button', { name: '编辑' }).tap()
      await expectTargets(page, 'edit area open', ['任务标题', '截止日期', '取消', '保存'])
      await row(page, '买菜').getByRole('button', { name: '取消' }).tap()

      await row(page, '买菜').getByRole('button', { name: '删除' }).tap()
      await expect(page.getByRole('status').filter({ hasText: '已删除' })).toBeVisible()
      await expectTargets(page, 'undo notice', ['撤销'])
      await page.getByRole('button', { name: '撤销' }).tap()
      await expect(row(page, '买菜')).toBeVisible()

      await page.getByRole('button', { name: '分类', exact: true }).tap()
      await sheet(page).getByPlaceholder('新分类名称').fill('工作')
      await expectTargets(page, 'category sheet', [
        '全部任务',
        '家里',
        '新分类名称',
        '添加',
        '关闭',
      ])
      await sheet(page).getByRole('button', { name: '关闭' }).tap()

      await bar(page).getByRole('button', { name: '设置' }).tap()
      await expectTargets(page, 'settings panel', [
        '关闭',
        '开启云端同步',
        '冲突处理样式',
        '显示已完成任务',
        '手动',
        '切换 家里 的颜色',
        '删除分类',
        '导出备份',
        '清空全部本地数据',
      ])

      await panel(page).getByRole('button', { name: '开启云端同步' }).tap()
      await expectTargets(page, 'sign-in, address step', ['邮箱地址', '发送验证码', '关闭'])
      const code = await requestCode(page, uniqueEmail('phone'))
      await expectTargets(page, 'sign-in, code step', ['验证码', '登录并同步', '返回修改邮箱'])
      await authDialog(page).getByLabel('验证码').fill(code)
      await authDialog(page).getByRole('button', { name: '登录并同步' }).tap()
      await expect(authDialog(page)).toHaveCount(0)

      await bar(page).getByRole('button', { name: '设置' }).tap()
      await expect(panel(page).getByText('云端同步已开启')).toBeVisible()
      await expectTargets(page, 'settings panel, signed in', [
        '立即同步',
        '退出登录',
        '从云端恢复数据',
        '删除云端账户',
      ])
      await panel(page).getByRole('button', { name: '删除云端账户' }).tap()
      await expectTargets(page, 'settings panel, deleting the account', ['永久删除', '取消'])
      await panel(page).getByRole('button', { name: '关闭' }).tap()

      await bar(page).getByRole('button', { name: '设置' }).tap()
      await panel(page).getByRole('button', { name: '冲突处理样式' }).tap()
      await expectTargets(page, 'conflict dialog', ['关闭预览', '应用选择'])
      await page.getByRole('button', { name: '关闭预览' }).tap()
      await bar(page).getByRole('button', { name: '设置' }).tap()
      await panel(page).getByRole('button', { name: '数据恢复样式' }).tap()
      await expectTargets(page, 'recovery dialog', ['关闭'])
    })
  })
}
