import { expect, test, type Page } from '@playwright/test'
import { addTask, row } from '../browser/helpers'
import { binaries, buildScript, controlledBy, freePort, Service } from './served'

test.describe.configure({ timeout: 120_000 })

const UPDATED = 'Tavo 已更新，重新载入即可使用新版本'
const notice = (page: Page) => page.locator('[data-notice]').filter({ hasText: UPDATED })

/** What the worker keeps: the build's assets by name. */
const keptAssets = (page: Page) =>
  page.evaluate(async () => {
    const names: string[] = []
    for (const cache of await caches.keys())
      for (const request of await (await caches.open(cache)).keys()) {
        const path = new URL(request.url).pathname
        if (path.startsWith('/assets/')) names.push(path)
      }
    return names.sort()
  })

test('a new build served after a restart is offered once, and the reload runs only the new build', async ({
  page,
  context,
}) => {
  const { current, next } = binaries()
  const service = new Service(await freePort())
  try {
    await service.start(current)
    await page.goto(service.origin)
    await expect(page.getByPlaceholder('添加一件小事…')).toBeVisible()
    await addTask(page, '换版本前的事')
    await controlledBy(page)
    const oldScript = await buildScript(page)
    const oldAssets = await keptAssets(page)

    await service.stop()
    await service.start(next)
    const newIndex = await (await fetch(`${service.origin}/index.html`)).text()
    const newScript = /<script type="module" crossorigin src="([^"]+)"/.exec(newIndex)![1]!
    expect(newScript).not.toBe(oldScript)

    // Back from a moment without network, the page asks whether a new build is served.
    await context.setOffline(true)
    await context.setOffline(false)
    await expect(notice(page)).toBeVisible({ timeout: 30_000 })
    // The open page keeps running its own build until the person reloads.
    expect(await buildScript(page)).toBe(oldScript)
    await context.setOffline(true)
    await context.setOffline(false)
    await page.waitForTimeout(1000)
    await expect(notice(page)).toHaveCount(1)

    await notice(page).getByRole('button', { name: '重新载入' }).click()
    await expect.poll(() => buildScript(page).catch(() => '')).toBe(newScript)
    await expect(page.getByPlaceholder('添加一件小事…')).toBeVisible()
    await expect(row(page, '换版本前的事')).toBeVisible()
    await expect(notice(page)).toHaveCount(0)
    // The new worker controls the page and keeps the new build only.
    expect(await page.evaluate(() => navigator.serviceWorker.controller?.state)).toBe('activated')
    const newAssets = await keptAssets(page)
    expect(newAssets).toContain(newScript)
    expect(newAssets.filter((a) => oldAssets.includes(a) && a.endsWith('.js'))).toEqual([])

    // Once taken over, a reload brings no second offer.
    await page.reload()
    await expect(page.getByPlaceholder('添加一件小事…')).toBeVisible()
    await page.waitForTimeout(1000)
    await expect(notice(page)).toHaveCount(0)
  } finally {
    await service.close()
  }
})
