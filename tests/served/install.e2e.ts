import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium, expect, test } from '@playwright/test'
import { openApp } from '../browser/helpers'
import { controlledBy } from './served'

// Width and height from a PNG's header chunk.
function pngSize(bytes: Buffer): [number, number] {
  expect(bytes.subarray(1, 4).toString('latin1')).toBe('PNG')
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)]
}

test('the manifest and its icons load and are what they say', async ({ page, request }) => {
  await openApp(page)
  const href = await page.locator('link[rel="manifest"]').getAttribute('href')
  expect(href).toBeTruthy()
  const manifestUrl = new URL(href!, page.url())
  const reply = await request.get(manifestUrl.href)
  expect(reply.status()).toBe(200)
  expect(reply.headers()['content-type']).toMatch(/^application\/manifest\+json/)
  expect(reply.headers()['cache-control']).toBe('no-cache')
  const manifest = await reply.json()
  expect(manifest).toMatchObject({
    name: 'Tavo',
    display: 'standalone',
    theme_color: '#FDF8EF',
    background_color: '#FFFCF7',
    lang: 'zh-CN',
  })
  expect(manifest.description).toMatch(/[\u4e00-\u9fff]/)
  // Relative addresses: the app is the whole origin it was served from.
  const origin = new URL(page.url()).origin
  expect(new URL(manifest.start_url, manifestUrl).href).toBe(`${origin}/`)
  expect(new URL(manifest.scope, manifestUrl).href).toBe(`${origin}/`)

  const icons: { src: string; sizes: string; type: string; purpose: string }[] = manifest.icons
  const found = []
  for (const icon of icons) {
    const image = await request.get(new URL(icon.src, manifestUrl).href)
    expect(image.status(), icon.src).toBe(200)
    expect(image.headers()['content-type']).toBe(icon.type)
    const [width, height] = pngSize(await image.body())
    expect(`${width}x${height}`, icon.src).toBe(icon.sizes)
    found.push(`${icon.sizes} ${icon.purpose}`)
  }
  expect(found.sort()).toEqual(['192x192 any', '512x512 any', '512x512 maskable'])
})

test('chromium finds Tavo installable, with the worker controlling the page', async ({
  baseURL,
}, testInfo) => {
  // A profile of its own: chromium installs nothing from the private windows tests run in.
  const profile = mkdtempSync(join(tmpdir(), 'tavo-install-'))
  const context = await chromium.launchPersistentContext(profile, {
    ...testInfo.project.use.launchOptions,
    baseURL,
  })
  try {
    const page = context.pages()[0] ?? (await context.newPage())
    await openApp(page)
    await controlledBy(page)
    const cdp = await context.newCDPSession(page)
    const parsed = await cdp.send('Page.getAppManifest')
    expect(parsed.errors).toEqual([])
    expect(parsed.url).toBe(new URL('/manifest.webmanifest', baseURL).href)
    const { installabilityErrors } = await cdp.send('Page.getInstallabilityErrors')
    expect(installabilityErrors).toEqual([])
  } finally {
    await context.close()
    rmSync(profile, { recursive: true, force: true })
  }
})

test('the service worker and its build are revalidated on every load', async ({ request }) => {
  const worker = await request.get('/sw.js')
  expect(worker.status()).toBe(200)
  expect(worker.headers()['content-type']).toMatch(/^text\/javascript/)
  expect(worker.headers()['cache-control']).toBe('no-cache')
  // It keeps the build (the page, its assets, the icons, the manifest) and names no API path.
  const source = await worker.text()
  const index = await (await request.get('/index.html')).text()
  for (const asset of index.matchAll(/(?:src|href)="\/(assets\/[^"]+)"/g))
    expect(source).toContain(`"${asset[1]}"`)
  for (const file of ['index.html', 'manifest.webmanifest', 'icon-maskable-512.png'])
    expect(source).toContain(`"${file}"`)
  expect(source).not.toContain('content-security-policy.txt')
})

test('the manifest’s shortcuts, share target and screenshots lead where they say', async ({
  page,
  request,
}) => {
  await openApp(page)
  const manifestUrl = new URL(
    (await page.locator('link[rel="manifest"]').getAttribute('href'))!,
    page.url(),
  )
  const manifest = await (await request.get(manifestUrl.href)).json()
  expect(manifest.user_preferences.color_scheme_dark).toEqual({
    theme_color: '#23201D',
    background_color: '#1C1A17',
  })
  const shortcuts: { name: string; url: string }[] = manifest.shortcuts
  expect(shortcuts.map((s) => s.name)).toEqual(['新建任务', '今天'])
  for (const shot of manifest.screenshots as {
    src: string
    sizes: string
    form_factor: string
  }[]) {
    const image = await request.get(new URL(shot.src, manifestUrl).href)
    expect(image.status(), shot.src).toBe(200)
    expect(pngSize(await image.body()).join('x'), shot.src).toBe(shot.sizes)
  }
  expect(manifest.screenshots.map((s: { form_factor: string }) => s.form_factor).sort()).toEqual([
    'narrow',
    'wide',
  ])

  const origin = new URL(page.url()).origin
  const title = page.getByPlaceholder('添加一件小事…')
  // 新建任务: the composer open and typing in the title; the address back to the page's.
  await page.goto(new URL(shortcuts[0]!.url, manifestUrl).href)
  await expect(title).toBeFocused()
  await expect(page.getByPlaceholder('备注（可选）')).toBeVisible()
  expect(page.url()).toBe(`${origin}/`)
  await page.goto(new URL(shortcuts[1]!.url, manifestUrl).href)
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('今天')
  expect(page.url()).toBe(`${origin}/`)

  // Shared text arrives as the share target's GET and fills the composer in.
  const share = manifest.share_target
  expect(share.method).toBe('GET')
  const target = new URL(share.action, manifestUrl)
  target.search = new URLSearchParams({
    [share.params.title]: '读这篇文章',
    [share.params.text]: '周末读完',
    [share.params.url]: 'https://example.com/a',
  }).toString()
  await page.goto(target.href)
  await expect(title).toHaveValue('读这篇文章')
  await expect(page.getByPlaceholder('备注（可选）')).toHaveValue('周末读完\nhttps://example.com/a')
  expect(page.url()).toBe(`${origin}/`)
  await title.press('Enter')
  await expect(page.getByText('读这篇文章', { exact: true })).toBeVisible()
})
