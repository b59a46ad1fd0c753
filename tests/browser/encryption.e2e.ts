import { expect, test, type Page } from '@playwright/test'
import { addTask, openApp, openSettings, row, signIn, titles, uniqueEmail } from './helpers'

// End-to-end encryption in the settings panel, against the real service the tier started:
// one device switches on, the other unlocks by passphrase and then (in a third context) by the
// recovery words; edits travel both ways readable.
const panel = (page: Page) => page.getByRole('dialog', { name: '设置与数据' })
const section = (page: Page) => panel(page).locator('[data-e2e-section]')
const PASSPHRASE = '慢慢来 go slow'

async function closePanel(page: Page) {
  await panel(page).getByRole('button', { name: '关闭' }).click()
}

async function syncNow(page: Page) {
  await openSettings(page)
  await panel(page).getByRole('button', { name: '立即同步' }).click()
  await expect(panel(page).getByRole('button', { name: '立即同步' })).toBeEnabled()
}

/**
 * Opens the switch-on form. The button is disabled while a sync runs, and the scheduler may
 * begin one at any moment (the migration after a sign-in, 2 s after a change): a click checked
 * against the enabled button can land on the disabled one and do nothing. So clicking and
 * looking for the form are one retried step.
 */
async function beginSwitchOn(page: Page) {
  const field = section(page).getByLabel('设置密码短语')
  await expect(async () => {
    if (!(await field.isVisible())) {
      await section(page).getByRole('button', { name: '开启端到端加密' }).click({ timeout: 2_000 })
    }
    await expect(field).toBeVisible({ timeout: 2_000 })
  }).toPass({ timeout: 60_000 })
}

/** Switches encryption on in the settings panel (left open). */
async function switchOn(page: Page, passphrase = PASSPHRASE) {
  await openSettings(page)
  await beginSwitchOn(page)
  await section(page).getByLabel('设置密码短语').fill(passphrase)
  await section(page).getByLabel('再输入一次密码短语').fill(passphrase)
  await section(page).getByRole('button', { name: '下一步' }).click()
  await section(page).getByLabel('我已抄下恢复密钥').check({ timeout: 30_000 })
  await section(page).getByRole('button', { name: '开启加密' }).click()
  await expect(panel(page).getByRole('status')).toHaveText('端到端加密已开启', { timeout: 60_000 })
}

/** Unlocks a device by passphrase in the settings panel, and closes it. */
async function unlock(page: Page, passphrase = PASSPHRASE) {
  await syncNow(page)
  await expect(section(page).locator('[data-e2e-status]')).toHaveText('此设备待解锁')
  await section(page).getByLabel('密码短语').fill(passphrase)
  await section(page).getByRole('button', { name: '解锁', exact: true }).click()
  await expect(panel(page).getByRole('status')).toHaveText('此设备已解锁，正在继续同步', {
    timeout: 30_000,
  })
  await closePanel(page)
}

