import { expect, test, type Page } from '@playwright/test'
import { readFileSync } from 'node:fs'
import {
  addCategory,
  addTask,
  backupFile,
  openApp,
  openSettings,
  sidebar,
  task,
  titles,
} from './helpers'

const { version } = JSON.parse(
  readFileSync(new URL('../../package.json', import.meta.url), 'utf8'),
) as { version: string }
const panel = (page: Page) => page.getByRole('dialog', { name: '设置与数据' })

test.describe('settings panel', () => {
  test('opens from the sidebar and closes by its button or the scrim', async ({ page }) => {
    await openApp(page)
    await openSettings(page)
    await expect(panel(page).getByText('一切都可以慢慢来，数据由你掌控。')).toBeVisible()
    await expect(panel(page).getByText('游客模式')).toBeVisible()
    // Outside the desktop shell there is no always-on-top entry.
    await expect(panel(page).getByText('窗口置顶')).toHaveCount(0)
    // The release version, written once in package.json, closes the panel.
    await expect(panel(page).getByTestId('app-version')).toHaveText(`Tavo ${version}`)
    await panel(page).getByRole('button', { name: '关闭' }).click()
    await expect(panel(page)).toHaveCount(0)
    await openSettings(page)
    await page.mouse.click(8, 8)
    await expect(panel(page)).toHaveCount(0)
  })

  test('categories: colour stepping, name commit and removal', async ({ page }) => {
    await openApp(page)
    await addCategory(page, '工作')
    await openSettings(page)
    const dot = panel(page).getByRole('button', { name: '切换 工作 的颜色' })
    const colour = async () => (await dot.getAttribute('class'))?.match(/bg-(\w+)-500/)?.[1]
    const seen = [await colour()]
    for (let i = 0; i < 5; i++) {
      await dot.click()
      await expect.poll(colour).not.toBe(seen[seen.length - 1])
      seen.push(await colour())
    }
    const order = ['mint', 'peach', 'butter', 'lilac', 'sky']
    const start = order.indexOf(seen[0] as string)
    expect(seen).toEqual([0, 1, 2, 3, 4, 5].map((i) => order[(start + i) % 5]))

    const name = panel(page).getByLabel('分类名称')
    await name.fill('  深度工作 ')
    await name.press('Enter')
    await expect(sidebar(page).getByRole('button', { name: '深度工作', exact: true })).toBeVisible()
    await name.fill('   ')
    await name.blur()
    await expect(name).toHaveValue('深度工作')
    await expect(sidebar(page).getByRole('button', { name: '深度工作', exact: true })).toBeVisible()

    await panel(page).getByRole('button', { name: '删除分类' }).click()
    await expect(panel(page).getByText('还没有分类，可在左侧栏添加。')).toBeVisible()
    await expect(sidebar(page).getByText('还没有分类')).toBeVisible()
  })

  test('import merges a backup file, again and again, and reports bad files', async ({ page }) => {
    await openApp(page)
    await addTask(page, '本地的')
    await openSettings(page)
    const picker = page.getByTestId('backup-file')
    const file = backupFile(
      [
        task('00000000-0000-4000-8000-000000000001', '从备份来'),
        task('00000000-0000-4000-8000-000000000002', '备份里删掉的', { deletedAt: 20 }),
      ],
      [
        {
          id: '00000000-0000-4000-8000-0000000000c1',
          name: '备份分类',
          color: 'sky',
          order: 1,
          createdAt: 1,
          updatedAt: 1,
          deletedAt: null,
          version: 1,
        },
      ],
    )
    for (let i = 0; i < 2; i++) {
      await picker.setInputFiles(file)
      await expect(panel(page).getByRole('status')).toHaveText('已合并导入 2 条任务、1 个分类')
    }
    await panel(page).getByRole('button', { name: '关闭' }).click()
    await expect
      .poll(() => titles(page, '待办'))
      .toEqual(expect.arrayContaining(['本地的', '从备份来']))
    await expect(sidebar(page).getByRole('button', { name: '备份分类' })).toBeVisible()

    await openSettings(page)
    const bad = [
      {
        buffer: Buffer.from('{"app":"other","todos":[],"categories":[]}'),
        expected: '文件格式不正确，请选择 Tavo 导出的 JSON 备份。',
      },
      { buffer: Buffer.from('{ not json'), expected: /.+/ },
    ]
    for (const b of bad) {
      await picker.setInputFiles({
        name: 'bad.json',
        mimeType: 'application/json',
        buffer: b.buffer,
      })
      await expect(panel(page).getByRole('status')).toHaveText(b.expected)
      await expect(panel(page).getByRole('status')).not.toHaveText(/已合并导入/)
    }
  })

  test('the wipe needs two clicks, stays armed while hidden, then empties everything', async ({
    page,
  }) => {
    await openApp(page)
    await addTask(page, '会被清掉')
    await addCategory(page, '也会被清掉')
    await openSettings(page)
    await panel(page).getByRole('button', { name: '清空全部本地数据' }).click()
    const armed = panel(page).getByRole('button', { name: '再点一次确认清空全部本地数据' })
    await expect(armed).toBeVisible()
    await expect.poll(() => titles(page, '待办')).toEqual(['会被清掉'])
    await panel(page).getByRole('button', { name: '关闭' }).click()
    await openSettings(page)
    await armed.click()
    await expect(panel(page).getByRole('status')).toHaveText('本地数据已清空')
    await expect(panel(page).getByRole('button', { name: '清空全部本地数据' })).toBeVisible()
    await expect(panel(page).getByText('还没有分类，可在左侧栏添加。')).toBeVisible()
    await expect.poll(() => titles(page, '待办')).toEqual([])
  })
})

