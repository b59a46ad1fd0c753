import { expect, test, type Page } from '@playwright/test'
import { addTask, dateIn, openApp, openSettings, signIn, titles, uniqueEmail } from './helpers'

// The page inside the desktop shell: a stand-in for the shell's bridge object answers the host
// commands the way the shell does, and records every call.
interface Call {
  command: string
  args: Record<string, unknown>
}

async function withShell(page: Page, chosenPath: string | null): Promise<void> {
  await page.addInitScript((chosen) => {
    const calls: Call[] = []
    let token: string | null = null
    const w = window as unknown as { __calls: Call[]; __TAVO_HOST__: unknown }
    w.__calls = calls
    w.__TAVO_HOST__ = Object.freeze({
      invoke(command: string, args: Record<string, unknown> = {}) {
        calls.push({ command, args })
        switch (command) {
          case 'getDownloadsFolder':
            return Promise.resolve('/home/tavo/Downloads')
          case 'joinPath':
            return Promise.resolve((args.segments as string[]).join('/'))
          case 'chooseSaveFile':
            return Promise.resolve(chosen)
          case 'readSessionToken':
            return Promise.resolve(token)
          case 'storeSessionToken':
            token = args.token as string
            return Promise.resolve(null)
          case 'clearSessionToken':
            token = null
            return Promise.resolve(null)
          default:
            return Promise.resolve(null)
        }
      },
    })
  }, chosenPath)
}

const calls = (page: Page) =>
  page.evaluate(() => (window as unknown as { __calls: Call[] }).__calls)
const panel = (page: Page) => page.getByRole('dialog', { name: '设置与数据' })

test.describe('inside the desktop shell', () => {
  test('offers always-on-top and applies it to the main window', async ({ page }) => {
    await withShell(page, null)
    await openApp(page)
    await openSettings(page)
    const onTop = panel(page).getByRole('switch', { name: '窗口置顶' })
    await expect(onTop).toHaveAttribute('aria-checked', 'false')
    await onTop.click()
    await expect(onTop).toHaveAttribute('aria-checked', 'true')
    await expect
      .poll(async () =>
        (await calls(page)).filter((c) => c.command === 'setKeepOnTop').map((c) => c.args.value),
      )
      .toEqual([false, true])
  })

  test('export writes the backup text to the chosen file', async ({ page }) => {
    await withShell(page, '/home/tavo/备份/我的备份.json')
    await openApp(page)
    await addTask(page, '要备份的任务')
    await openSettings(page)
    await panel(page).getByRole('button', { name: '导出备份' }).click()
    await expect(panel(page).getByRole('status')).toHaveText('备份已保存：我的备份.json')
    const all = await calls(page)
    const dialog = all.find((c) => c.command === 'chooseSaveFile')
    expect(dialog?.args.defaultPath).toBe(`/home/tavo/Downloads/tavo-backup-${dateIn(0)}.json`)
    const write = all.find((c) => c.command === 'writeTextToFile')
    expect(write?.args.path).toBe('/home/tavo/备份/我的备份.json')
    const doc = JSON.parse(write?.args.contents as string)
    expect(doc.app).toBe('tavo')
    expect(doc.todos.map((t: { title: string }) => t.title)).toEqual(['要备份的任务'])
  })

  test('a cancelled save: export says so, and recovery stops before touching anything', async ({
    page,
  }) => {
    await withShell(page, null)
    await openApp(page)
    await openSettings(page)
    await panel(page).getByRole('button', { name: '导出备份' }).click()
    await expect(panel(page).getByRole('status')).toHaveText('已取消导出')
    expect((await calls(page)).some((c) => c.command === 'writeTextToFile')).toBe(false)
    await panel(page).getByRole('button', { name: '关闭' }).click()

    await addTask(page, '留在本地')
    await signIn(page, uniqueEmail('shell'))
    await openSettings(page)
    await panel(page).getByRole('button', { name: '从云端恢复数据' }).click()
    const dialog = page.getByRole('dialog', { name: '从云端恢复数据' })
    await expect(dialog.getByTestId('cloud-card')).toContainText(/1\s*条任务/)
    await dialog.getByRole('button', { name: '从云端恢复' }).click()
    await dialog.getByRole('button', { name: '再点一次确认恢复' }).click()
    await expect(dialog.getByRole('alert')).toHaveText(
      '已取消保存备份，恢复已中止（本地数据未改动）',
    )
    await expect(dialog.getByRole('button', { name: '从云端恢复' })).toBeDisabled()
    expect(
      (await calls(page)).filter((c) => c.command === 'chooseSaveFile').at(-1)?.args.defaultPath,
    ).toBe(`/home/tavo/Downloads/tavo-backup-before-restore-${dateIn(0)}.json`)
    await dialog.getByRole('button', { name: '取消' }).click()
    await expect.poll(() => titles(page, '待办')).toEqual(['留在本地'])
  })
})
