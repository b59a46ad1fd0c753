import { expect, test } from '@playwright/test'
import { addTask, openApp, openSettings, row, signIn, uniqueEmail } from '../browser/helpers'
import { controlledBy } from './served'

test.describe.configure({ timeout: 120_000 })

test('the main flows raise no policy violation, and a task title is only ever text', async ({
  page,
}) => {
  // Recorded from the first moment of every load, before any page script runs.
  await page.addInitScript(() => {
    const seen: string[] = []
    ;(window as unknown as { __violations: string[] }).__violations = seen
    document.addEventListener('securitypolicyviolation', (e) =>
      seen.push(`${e.violatedDirective} ${e.blockedURI}`),
    )
  })
  const violations = () =>
    page.evaluate(() => (window as unknown as { __violations: string[] }).__violations)
  const dialogs: string[] = []
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message())
    void dialog.dismiss()
  })

  await openApp(page)
  const hostile = '<img src=x onerror=alert(1)>'
  await addTask(page, hostile)
  await addTask(page, '买牛奶')
  await row(page, '买牛奶').getByRole('button', { name: '标记为完成' }).click()
  await expect(row(page, '买牛奶').getByRole('button', { name: '标记为未完成' })).toBeVisible()
  await row(page, hostile).getByRole('button', { name: '删除' }).click()
  await page.getByRole('button', { name: '撤销' }).click()
  expect(await violations()).toEqual([])
  await controlledBy(page)
  await signIn(page, uniqueEmail('served-policy'))
  await openSettings(page)
  await page
    .getByRole('dialog', { name: '设置与数据' })
    .getByRole('button', { name: '关闭' })
    .click()
  await page.reload()
  await expect(row(page, hostile)).toBeVisible()

  expect(await violations()).toEqual([])
  expect(dialogs).toEqual([])
  // Drawn as its own characters, never as an element.
  await expect(row(page, hostile).locator('p')).toHaveText(hostile)
  expect(await page.locator('img[src="x"]').count()).toBe(0)
})
