import { expect, test } from '@playwright/test'
import { addTask, openApp, row, signIn, uniqueEmail } from '../browser/helpers'
import { controlledBy, watchApi } from './served'

test.describe.configure({ timeout: 180_000 })

test('without network the page reloads with its tasks, and what was added offline reaches the service and another browser', async ({
  browser,
  page,
  context,
  baseURL,
}) => {
  const origin = new URL(baseURL!).origin
  const api = watchApi(context, origin)
  await openApp(page)
  await addTask(page, '带伞')
  await controlledBy(page)

  await context.setOffline(true)
  await page.reload()
  await expect(page.getByPlaceholder('添加一件小事…')).toBeVisible()
  await expect(row(page, '带伞')).toBeVisible()
  await addTask(page, '断网时记下的事')
  // The API is never answered from the worker: without network a request fails.
  const offline = await page.evaluate(() =>
    fetch('/api/health').then(
      (r) => `answered ${r.status}`,
      (e: Error) => `failed ${e.name}`,
    ),
  )
  expect(offline).toBe('failed TypeError')
  // Any other path is the page, as the service answers it; an API address is not.
  await page.goto('/some/place/in/the/app')
  await expect(row(page, '断网时记下的事')).toBeVisible()
  const probe = await context.newPage()
  await expect(probe.goto('/api/health')).rejects.toThrow(/ERR_INTERNET_DISCONNECTED/)
  await probe.close()
  await context.setOffline(false)

  // Reloaded from the worker, the page still knows its service is this origin's.
  const email = uniqueEmail('served-offline')
  await signIn(page, email)
  const other = await browser.newContext()
  const second = await other.newPage()
  await openApp(second)
  await signIn(second, email)
  await expect(row(second, '带伞')).toBeVisible()
  await expect(row(second, '断网时记下的事')).toBeVisible()

  // Signed in and offline: kept, and sent once the network is back.
  await context.setOffline(true)
  await addTask(page, '地铁里想到的')
  await page.waitForTimeout(500)
  await context.setOffline(false)
  await expect(row(second, '地铁里想到的')).toBeVisible({ timeout: 30_000 })
  await other.close()
  await api.check(page)
  expect(api.seen.length, 'the API was used').toBeGreaterThan(0)
})