test.describe('end-to-end encryption', () => {
  test.describe.configure({ timeout: 180_000 })

  test('switched on here, unlocked there by passphrase, by recovery key and by a changed passphrase', async ({
    page,
    browser,
  }) => {
    const email = uniqueEmail('sealed')
    await openApp(page)
    await addTask(page, '给妈妈打电话')
    await signIn(page, email)
    const other = await (await browser.newContext()).newPage()
    await openApp(other)
    await signIn(other, email)
    await expect.poll(() => titles(other, '待办')).toEqual(['给妈妈打电话'])

    await openSettings(page)
    await expect(section(page)).toContainText('同步服务器的管理者仍能看到你的邮箱地址')
    await beginSwitchOn(page)
    await section(page).getByLabel('设置密码短语').fill('short')
    await section(page).getByLabel('再输入一次密码短语').fill('short')
    await section(page).getByRole('button', { name: '下一步' }).click()
    await expect(section(page).getByRole('alert')).toHaveText('密码短语至少需要 8 个字符')
    await section(page).getByLabel('设置密码短语').fill(PASSPHRASE)
    await section(page).getByLabel('再输入一次密码短语').fill(PASSPHRASE)
    await section(page).getByRole('button', { name: '下一步' }).click()
    const words = section(page).locator('[data-recovery-words] li')
    await expect(words).toHaveCount(12, { timeout: 30_000 })
    const recovery = (await words.allTextContents()).map((w) =>
      w.replace(/^\s*\d+\.\s*/, '').trim(),
    )
    const start = section(page).getByRole('button', { name: '开启加密' })
    await expect(start).toBeDisabled()
    await section(page).getByLabel('我已抄下恢复密钥').check()
    await start.click()
    await expect(panel(page).getByRole('status')).toHaveText('端到端加密已开启', {
      timeout: 60_000,
    })
    await expect(section(page).locator('[data-e2e-status]')).toHaveText('已开启')
    await closePanel(page)

    // The other device learns it at its next sync, stops, and asks to be unlocked.
    await syncNow(other)
    await expect(section(other).locator('[data-e2e-status]')).toHaveText('此设备待解锁')
    await expect(panel(other).locator('[data-sync-error]')).toContainText(
      '请在「设置与数据」中输入密码短语解锁',
    )
    await section(other).getByLabel('密码短语').fill('not the passphrase')
    await section(other).getByRole('button', { name: '解锁', exact: true }).click()
    await expect(section(other).getByRole('alert')).toHaveText('密码短语不正确，请重试', {
      timeout: 30_000,
    })
    await section(other).getByLabel('密码短语').fill(PASSPHRASE)
    await section(other).getByRole('button', { name: '解锁', exact: true }).click()
    await expect(panel(other).getByRole('status')).toHaveText('此设备已解锁，正在继续同步', {
      timeout: 30_000,
    })
    await closePanel(other)

    // Edits both ways, readable on each side.
    await addTask(other, '牛奶和鸡蛋')
    await syncNow(other)
    await closePanel(other)
    await syncNow(page)
    await closePanel(page)
    await expect.poll(() => titles(page, '待办')).toEqual(['给妈妈打电话', '牛奶和鸡蛋'])
    const r = row(page, '给妈妈打电话')
    await r.getByRole('button', { name: '编辑' }).click()
    await r.getByPlaceholder('任务标题').fill('给妈妈打电话（周日）')
    await r.getByRole('button', { name: '保存' }).click()
    await syncNow(page)
    await closePanel(page)
    await syncNow(other)
    await closePanel(other)
    await expect.poll(() => titles(other, '待办')).toContain('给妈妈打电话（周日）')

    // A live change: the other device shows it without being asked to sync.
    await addTask(page, '实时的任务')
    await expect.poll(() => titles(other, '待办'), { timeout: 30_000 }).toContain('实时的任务')

    // A third browser: the recovery words, typed in capitals.
    const third = await (await browser.newContext()).newPage()
    await openApp(third)
    await signIn(third, email)
    await openSettings(third)
    await expect(section(third).locator('[data-e2e-status]')).toHaveText('此设备待解锁')
    await section(third).getByRole('button', { name: '使用恢复密钥' }).click()
    await section(third).getByLabel('恢复密钥').fill(recovery.join(' ').toUpperCase())
    await section(third).getByRole('button', { name: '解锁', exact: true }).click()
    await expect(panel(third).getByRole('status')).toHaveText('此设备已解锁，正在继续同步', {
      timeout: 30_000,
    })
    await closePanel(third)
    await expect
      .poll(async () => (await titles(third, '待办')).sort())
      .toEqual(['给妈妈打电话（周日）', '实时的任务', '牛奶和鸡蛋'].sort())

    // Having needed the words, the third sets a new passphrase: typed twice alike, or refused.
    await openSettings(third)
    await section(third).getByRole('button', { name: '更改密码短语' }).click()
    const fresh = section(third).getByLabel('新的密码短语', { exact: true })
    const freshAgain = section(third).getByLabel('再输入一次新的密码短语')
    await fresh.fill('a newer passphrase')
    await freshAgain.fill('a newer passphrase!')
    await section(third).getByRole('button', { name: '更改', exact: true }).click()
    await expect(section(third).getByRole('alert')).toHaveText('两次输入的密码短语不一致')
    await freshAgain.fill('a newer passphrase')
    await section(third).getByRole('button', { name: '更改', exact: true }).click()
    await expect(panel(third).getByRole('status')).toHaveText(
      '密码短语已更改；其他设备无需重新解锁',
      { timeout: 30_000 },
    )
    await closePanel(third)
    // A fourth device: the old passphrase no longer opens the key, the new one does.
    const fourth = await (await browser.newContext()).newPage()
    await openApp(fourth)
    await signIn(fourth, email)
    await openSettings(fourth)
    await section(fourth).getByLabel('密码短语').fill(PASSPHRASE)
    await section(fourth).getByRole('button', { name: '解锁', exact: true }).click()
    await expect(section(fourth).getByRole('alert')).toHaveText('密码短语不正确，请重试', {
      timeout: 30_000,
    })
    await closePanel(fourth)
    await unlock(fourth, 'a newer passphrase')
    await expect.poll(async () => (await titles(fourth, '待办')).length).toBe(3)
    for (const device of [other, third, fourth]) await device.context().close()
  })

  test('a new device paired by a short code; both screens show the same number', async ({
    page,
    browser,
  }) => {
    const email = uniqueEmail('paired')
    await openApp(page)
    await addTask(page, '配对前的任务')
    await signIn(page, email)
    await openSettings(page)
    await beginSwitchOn(page)
    await section(page).getByLabel('设置密码短语').fill(PASSPHRASE)
    await section(page).getByLabel('再输入一次密码短语').fill(PASSPHRASE)
    await section(page).getByRole('button', { name: '下一步' }).click()
    await section(page).getByLabel('我已抄下恢复密钥').check({ timeout: 30_000 })
    await section(page).getByRole('button', { name: '开启加密' }).click()
    await expect(panel(page).getByRole('status')).toHaveText('端到端加密已开启', {
      timeout: 60_000,
    })

    const fresh = await (await browser.newContext()).newPage()
    await openApp(fresh)
    await signIn(fresh, email)
    await openSettings(fresh)
    await section(fresh).getByRole('button', { name: '用已解锁的设备配对' }).click()
    const code = section(fresh).locator('[data-pair-code]')
    await expect(code).toHaveText(/^[2-9A-Z]{4}-[2-9A-Z]{4}$/)

    await section(page).getByRole('button', { name: '配对新设备' }).click()
    await section(page)
      .getByLabel('配对码')
      .fill((await code.textContent())!.trim().toLowerCase())
    await section(page).getByRole('button', { name: '配对', exact: true }).click()
    const shownHolder = section(page).locator('[data-pair-confirmation]')
    const shownNew = section(fresh).locator('[data-pair-confirmation]')
    await expect(shownHolder).toHaveText(/^\d{3} \d{3}$/, { timeout: 15_000 })
    await expect(shownNew).toHaveText((await shownHolder.textContent())!, { timeout: 15_000 })
    await section(page).getByRole('button', { name: '确认码一致，发送密钥' }).click()
    await expect(panel(page).getByRole('status')).toHaveText('密钥已发送，请在新设备上确认接收')
    await section(fresh)
      .getByRole('button', { name: '确认码一致，接收密钥' })
      .click({ timeout: 15_000 })
    await expect(panel(fresh).getByRole('status')).toHaveText('配对完成，此设备已解锁', {
      timeout: 30_000,
    })
    await closePanel(fresh)
    await expect.poll(() => titles(fresh, '待办')).toEqual(['配对前的任务'])
    await fresh.context().close()
  })

  test('every way in lost: a new key from this device, only after the address is typed', async ({
    page,
    browser,
  }) => {
    const email = uniqueEmail('lost')
    await openApp(page)
    await addTask(page, '只在旧密钥下的任务')
    await signIn(page, email)
    await openSettings(page)
    await beginSwitchOn(page)
    await section(page).getByLabel('设置密码短语').fill('a passphrase nobody kept')
    await section(page).getByLabel('再输入一次密码短语').fill('a passphrase nobody kept')
    await section(page).getByRole('button', { name: '下一步' }).click()
    await section(page).getByLabel('我已抄下恢复密钥').check({ timeout: 30_000 })
    await section(page).getByRole('button', { name: '开启加密' }).click()
    await expect(panel(page).getByRole('status')).toHaveText('端到端加密已开启', {
      timeout: 60_000,
    })
    await page.context().close()

    const left = await (await browser.newContext()).newPage()
    await openApp(left)
    await addTask(left, '此设备上的任务')
    await signIn(left, email)
    await openSettings(left)
    await section(left).getByRole('button', { name: '密码短语和恢复密钥都找不到了？' }).click()
    await expect(section(left)).toContainText('云端的加密副本谁也无法打开')
    const next = section(left).getByRole('button', { name: '下一步' })
    await section(left).getByLabel('输入邮箱地址以确认').fill('someone-else@example.com')
    await expect(next).toBeDisabled()
    await section(left).getByLabel('输入邮箱地址以确认').fill(email.toUpperCase())
    await section(left).getByLabel('新的密码短语', { exact: true }).fill('a new passphrase')
    await section(left).getByLabel('再输入一次新的密码短语').fill('a new passphrase')
    await next.click()
    await section(left).getByLabel('我已抄下恢复密钥').check({ timeout: 30_000 })
    await section(left).getByRole('button', { name: '删除旧副本并重新开始' }).click()
    await expect(panel(left).getByRole('status')).toHaveText('已用此设备的任务重新开始加密', {
      timeout: 60_000,
    })
    await expect(section(left).locator('[data-e2e-status]')).toHaveText('已开启')
    await closePanel(left)
    await expect.poll(() => titles(left, '待办')).toEqual(['此设备上的任务'])
    await left.context().close()
  })

  test('a conflict on an encrypted account shows both copies, readable', async ({
    page,
    browser,
  }) => {
    const email = uniqueEmail('sealed-conflict')
    await openApp(page)
    await addTask(page, '共享任务')
    await signIn(page, email)
    const other = await (await browser.newContext()).newPage()
    await openApp(other)
    await signIn(other, email)
    await switchOn(page)
    await closePanel(page)
    await unlock(other)
    await expect.poll(() => titles(other, '待办')).toEqual(['共享任务'])

    // Offline, this device edits the version the other one edits too; back online its push is
    // refused, and the stored copy comes sealed and is opened for the dialog.
    await page.context().setOffline(true)
    const edit = async (p: Page, from: string, to: string) => {
      const r = row(p, from)
      await r.getByRole('button', { name: '编辑' }).click()
      await r.getByPlaceholder('任务标题').fill(to)
      await r.getByRole('button', { name: '保存' }).click()
      await expect(row(p, to)).toBeVisible()
    }
    await edit(other, '共享任务', '乙的标题')
    await syncNow(other)
    await closePanel(other)
    await edit(page, '共享任务', '甲的标题')
    await page.context().setOffline(false)
    const dialog = page.getByRole('dialog', { name: '1 处内容需要你决定' })
    await expect(dialog).toBeVisible({ timeout: 15_000 })
    await expect(dialog.getByRole('button', { name: '此设备：甲的标题' })).toContainText('甲的标题')
    await expect(dialog.getByRole('button', { name: '云端：甲的标题' })).toContainText('乙的标题')
    await dialog.getByRole('button', { name: '云端：甲的标题' }).click()
    await dialog.getByRole('button', { name: '应用选择并同步' }).click()
    await expect(dialog).toHaveCount(0)
    await expect.poll(() => titles(page, '待办')).toEqual(['乙的标题'])
    await other.context().close()
  })
})
