import { expect, test, type Locator, type Page } from '@playwright/test'
import {
  addCategory,
  addTask,
  authDialog,
  openApp,
  openSettings,
  requestCode,
  row,
  sidebar,
  signIn,
  titles,
  uniqueEmail,
} from './helpers'

// These tests talk to the real sync service the tier started (development codes on); every test
// signs in with an address of its own so that accounts never meet.
const panel = (page: Page) => page.getByRole('dialog', { name: '设置与数据' })
async function syncNow(page: Page): Promise<void> {
  await openSettings(page)
  // The scheduler may begin a sync of its own at any moment (2 s after a local change), which
  // disables the button: a click checked against the enabled button can land on the disabled
  // one and do nothing. So clicking and looking for the outcome are one retried step.
  const status = panel(page).getByRole('status')
  await expect(async () => {
    if (!(await status.isVisible())) {
      await panel(page).getByRole('button', { name: '立即同步' }).click({ timeout: 2_000 })
    }
    await expect(status).toHaveText(/^同步完成：上传 \d+ 项，更新 \d+ 项$/, { timeout: 5_000 })
  }).toPass({ timeout: 60_000 })
  await panel(page).getByRole('button', { name: '关闭' }).click()
}

/**
 * Holds every request matching `url` until the returned function releases them, and leaves the
 * settings panel open with a sync held in one. The scheduler may begin a sync of its own at any
 * moment (2 s after a local change), and the button is disabled while it runs: a click that waits
 * for the button can wait for ever behind a held request. So looking and clicking are one step,
 * retried until a sync, whichever began it, is held.
 */
async function holdASync(page: Page, url: string): Promise<() => void> {
  let release = () => {}
  const held = new Promise<void>((resolve) => (release = resolve))
  let holding = 0
  await page.route(url, async (route) => {
    holding++
    await held
    await route.continue()
  })
  await openSettings(page)
  const syncButton = panel(page).getByRole('button', { name: /^(立即同步|同步中…)$/ })
  await expect(async () => {
    if ((await syncButton.textContent())?.includes('立即同步')) {
      await syncButton.click({ timeout: 1_000 })
    }
    expect(holding).toBeGreaterThan(0)
    await expect(syncButton).toHaveText(/同步中…/, { timeout: 1_000 })
  }).toPass({ timeout: 30_000 })
  return release
}

/**
 * Starts the recovery in the open recovery dialog and returns the "恢复完成" dialog. A sync the
 * scheduler begins refuses the recovery while it runs (the refusal is right); it ends, and the
 * recovery then goes ahead: starting is retried until it does.
 */
async function recoverOnceNoSyncRuns(page: Page): Promise<Locator> {
  const dialog = page.getByRole('dialog', { name: '从云端恢复数据' })
  const start = dialog.getByRole('button', { name: '从云端恢复' })
  const confirm = dialog.getByRole('button', { name: '再点一次确认恢复' })
  const done = page.getByRole('dialog', { name: '恢复完成' })
  await expect(async () => {
    if (await done.isVisible()) return
    await expect(dialog.getByText('同步正在进行，请稍后再试')).toHaveCount(0, { timeout: 2_000 })
    if (await start.isVisible()) await start.click({ timeout: 2_000 })
    await confirm.click({ timeout: 2_000 })
    await expect(done).toBeVisible({ timeout: 10_000 })
  }).toPass({ timeout: 60_000 })
  return done
}

async function editTitle(page: Page, from: string, to: string): Promise<void> {
  const r = row(page, from)
  await r.getByRole('button', { name: '编辑' }).click()
  await r.getByPlaceholder('任务标题').fill(to)
  await r.getByRole('button', { name: '保存' }).click()
  await expect(row(page, to)).toBeVisible()
}

