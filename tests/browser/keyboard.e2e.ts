// The page as a keyboard user meets it: focus into, around and back out of every overlay, undo
// within reach after a deletion from the keyboard, and focus kept on the task after a change.
import { expect, test, type Locator, type Page } from '@playwright/test'
import { addTask, dateIn, openApp, row, sidebar } from './helpers'

const panel = (page: Page) => page.getByRole('dialog', { name: '设置与数据' })
const undoButton = (page: Page) => page.getByRole('status').getByRole('button', { name: '撤销' })

/** Focuses `control` and presses Enter on it, as a keyboard user opens things. */
async function pressOn(control: Locator) {
  await control.focus()
  await control.press('Enter')
}

/**
 * Tab and Shift+Tab walk round the dialog and never leave it: after a full round in each
 * direction focus is back where it started.
 */
async function expectFocusKeptIn(page: Page, dialog: Locator) {
  const count = await dialog.evaluate(
    (root) =>
      [...root.querySelectorAll<HTMLElement>('button, input, select, textarea, [tabindex]')].filter(
        (el) => !el.hasAttribute('disabled') && el.tabIndex >= 0 && el.getClientRects().length > 0,
      ).length,
  )
  expect(count).toBeGreaterThan(0)
  const start = await page.evaluate(() => document.activeElement?.outerHTML)
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < count; i++) {
      await page.keyboard.press(key)
      expect(await dialog.evaluate((root) => root.contains(document.activeElement))).toBe(true)
    }
    expect(await page.evaluate(() => document.activeElement?.outerHTML)).toBe(start)
  }
}

test.describe('overlays and focus', () => {
  test('the settings panel takes focus, keeps it, and gives it back to "设置与数据"', async ({
    page,
  }) => {
    await openApp(page)
    const opener = sidebar(page).getByRole('button', { name: '设置与数据' })
    await pressOn(opener)
    await expect(panel(page).getByRole('button', { name: '关闭' })).toBeFocused()
    await expectFocusKeptIn(page, panel(page))
    await panel(page).getByRole('button', { name: '关闭' }).press('Enter')
    await expect(panel(page)).toHaveCount(0)
    await expect(opener).toBeFocused()
  })

  test('the category sheet focuses its field and returns focus to "分类"', async ({ page }) => {
    await openApp(page, 390)
    const opener = page.getByRole('button', { name: '分类', exact: true })
    await pressOn(opener)
    const sheet = page.getByRole('dialog', { name: '按分类查看' })
    await expect(sheet.getByPlaceholder('新分类名称')).toBeFocused()
    await page.keyboard.type('读书')
    await page.keyboard.press('Enter')
    await expect(sheet.getByRole('button', { name: '读书' })).toBeVisible()
    await expectFocusKeptIn(page, sheet)
    await sheet.getByRole('button', { name: '关闭' }).press('Enter')
    await expect(sheet).toHaveCount(0)
    await expect(opener).toBeFocused()
  })

  test('dialogs opened from the panel focus their first field or control, then return focus to what opened the panel', async ({
    page,
  }) => {
    await openApp(page)
    const opener = sidebar(page).getByRole('button', { name: '设置与数据' })
    const cases: [string, string | RegExp, (dialog: Locator) => Locator][] = [
      ['开启云端同步', '开启云端同步', (d) => d.getByLabel('邮箱地址')],
      [
        '冲突处理样式',
        /处内容需要你决定/,
        (d) => d.getByRole('button', { name: '关闭', exact: true }),
      ],
      [
        '数据恢复样式',
        '从云端恢复数据',
        (d) => d.getByRole('button', { name: '关闭', exact: true }),
      ],
    ]
    for (const [button, title, first] of cases) {
      await pressOn(opener)
      await pressOn(panel(page).getByRole('button', { name: button }))
      const dialog = page.getByRole('dialog', { name: title })
      await expect(first(dialog)).toBeFocused()
      await expectFocusKeptIn(page, dialog)
      await dialog.getByRole('button', { name: '关闭' }).first().press('Enter')
      await expect(page.getByRole('dialog')).toHaveCount(0)
      await expect(opener).toBeFocused()
    }
  })

  test('the sign-in code step focuses the code field', async ({ page }) => {
    await openApp(page)
    await pressOn(sidebar(page).getByRole('button', { name: '设置与数据' }))
    await pressOn(panel(page).getByRole('button', { name: '开启云端同步' }))
    const dialog = page.getByRole('dialog', { name: '开启云端同步' })
    await page.keyboard.type(`keys-${Date.now()}@example.com`)
    await page.keyboard.press('Enter')
    await expect(dialog.getByLabel('验证码')).toBeFocused()
    await expectFocusKeptIn(page, dialog)
  })
})

