import { test, expect } from '@playwright/test'

test('the built page mounts with its language', async ({ page }) => {
  await page.goto('/')
  await expect(page.locator('html')).toHaveAttribute('lang', 'zh-CN')
  await expect(page.locator('#app')).not.toBeEmpty()
})
