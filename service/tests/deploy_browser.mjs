// The page in chromium through the deployment deploy_test.py runs: two devices (browser contexts)
// open the proxy's https address, sign in with development codes and see each other's tasks live,
// also after one instance behind the proxy is stopped. deploy_test.py drives the steps that happen
// outside the browser through stdin and stdout, one word a line:
//   node deploy_browser.mjs URL SPKI EMAIL
//   -> stop        both devices are signed in and a change arrived live; stop an instance now
//   <- stopping    SIGTERM sent; a task is added while the instance drains
//   -> added
//   <- moved       the instance has ended and the survivor holds both devices' streams
//   -> {"titles": [...]} the titles both devices show at the end
// Anything that goes wrong ends the script with a message on stderr and a non-zero status.
import { chromium } from 'playwright-core'
import { createInterface } from 'node:readline'
import { chromiumArgs, chromiumPath } from '../../tests/shared/chromium.mjs'

const [url, spki, email] = process.argv.slice(2)
if (!url || !spki || !email) {
  console.error('usage: deploy_browser.mjs URL SPKI-SHA256-BASE64 EMAIL')
  process.exit(2)
}
const origin = new URL(url).origin
const input = createInterface({ input: process.stdin })[Symbol.asyncIterator]()

async function say(word, answer) {
  process.stdout.write(`${word}\n`)
  const { value, done } = await input.next()
  if (done || value.trim() !== answer) throw new Error(`after "${word}" expected "${answer}", got "${value}"`)
}

function fail(message) {
  throw new Error(message)
}

// Counts the window events that would make the page sync without any change event.
const countTriggers = () => {
  window.__triggers = 0
  for (const kind of ['focus', 'online']) window.addEventListener(kind, () => window.__triggers++)
  document.addEventListener('visibilitychange', () => window.__triggers++)
}

const browser = await chromium.launch({
  executablePath: chromiumPath,
  // The test's self-signed certificate is trusted by its key alone.
  args: [...chromiumArgs, `--ignore-certificate-errors-spki-list=${spki}`],
})

class Device {
  constructor(name, context, page) {
    this.name = name
    this.context = context
    this.page = page
    this.problems = []
    this.streams = [] // replies to GET /api/sync/events, in order
    page.on('request', (request) => {
      const target = request.url()
      if (target.includes('/api/') && !target.startsWith(`${origin}/api/`))
        this.problems.push(`request to another service: ${target}`)
    })
    page.on('response', (response) => {
      if (new URL(response.url()).pathname === '/api/sync/events')
        this.streams.push({ status: response.status(), type: response.headers()['content-type'] })
    })
    page.on('console', (message) => {
      if (/Content Security Policy/i.test(message.text())) this.problems.push(message.text())
    })
    page.on('pageerror', (error) => this.problems.push(`page error: ${error.message}`))
  }

  static async open(name) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } })
    await context.addInitScript(countTriggers)
    const device = new Device(name, context, await context.newPage())
    const reply = await device.page.goto(url)
    if (reply?.status() !== 200) fail(`${name}: the page answered ${reply?.status()}`)
    await device.page.getByPlaceholder('添加一件小事…').waitFor()
    await device.page.locator('.animate-pulse').first().waitFor({ state: 'detached' })
    return device
  }

  async signIn() {
    const page = this.page
    await page.getByRole('button', { name: '设置与数据' }).click()
    await page
      .getByRole('dialog', { name: '设置与数据' })
      .getByRole('button', { name: '开启云端同步' })
      .click()
    const dialog = page.getByRole('dialog', { name: '开启云端同步' })
    await dialog.getByLabel('邮箱地址').fill(email)
    await dialog.getByRole('button', { name: '发送验证码' }).click()
    const notice = dialog.getByText(/开发模式验证码：/)
    await notice.waitFor()
    const code = ((await notice.textContent()) ?? '').replace('开发模式验证码：', '').trim()
    await dialog.getByLabel('验证码').fill(code)
    await dialog.getByRole('button', { name: '登录并同步' }).click()
    await dialog.waitFor({ state: 'detached' })
    // Served by the service, the page's service is its own origin's /api, with no address set.
    const panel = page.getByRole('dialog', { name: '设置与数据' })
    if (await panel.isVisible()) await panel.getByRole('button', { name: '关闭' }).click()
  }

  async add(title) {
    const field = this.page.getByPlaceholder('添加一件小事…')
    await field.click()
    await field.fill(title)
    await field.press('Enter')
    await this.page.waitForFunction((f) => f.value === '', await field.elementHandle())
  }

  row(title) {
    return this.page
      .getByRole('listitem')
      .filter({ has: this.page.getByText(title, { exact: true }) })
  }

  /** Waits until the task shows here with no reload and no window event that syncs. */
  async sees(title, timeout = 20_000) {
    try {
      await this.row(title).waitFor({ timeout })
    } catch {
      fail(`${this.name} did not show "${title}" within ${timeout} ms`)
    }
    const triggers = await this.page.evaluate(() => window.__triggers)
    if (triggers !== 0) fail(`${this.name} saw ${triggers} window events that sync`)
  }

  async resetTriggers() {
    await this.page.evaluate(() => void (window.__triggers = 0))
  }

  async titles() {
    return this.page
      .getByRole('list', { name: '待办' })
      .getByRole('listitem')
      .evaluateAll((items) => items.map((item) => item.querySelector('p')?.textContent?.trim() ?? ''))
  }
}

try {
  const a = await Device.open('device A')
  const b = await Device.open('device B')
  for (const device of [a, b]) await device.signIn()
  for (const device of [a, b]) await device.resetTriggers()

  await a.add('经代理添加')
  await b.sees('经代理添加')
  await b.add('经代理回复')
  await a.sees('经代理回复')
  for (const device of [a, b]) {
    const first = device.streams[0]
    if (first?.status !== 200 || !first.type?.startsWith('text/event-stream'))
      fail(`${device.name}: the change stream through the proxy answered ${JSON.stringify(first)}`)
  }
  const streamsBefore = a.streams.length + b.streams.length

  await say('stop', 'stopping')
  // Sent while the instance drains: acknowledged or retried by the page, never lost.
  await a.add('停止时添加')
  await say('added', 'moved')
  // The survivor counts a stream once it has taken the request; the page hears the reply's head
  // a moment later, through the proxy, so the count here may trail for a while under load.
  const moved = Date.now() + 15_000
  while (a.streams.length + b.streams.length <= streamsBefore && Date.now() < moved)
    await new Promise((resolve) => setTimeout(resolve, 100))
  if (a.streams.length + b.streams.length <= streamsBefore)
    fail('no device opened a new change stream after the instance stopped')
  await b.sees('停止时添加', 30_000)
  await a.add('停止之后添加')
  await b.sees('停止之后添加')
  await b.add('另一台停止之后添加')
  await a.sees('另一台停止之后添加')

  const shown = { a: await a.titles(), b: await b.titles() }
  if (JSON.stringify([...shown.a].sort()) !== JSON.stringify([...shown.b].sort()))
    fail(`the devices disagree: ${JSON.stringify(shown)}`)
  const problems = [...a.problems, ...b.problems]
  if (problems.length > 0) fail(`problems in the pages:\n${problems.join('\n')}`)
  process.stdout.write(`${JSON.stringify({ titles: shown.a })}\n`)
} catch (error) {
  console.error(error instanceof Error ? error.stack : error)
  process.exitCode = 1
} finally {
  await browser.close()
  input.return?.()
  process.stdin.destroy()
}