test.describe('cloud account', () => {
  // Sign-in, migration and sync round trips make these the longest flows of the suite.
  test.describe.configure({ timeout: 180_000 })

  test('sign-in checks the address and the code, then signs in with the development code', async ({
    page,
  }) => {
    await openApp(page)
    await openSettings(page)
    await panel(page).getByRole('button', { name: '开启云端同步' }).click()
    await expect(panel(page)).toHaveCount(0)
    const dialog = authDialog(page)
    for (const bad of ['no-at-sign', 'me@localhost', 'a b@example.com']) {
      await dialog.getByLabel('邮箱地址').fill(bad)
      await dialog.getByLabel('邮箱地址').press('Enter')
      await expect(dialog.getByRole('alert')).toHaveText('请输入有效的邮箱地址')
    }

    const email = uniqueEmail('Sign.In')
    const code = await requestCode(page, `  ${email}  `)
    await expect(dialog).toContainText(`验证码已发送至`)
    await expect(dialog.getByLabel('验证码')).toBeFocused()
    for (const bad of ['12345', '12 456', '１２３４５６']) {
      await dialog.getByLabel('验证码').fill(bad)
      await dialog.getByLabel('验证码').press('Enter')
      await expect(dialog.getByRole('alert')).toHaveText('请输入 6 位验证码')
    }
    await dialog.getByLabel('验证码').fill(code === '000000' ? '111111' : '000000')
    await dialog.getByRole('button', { name: '登录并同步' }).click()
    await expect(dialog.getByRole('alert')).not.toHaveText('请输入 6 位验证码')
    await expect(dialog.getByRole('alert')).toHaveText(/.+/)

    // Back to the address and forward again: a fresh code, the old one shown until replaced.
    await dialog.getByRole('button', { name: '返回修改邮箱' }).click()
    await expect(dialog.getByLabel('邮箱地址')).toHaveValue(email)
    const fresh = await requestCode(page, email)
    await dialog.getByLabel('验证码').fill(fresh)
    await dialog.getByLabel('验证码').press('Enter')
    await expect(dialog).toHaveCount(0)

    await openSettings(page)
    await expect(panel(page).getByText('云端同步已开启')).toBeVisible()
    await expect(panel(page).getByText(email.toLowerCase())).toBeVisible()
    await expect(panel(page).getByText(/ · 改动会自动同步$/)).toBeVisible()
  })

  test('sync now reports its counts; sign-out keeps the local data', async ({ page }) => {
    await openApp(page)
    await addTask(page, '上传我')
    await signIn(page, uniqueEmail('sync'))
    await addTask(page, '再上传我')
    await syncNow(page)
    await openSettings(page)
    await expect(
      panel(page).getByText(
        /^上次同步 \d{4}\/\d{1,2}\/\d{1,2} \d{2}:\d{2}:\d{2} · 改动会自动同步$/,
      ),
    ).toBeVisible()
    await panel(page).getByRole('button', { name: '退出登录' }).click()
    await expect(panel(page).getByRole('status')).toHaveText('已退出登录，本地数据仍保留在此设备')
    await expect(panel(page).getByText('游客模式')).toBeVisible()
    await panel(page).getByRole('button', { name: '关闭' }).click()
    await expect.poll(() => titles(page, '待办')).toEqual(['上传我', '再上传我'])
  })

  test('deleting the cloud account: typed confirmation, both devices keep their tasks', async ({
    page,
    browser,
  }) => {
    const email = uniqueEmail('leaving')
    await openApp(page)
    await addTask(page, '留在本机')
    await signIn(page, email)
    const other = await (await browser.newContext()).newPage()
    await openApp(other)
    await signIn(other, email)
    await expect.poll(() => titles(other, '待办')).toEqual(['留在本机'])

    await openSettings(page)
    await panel(page).getByRole('button', { name: '删除云端账户' }).click()
    const confirm = panel(page).getByRole('button', { name: '永久删除' })
    const typed = panel(page).getByLabel(`输入邮箱地址 ${email} 以确认`)
    await expect(typed).toBeFocused()
    // Only the account's own address, typed out, allows it.
    await expect(confirm).toBeDisabled()
    await typed.fill(email.slice(0, -1))
    await expect(confirm).toBeDisabled()
    await typed.fill(` ${email.toUpperCase()} `)
    await confirm.click()
    await expect(panel(page).getByRole('status')).toHaveText('云端账户已删除，此设备上的任务仍保留')
    await expect(panel(page).getByText('游客模式')).toBeVisible()
    await panel(page).getByRole('button', { name: '关闭' }).click()
    await expect.poll(() => titles(page, '待办')).toEqual(['留在本机'])

    // The other device hears at its next contact that its sign-in ended: a refused token signs
    // it out there and then, without a reload, and says so; it keeps its tasks.
    await expect(other.getByText('登录已失效，已退出登录，本地数据仍保留在此设备')).toBeVisible({
      timeout: 15_000,
    })
    await openSettings(other)
    await expect(panel(other).getByText('游客模式')).toBeVisible({ timeout: 15_000 })
    await panel(other).getByRole('button', { name: '关闭' }).click()
    await other.reload()
    await openSettings(other)
    await expect(panel(other).getByText('游客模式')).toBeVisible()
    await panel(other).getByRole('button', { name: '关闭' }).click()
    await expect.poll(() => titles(other, '待办')).toEqual(['留在本机'])

    // Signing in again with the address starts a new, empty account; this device's task is
    // migrated into it as for any first sign-in.
    await signIn(page, email)
    await syncNow(page)
    await expect.poll(() => titles(page, '待办')).toEqual(['留在本机'])
    await other.context().close()
  })

  test('a real conflict between two devices, settled for each side', async ({ page, browser }) => {
    const email = uniqueEmail('conflict')
    await openApp(page)
    await addTask(page, '共享任务')
    await signIn(page, email)

    const other = await (await browser.newContext()).newPage()
    await openApp(other)
    await signIn(other, email)
    await expect.poll(() => titles(other, '待办')).toEqual(['共享任务'])

    const rounds = [
      { mine: 'A 改的', theirs: 'B 改的', keep: '此设备', result: 'A 改的' },
      { mine: 'A 第二次', theirs: 'B 第二次', keep: '云端', result: 'B 第二次' },
    ]
    let current = '共享任务'
    for (const r of rounds) {
      // Offline, this device neither hears of the other's edit nor sends its own, so both edit
      // the same version; back online, its sync is refused.
      await page.context().setOffline(true)
      await editTitle(other, current, r.theirs)
      await syncNow(other)
      await editTitle(page, current, r.mine)
      await page.context().setOffline(false)
      // The automatic sync finds the refusal and the main screen opens the dialog by itself.
      const dialog = page.getByRole('dialog', { name: '1 处内容需要你决定' })
      await expect(dialog).toBeVisible({ timeout: 15_000 })
      await expect(dialog.getByRole('button', { name: `此设备：${r.mine}` })).toContainText(r.mine)
      await expect(dialog.getByRole('button', { name: `云端：${r.mine}` })).toContainText(r.theirs)
      await dialog.getByRole('button', { name: `${r.keep}：${r.mine}` }).click()
      await dialog.getByRole('button', { name: '应用选择并同步' }).click()
      await expect(dialog).toHaveCount(0)
      await expect.poll(() => titles(page, '待办')).toEqual([r.result])
      await syncNow(other)
      await expect.poll(() => titles(other, '待办')).toEqual([r.result])
      current = r.result
    }
    await other.context().close()
  })

  test('a recovery refused while a sync runs can go ahead once the sync has ended', async ({
    page,
  }) => {
    await openApp(page)
    await addTask(page, '云上任务')
    await signIn(page, uniqueEmail('recover-busy'))
    await syncNow(page)

    // The next sync's pull is held until the recovery has been refused.
    const release = await holdASync(page, '**/api/sync/pull*')
    await panel(page).getByRole('button', { name: '从云端恢复数据' }).click()
    const dialog = page.getByRole('dialog', { name: '从云端恢复数据' })
    const busy = dialog.getByText('同步正在进行，请稍后再试')
    const start = dialog.getByRole('button', { name: '从云端恢复' })
    const confirm = dialog.getByRole('button', { name: '再点一次确认恢复' })
    await dialog.getByRole('checkbox').uncheck()
    await start.click()
    await confirm.click()
    await expect(busy).toBeVisible()
    await expect(start).toBeDisabled()

    release()
    await expect(busy).toHaveCount(0)
    await expect(dialog.getByTestId('cloud-card')).toContainText(/1\s*条任务/)
    // A run the scheduler asked for while the held one ran follows it 300 ms later, and may
    // refuse this recovery once more.
    const done = await recoverOnceNoSyncRuns(page)
    await expect(done.getByText('已恢复 1 条任务、0 个分类')).toBeVisible()
  })

  test('the recovery dialog reads both summaries again when a sync ends while it is open', async ({
    page,
  }) => {
    await openApp(page)
    await addTask(page, '云上任务一')
    await signIn(page, uniqueEmail('recover-fresh'))
    await syncNow(page)

    // The dialog's first read of the cloud (the whole account from its start) is answered as the
    // cloud stands then, but only after the read that follows the sync: a late answer must not
    // bring the old numbers back.
    let releaseFirstRead = () => {}
    const firstReadHeld = new Promise<void>((resolve) => (releaseFirstRead = resolve))
    let reads = 0
    await page.route('**/api/sync/pull?cursor=0&limit=1000*', async (route) => {
      if (reads++ > 0) return route.continue()
      const response = await route.fetch()
      await firstReadHeld
      await route.fulfill({ response })
    })
    await addTask(page, '云上任务二')
    // The sync that carries the second task is held in its push while the dialog opens.
    const release = await holdASync(page, '**/api/sync/push*')
    await panel(page).getByRole('button', { name: '从云端恢复数据' }).click()
    const dialog = page.getByRole('dialog', { name: '从云端恢复数据' })
    const cloudCard = dialog.getByTestId('cloud-card')
    await expect.poll(() => reads).toBe(1)

    release()
    await expect(cloudCard).toContainText(/2\s*条任务/)
    await expect(dialog.getByTestId('device-card')).toContainText(/2\s*条任务/)
    await expect(dialog.getByRole('button', { name: '从云端恢复' })).toBeEnabled()
    const delivered = page.waitForEvent('requestfinished', (request) =>
      request.url().includes('cursor=0&limit=1000'),
    )
    releaseFirstRead()
    await delivered
    // That late answer has reached the page (it showed within a second, before the fix): the
    // numbers hold through the second after it.
    for (let i = 0; i < 15; i++) {
      expect(await cloudCard.textContent()).toMatch(/2\s*条任务/)
      await page.waitForTimeout(100)
    }
  })

  test('recovery from the cloud without a backup brings the tasks back', async ({ page }) => {
    await openApp(page)
    await addCategory(page, '云上分类')
    await addTask(page, '云上任务一')
    await addTask(page, '云上任务二')
    await signIn(page, uniqueEmail('recover'))
    await syncNow(page)

    // The wipe clears the sync's cursor too, so the next sync of this device, begun by the
    // scheduler at any moment, would pull the whole account back before the recovery does (and
    // the dialog, which reads its numbers again after a sync, would show it). This device's own
    // pulls fail from here on; the dialog's and the recovery's reads (pages of 1000) go through.
    await page.route(
      (url) => url.pathname.endsWith('/api/sync/pull') && !url.searchParams.has('limit'),
      (route) => route.abort('internetdisconnected'),
    )
    await openSettings(page)
    await panel(page).getByRole('button', { name: '清空全部本地数据' }).click()
    await panel(page).getByRole('button', { name: '再点一次确认清空全部本地数据' }).click()
    await expect(panel(page).getByRole('status')).toHaveText('本地数据已清空')
    await panel(page).getByRole('button', { name: '从云端恢复数据' }).click()

    const dialog = page.getByRole('dialog', { name: '从云端恢复数据' })
    await expect(dialog.getByTestId('cloud-card')).toContainText(/2\s*条任务\s*· 1 个分类/)
    await expect(dialog.getByTestId('device-card')).toContainText(/0\s*条任务\s*· 0 个分类/)
    await dialog.getByRole('checkbox').uncheck()
    // The scheduler begins a sync again after a failed pull.
    const done = await recoverOnceNoSyncRuns(page)
    await expect(done.getByText('已恢复 2 条任务、1 个分类')).toBeVisible()
    await expect(done.getByText('恢复前未下载本地备份。')).toBeVisible()
    await done.getByRole('button', { name: '完成', exact: true }).click()
    await expect.poll(() => titles(page, '待办')).toEqual(['云上任务一', '云上任务二'])
    await expect(sidebar(page).getByRole('button', { name: '云上分类' })).toBeVisible()
  })
})