test.describe('dialog previews', () => {
  test('the conflict preview shows two sample conflicts and changes nothing', async ({ page }) => {
    await openApp(page)
    await openSettings(page)
    await panel(page).getByRole('button', { name: '冲突处理样式' }).click()
    await expect(panel(page)).toHaveCount(0)
    const dialog = page.getByRole('dialog', { name: '2 处内容需要你决定' })
    await expect(
      dialog.getByText('样式预览 · 下面是示例数据，关闭后不会产生任何改动。'),
    ).toBeVisible()
    for (const [side, time] of [
      ['此设备：整理季度复盘材料', '12 分钟前'],
      ['云端：整理季度复盘材料', '5 分钟前'],
      ['此设备：工作', '1 小时前'],
      ['云端：工作', '30 分钟前'],
    ]) {
      await expect(dialog.getByRole('button', { name: side })).toContainText(time as string)
    }
    await expect(dialog.locator('[data-changed]')).toHaveCount(12)
    await expect(dialog.getByText('v3 → v4')).toBeVisible()
    const local = dialog.getByRole('button', { name: '此设备：工作' })
    const cloud = dialog.getByRole('button', { name: '云端：工作' })
    await expect(local).toHaveAttribute('aria-pressed', 'true')
    await cloud.click()
    await expect(cloud).toHaveAttribute('aria-pressed', 'true')
    await expect(local).toHaveAttribute('aria-pressed', 'false')
    await dialog.getByRole('button', { name: '应用选择（示例）' }).click()
    await expect(dialog).toHaveCount(0)
  })

  const recoveryCases = [
    {
      backup: true,
      line: /恢复前的本地备份已下载\s*tavo-backup-before-restore-\d{4}-\d{2}-\d{2}\.json/,
    },
    { backup: false, line: '恢复前未下载本地备份。' },
  ]
  for (const c of recoveryCases) {
    test(`the recovery preview walks to its end state (backup ${c.backup})`, async ({ page }) => {
      await openApp(page)
      await openSettings(page)
      await panel(page).getByRole('button', { name: '数据恢复样式' }).click()
      const dialog = page.getByRole('dialog', { name: '从云端恢复数据' })
      await expect(dialog.getByTestId('cloud-card')).toContainText(/12\s*条任务\s*· 3 个分类/)
      await expect(dialog.getByTestId('device-card')).toContainText(/2\s*条任务\s*· 1 个分类/)
      await expect(dialog.getByTestId('device-card')).toContainText('3 项改动尚未同步')
      await expect(dialog).toContainText('还有 3 项未同步的改动，恢复后将被丢弃。')
      const box = dialog.getByRole('checkbox')
      await expect(box).toBeChecked()
      if (!c.backup) await dialog.getByText('恢复前自动下载一份本地备份').click()
      await expect(box).toBeChecked({ checked: c.backup })
      // The running step is short: the page notes what it showed during it, however loaded the
      // machine is when the test looks.
      await page.evaluate(() => {
        const seen = { running: false, closable: false }
        ;(window as unknown as { __running: typeof seen }).__running = seen
        new MutationObserver(() => {
          // The recovery dialog itself: the settings panel it was opened from may still be
          // fading out, close button and all.
          const dialog = [...document.querySelectorAll('[role="dialog"]')].find((d) =>
            d.textContent?.includes('正在从云端恢复…'),
          )
          if (!dialog) return
          seen.running = true
          if (dialog.querySelector('button[aria-label="关闭"]')) seen.closable = true
        }).observe(document.body, { childList: true, subtree: true, characterData: true })
      })
      await dialog.getByRole('button', { name: '开始恢复（示例）' }).click()
      const done = page.getByRole('dialog', { name: '恢复完成' })
      await expect(done.getByText('已恢复 12 条任务、3 个分类')).toBeVisible()
      await expect(done.getByText('这是示例流程的结束状态。')).toBeVisible()
      await expect(done).toContainText(c.line)
      // Shown while running, and no way to close the dialog meanwhile.
      expect(
        await page.evaluate(() => (window as unknown as { __running: object }).__running),
      ).toEqual({
        running: true,
        closable: false,
      })
      await done.getByRole('button', { name: '完成', exact: true }).click()
      await expect(done).toHaveCount(0)
    })
  }
})
