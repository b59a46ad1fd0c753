// An accessibility audit (axe-core) of every screen and overlay, in the light and the dark
// appearance: no violation of serious or critical impact. Colour contrast is audited apart: the
// light palette is kept as designed, so its low-contrast pairs (hints, white on mint) are listed
// with their ratios rather than failed; the dark one has every text at 4.5:1 or more, so there
// any finding fails. A colour from outside the palettes fails in both. Each audited screen is
// also kept as a picture (build/test-results/appearance/) for a person to look at.
import AxeBuilder from '@axe-core/playwright'
import { expect, test, type Page } from '@playwright/test'
import {
  addTask,
  authDialog,
  openApp,
  openSettings,
  requestCode,
  row,
  signIn,
  transitionsEnded,
  uniqueEmail,
} from './helpers'
import { DARK, LIGHT, paletteEntries } from '../../ui/palette'

const panel = (page: Page) => page.getByRole('dialog', { name: '设置与数据' })

// Every solid colour of both palettes, lower-case hex.
const PALETTE = new Set([...paletteEntries(LIGHT), ...paletteEntries(DARK)].map(([, hex]) => hex))
const PICTURES = `${process.env.TAVO_TEST_RESULTS || 'build/test-results'}/appearance`

interface ContrastFinding {
  screen: string
  fg: string
  bg: string
  ratio: number
  text: string
}
const contrast: ContrastFinding[] = []

async function audit(page: Page, screen: string) {
  await transitionsEnded(page, 400)
  const dark = await page.evaluate(() => matchMedia('(prefers-color-scheme: dark)').matches)
  const scheme = dark ? 'dark' : 'light'
  await page.screenshot({ path: `${PICTURES}/${scheme}-${screen.replace(/[^\w]+/g, '-')}.png` })
  const results = await new AxeBuilder({ page }).analyze()
  const serious = results.violations.filter(
    (v) => v.id !== 'color-contrast' && (v.impact === 'serious' || v.impact === 'critical'),
  )
  expect(
    serious.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(' | ')}`),
    `serious or critical findings on ${screen}`,
  ).toEqual([])
  for (const v of results.violations.filter((v) => v.id === 'color-contrast')) {
    for (const node of v.nodes) {
      const data = node.any[0]?.data as
        { fgColor?: string; bgColor?: string; contrastRatio?: number } | undefined
      if (!data?.fgColor || !data.bgColor) continue
      const finding = {
        screen,
        fg: data.fgColor.toLowerCase(),
        bg: data.bgColor.toLowerCase(),
        ratio: data.contrastRatio ?? 0,
        text: node.target.join(' '),
      }
      // The text is a palette colour (its background may be a palette colour seen through a
      // translucent layer); anything else is a colour from outside the theme.
      expect(PALETTE.has(finding.fg) || PALETTE.has(finding.bg), JSON.stringify(finding)).toBe(true)
      expect.soft(dark ? finding : null, `text below 4.5:1 in the dark on ${screen}`).toBeNull()
      if (!dark) contrast.push(finding)
    }
  }
}

test.afterAll(() => {
  // The ratios go to the test output, so that the palette's choice stays visible.
  const pairs = new Map<string, ContrastFinding[]>()
  for (const f of contrast) {
    const key = `${f.fg} on ${f.bg}`
    pairs.set(key, [...(pairs.get(key) ?? []), f])
  }
  const lines = [...pairs.entries()]
    .sort((a, b) => (a[1][0]?.ratio ?? 0) - (b[1][0]?.ratio ?? 0))
    .map(
      ([pair, found]) =>
        `  ${pair}: ${found[0]?.ratio}:1 (${found.length} elements, on ${[...new Set(found.map((f) => f.screen))].join(', ')})`,
    )
  console.log(
    `colour contrast below the WCAG AA ratio, kept as the palette has it:\n${lines.join('\n')}`,
  )
})

for (const colorScheme of ['light', 'dark'] as const)
  test.describe(`accessibility audit, ${colorScheme}`, () => {
    // Each audit reads the whole page; several of them take a while on a busy machine.
    test.describe.configure({ timeout: 240_000 })
    test.use({ colorScheme })

    test('the main screen, wide and narrow, with its lists, search, composer and edit area', async ({
      page,
    }) => {
      await openApp(page)
      await audit(page, 'main screen, empty')
      await addTask(page, '一件事', { notes: '备注', priority: '高优先' })
      await addTask(page, '另一件事')
      await row(page, '另一件事').getByRole('button', { name: '标记为完成' }).click()
      await audit(page, 'main screen with lists, composer open')
      await page.getByRole('button', { name: '搜索' }).click()
      await page.getByPlaceholder('搜索任务或备注…').fill('找不到')
      await audit(page, 'search without matches')
      await page.getByPlaceholder('搜索任务或备注…').fill('')
      await row(page, '一件事').getByRole('button', { name: '编辑' }).click()
      await audit(page, 'edit area')
      await row(page, '一件事').getByRole('button', { name: '删除' }).click()
      await expect(page.getByRole('status')).toBeVisible()
      await audit(page, 'undo notice')
      await page.setViewportSize({ width: 390, height: 860 })
      await audit(page, 'narrow main screen with the bottom bar')
      await page.getByRole('button', { name: '分类', exact: true }).click()
      await audit(page, 'category sheet')
    })

    test('the settings panel, the sign-in steps and the dialog previews', async ({ page }) => {
      await openApp(page)
      await openSettings(page)
      await audit(page, 'settings panel, guest')
      await panel(page).getByRole('button', { name: '开启云端同步' }).click()
      await audit(page, 'sign-in, e-mail step')
      await requestCode(page, uniqueEmail('audit'))
      await audit(page, 'sign-in, code step')
      await authDialog(page).getByRole('button', { name: '关闭' }).click()
      await openSettings(page)
      await panel(page).getByRole('button', { name: '冲突处理样式' }).click()
      await audit(page, 'conflict dialog')
      await page.getByRole('button', { name: '关闭预览' }).click()
      await openSettings(page)
      await panel(page).getByRole('button', { name: '数据恢复样式' }).click()
      await audit(page, 'recovery dialog, confirm step')
      await page.getByRole('button', { name: '开始恢复（示例）' }).click()
      await expect(page.getByText('恢复完成')).toBeVisible()
      await audit(page, 'recovery dialog, done step')
    })

    test('the settings panel signed in', async ({ page }) => {
      await openApp(page)
      await signIn(page, uniqueEmail('audit-in'))
      await openSettings(page)
      await expect(panel(page).getByText('云端同步已开启')).toBeVisible()
      await audit(page, 'settings panel, signed in')
    })
  })
