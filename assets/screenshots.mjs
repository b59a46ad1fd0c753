// The pictures of the richer install dialog (the manifest's screenshots): the built page with a
// few tasks, wide and narrow. `npm run screenshots` draws them from build/page into assets/public,
// where they are committed like the icons.
import { mkdir } from 'node:fs/promises'

export const SCREENSHOTS = [
  {
    name: 'screenshots/wide.png',
    width: 1280,
    height: 800,
    formFactor: 'wide',
    label: 'Tavo 的今天：几件小事，慢慢来',
  },
  {
    name: 'screenshots/narrow.png',
    width: 390,
    height: 844,
    formFactor: 'narrow',
    label: '在手机上记下一件小事',
  },
]

/** The built page on a free loopback port; any path that is no file is the page. */
async function serve(root) {
  const { createServer } = await import('node:http')
  const { readFile } = await import('node:fs/promises')
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' }
  const server = createServer(async (request, response) => {
    const path = new URL(request.url, 'http://x').pathname.slice(1)
    let file = path === '' || path.includes('..') ? 'index.html' : path
    let body
    try {
      body = await readFile(new URL(file, root))
    } catch {
      file = 'index.html'
      body = await readFile(new URL(file, root))
    }
    const type = types[file.slice(file.lastIndexOf('.'))] ?? 'application/octet-stream'
    response.writeHead(200, { 'content-type': type }).end(body)
  })
  await new Promise((done) => server.listen(0, '127.0.0.1', done))
  return server
}

const TASKS = ['给绿萝浇水', '取快递', '读完那本小说的最后一章', '周五前交周报']

if (process.argv[1] && new URL(`file://${process.argv[1]}`).href === import.meta.url) {
  const { chromium } = await import('playwright-core')
  const { chromiumArgs, chromiumPath } = await import('../tests/shared/chromium.mjs')
  const server = await serve(new URL('../build/page/', import.meta.url))
  const address = `http://127.0.0.1:${server.address().port}/`
  const browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs })
  await mkdir(new URL('./public/screenshots/', import.meta.url), { recursive: true })
  try {
    for (const shot of SCREENSHOTS) {
      const narrow = shot.formFactor === 'narrow'
      const context = await browser.newContext({
        viewport: { width: shot.width, height: shot.height },
        deviceScaleFactor: 1,
        hasTouch: narrow,
        isMobile: narrow,
        colorScheme: 'light',
      })
      const page = await context.newPage()
      await page.goto(address)
      const input = page.getByPlaceholder('添加一件小事…')
      for (const title of [...TASKS].reverse()) {
        await input.fill(title)
        await input.press('Enter')
      }
      await input.blur()
      await page.getByRole('button', { name: '标记为完成' }).last().click()
      await page.waitForTimeout(600)
      await page.screenshot({ path: new URL(`./public/${shot.name}`, import.meta.url).pathname })
      await context.close()
    }
  } finally {
    await browser.close()
    await new Promise((done) => server.close(done))
  }
}
