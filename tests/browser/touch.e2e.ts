// Touch screens of every width (tablets upright and across, phones across) reach a row's actions
// without hover, and an opened row editor is where a finger and the keyboard can use it.
import { expect, test, type Page } from '@playwright/test'
import { addTask, composer, openApp, row, transitionsEnded } from './helpers'

async function openAt(page: Page): Promise<void> {
  const size = page.viewportSize()!
  await openApp(page, size.width)
  await page.setViewportSize(size)
}

const opacity = (page: Page, title: string, name: string) =>
  row(page, title)
    .getByRole('button', { name })
    .evaluate((button) => getComputedStyle(button.parentElement!).opacity)

const TOUCH_SCREENS = [
  { width: 820, height: 1180 },
  { width: 1180, height: 820 },
  { width: 844, height: 390 },
]

for (const viewport of TOUCH_SCREENS) {
  test.describe(`a ${viewport.width} × ${viewport.height} touch screen`, () => {
    test.use({ viewport, hasTouch: true, isMobile: true })

    test('shows each row’s edit and delete without hover, and they work by tap', async ({
      page,
    }) => {
      await openAt(page)
      await addTask(page, '浇花')
      await addTask(page, '取快递')
      for (const name of ['编辑', '删除']) expect(await opacity(page, '浇花', name)).toBe('1')
      await row(page, '浇花').getByRole('button', { name: '编辑' }).tap()
      await expect(row(page, '浇花').getByPlaceholder('任务标题')).toBeFocused()
      await row(page, '浇花').getByRole('button', { name: '取消' }).tap()
      await row(page, '取快递').getByRole('button', { name: '删除' }).tap()
      await expect(row(page, '取快递')).toHaveCount(0)
    })
  })
}

test.describe('with a mouse', () => {
  test('a row’s actions wait for the pointer, and 编辑 by keyboard moves focus into the title', async ({
    page,
  }) => {
    await openApp(page, 900)
    await addTask(page, '写周报')
    await page.mouse.move(0, 0)
    expect(await opacity(page, '写周报', '编辑')).toBe('0')
    await row(page, '写周报').hover()
    await expect.poll(() => opacity(page, '写周报', '编辑')).toBe('1')

    await row(page, '写周报').getByRole('button', { name: '编辑' }).focus()
    await page.keyboard.press('Enter')
    await expect(row(page, '写周报').getByPlaceholder('任务标题')).toBeFocused()
    await page.keyboard.press('Tab')
    await expect(row(page, '写周报').getByPlaceholder('备注')).toBeFocused()
  })
})

test.describe('a 390 × 844 phone', () => {
  test.use({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true })

  test('an editor opened near the bottom comes clear of the bottom bar', async ({ page }) => {
    await openAt(page)
    for (let i = 1; i <= 10; i++) await addTask(page, `第 ${i} 件`)
    await composer(page).getByRole('button', { name: '收起' }).tap()
    await transitionsEnded(page, 250)
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight))
    const last = page.getByRole('list', { name: '待办' }).getByRole('listitem').last()
    await last.getByRole('button', { name: '编辑' }).tap()
    await expect(last.getByPlaceholder('任务标题')).toBeFocused()
    await transitionsEnded(page, 250)
    const bar = page.getByRole('navigation', { name: '视图' })
    const save = (await last.getByRole('button', { name: '保存' }).boundingBox())!
    expect(save.y + save.height).toBeLessThanOrEqual((await bar.boundingBox())!.y)
    await last.getByRole('button', { name: '保存' }).tap()
    await expect(last.getByPlaceholder('任务标题')).toHaveCount(0)
  })
})