test.describe('tasks from the keyboard', () => {
  test('after a deletion "撤销" has focus, the notice waits while it does, and undo returns focus to the task', async ({
    page,
  }) => {
    await openApp(page)
    await addTask(page, '第一件')
    await addTask(page, '第二件')
    await row(page, '第一件').getByRole('button', { name: '删除' }).press('Enter')
    await expect(undoButton(page)).toBeFocused()
    await expect(page.getByRole('status')).toContainText('已删除「第一件」')
    // Well past the notice's five seconds: it stays while it holds focus.
    await page.waitForTimeout(6500)
    await expect(undoButton(page)).toBeFocused()
    await page.keyboard.press('Enter')
    await expect(page.getByRole('status')).toHaveCount(0)
    await expect(row(page, '第一件').getByRole('button', { name: '删除' })).toBeFocused()
  })

  test('the notice leaves five seconds after focus and the pointer have left it', async ({
    page,
  }) => {
    await openApp(page)
    await addTask(page, '会消失的')
    await row(page, '会消失的').getByRole('button', { name: '删除' }).press('Enter')
    await expect(undoButton(page)).toBeFocused()
    await undoButton(page).hover()
    await page.keyboard.press('Shift+Tab')
    await expect(undoButton(page)).not.toBeFocused()
    await page.waitForTimeout(6500)
    // The pointer still holds it.
    await expect(page.getByRole('status')).toBeVisible()
    await page.mouse.move(5, 5)
    await expect(page.getByRole('status')).toHaveCount(0, { timeout: 8000 })
  })

  test('saving an edit returns focus to the row; an edit that moves the task out of the view focuses the row that took its place', async ({
    page,
  }) => {
    await openApp(page)
    await addTask(page, '甲')
    await addTask(page, '乙')
    await pressOn(row(page, '甲').getByRole('button', { name: '编辑' }))
    const title = row(page, '甲').getByLabel('任务标题')
    await title.focus()
    await title.fill('甲改')
    await title.press('Enter')
    await expect(row(page, '甲改').getByRole('button', { name: '编辑' })).toBeFocused()

    // Due tomorrow, the task leaves "今天"; focus goes to the row now in its place.
    await pressOn(row(page, '甲改').getByRole('button', { name: '编辑' }))
    await row(page, '甲改').getByLabel('截止日期').fill(dateIn(1))
    await row(page, '甲改').getByRole('button', { name: '保存' }).press('Enter')
    await expect(row(page, '甲改')).toHaveCount(0)
    await expect(row(page, '乙').getByRole('button', { name: '编辑' })).toBeFocused()
  })

  test('ticking from the keyboard keeps focus on the task in the completed section', async ({
    page,
  }) => {
    await openApp(page)
    await addTask(page, '要完成的')
    await row(page, '要完成的').getByRole('button', { name: '标记为完成' }).press('Space')
    await expect(
      page
        .getByRole('list', { name: '已完成' })
        .getByRole('button', { name: '标记为未完成' })
        .first(),
    ).toBeFocused()
  })
})
