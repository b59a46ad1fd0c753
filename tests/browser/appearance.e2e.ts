// Light or dark: the system's choice, or this device's own from the settings, from the very first
// frame of a start, in every tab of the page.
import { expect, test, type Page } from '@playwright/test'
import { openApp, openSettings } from './helpers'
import { DARK, LIGHT, channels } from '../../ui/palette'

const rgb = (hex: string) => `rgb(${channels(hex).split(' ').join(', ')})`
const ground = (page: Page) =>
  page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor)
const barColour = (page: Page) =>
  page.evaluate(() =>
    [...document.querySelectorAll<HTMLMetaElement>('meta[name="theme-color"]')].map(
      (m) => m.content,
    ),
  )

test.describe('appearance', () => {
  // The worker would serve the app's script past the route that holds it back.
  test.use({ colorScheme: 'dark', serviceWorkers: 'block' })

  test('follows the system, takes the device’s choice, and keeps it from the first frame', async ({
    page,
    context,
  }) => {
    await openApp(page)
    expect(await ground(page)).toBe(rgb(DARK.cream[50]))
    await openSettings(page)
    const choices = page.getByRole('group', { name: '外观' })
    await expect(choices.getByRole('button', { name: '跟随系统' })).toHaveAttribute(
      'aria-pressed',
      'true',
    )
    await choices.getByRole('button', { name: '浅色' }).click()
    await expect.poll(() => ground(page)).toBe(rgb(LIGHT.cream[50]))
    expect(await barColour(page)).toEqual([LIGHT.cream[100], LIGHT.cream[100]])

    // Another tab follows; a start shows the choice before the app's script has run.
    const other = await context.newPage()
    await other.route('**/assets/*.js', async (route) => {
      await new Promise((resolve) => setTimeout(resolve, 1500))
      await route.continue()
    })
    // The app's module holds the document's load back; its markup is in before that.
    await other.goto('/', { waitUntil: 'commit' })
    await other.locator('#app').waitFor({ state: 'attached' })
    expect(await other.locator('#app').innerHTML()).toBe('')
    expect(await ground(other)).toBe(rgb(LIGHT.cream[50]))
    await expect(other.getByPlaceholder('添加一件小事…')).toBeVisible()

    await choices.getByRole('button', { name: '深色' }).click()
    await expect.poll(() => ground(other)).toBe(rgb(DARK.cream[50]))
    await choices.getByRole('button', { name: '跟随系统' }).click()
    await page.emulateMedia({ colorScheme: 'light' })
    await expect.poll(() => ground(page)).toBe(rgb(LIGHT.cream[50]))
    expect(await barColour(page)).toEqual([LIGHT.cream[100], DARK.cream[100]])
  })
})
