// The main screen with 10,000 tasks and 20 categories in chromium: time to the first drawn list,
// against a bare floor page that reads the same tasks with one getAll and draws 30 rows (loaded
// in turn with Tavo, so both see the same load on the machine), and the time from an input until
// the screen shows its result; the first list also in the dark appearance. Run by bench/60-ui.sh.
import { loadavg } from 'node:os'
import { launchChromium, servePage } from './browser'
import { CATEGORIES, TASKS, firstList, markFirstRow, seed } from './ui-common'

const TRIES = Number(process.env.TAVO_BENCH_TRIES) || 15
const pageDir = process.env.TAVO_PAGE_DIR || 'build/bench-page'

/** The value at rank `q` (0..1) of the sorted figures, nearest rank. */
const quantile = (xs: number[], q: number) => {
  const s = xs.slice().sort((a, b) => a - b)
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))] as number
}
const median = (xs: number[]) => quantile(xs, 0.5)
const p90 = (xs: number[]) => quantile(xs, 0.9)

// In-page timing: run an input, then wait until `done` holds after a DOM change and one frame.
const installProbe = () => {
  const w = window as unknown as Record<string, unknown>
  w.__measure = (act: () => void, done: () => boolean) =>
    new Promise<number>((resolve) => {
      const t0 = performance.now()
      const finish = () =>
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0))
      const observer = new MutationObserver(() => {
        if (done()) {
          observer.disconnect()
          finish()
        }
      })
      observer.observe(document.body, { childList: true, subtree: true, characterData: true })
      act()
      if (done()) {
        observer.disconnect()
        finish()
      }
    })
}

async function main() {
  const server = await servePage(pageDir)
  const browser = await launchChromium()
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 860 } })
    await page.addInitScript(markFirstRow)
    const app = server.resolvedUrls!.local[0]!
    await page.goto(app)
    await page.getByPlaceholder('添加一件小事…').waitFor()
    await seed(page)
    const loadAtStart = loadavg()[0]!

    const floors: number[] = []
    const loads: number[] = []
    for (let i = 0; i < TRIES; i++) {
      floors.push(await firstList(page, new URL('floor.html', app).href))
      loads.push(await firstList(page, app))
    }
    const cell = (x: number) => x.toFixed(1).padStart(8)
    const line = (label: string, xs: number[], target = '') =>
      console.log(`  ${label.padEnd(32)} ${cell(median(xs))} ${cell(p90(xs))}   ${target}`)
    console.log(
      `main screen in chromium, ${TASKS.toLocaleString('en')} tasks, ${CATEGORIES} categories, ` +
        `${TRIES} tries each (load average ${loadAtStart.toFixed(1)} at the start, ${loadavg()[0]!.toFixed(1)} now):`,
    )
    console.log(`  ${''.padEnd(32)} ${'median'.padStart(8)} ${'p90'.padStart(8)}   goal`)
    line('floor page: first 30 rows, ms', floors)
    line('Tavo: first drawn list, ms', loads, '1.2 x floor')
    console.log(
      `  ${'Tavo / floor'.padEnd(32)} ${(median(loads) / median(floors)).toFixed(2).padStart(7)}x ` +
        `${(p90(loads) / p90(floors)).toFixed(2).padStart(7)}x   1.20x`,
    )
    // The same in the dark appearance (the system's choice), against the same floor.
    await page.emulateMedia({ colorScheme: 'dark' })
    const darkFloors: number[] = []
    const darkLoads: number[] = []
    for (let i = 0; i < TRIES; i++) {
      darkFloors.push(await firstList(page, new URL('floor.html', app).href))
      darkLoads.push(await firstList(page, app))
    }
    line('floor page, dark: 30 rows, ms', darkFloors)
    line('Tavo, dark: first list, ms', darkLoads, '1.2 x floor')
    console.log(
      `  ${'Tavo / floor, dark'.padEnd(32)} ${(median(darkLoads) / median(darkFloors)).toFixed(2).padStart(7)}x ` +
        `${(p90(darkLoads) / p90(darkFloors)).toFixed(2).padStart(7)}x   1.20x`,
    )
    await page.emulateMedia({ colorScheme: 'light' })
    await page.getByPlaceholder('添加一件小事…').waitFor()
    await page.locator('.animate-pulse').waitFor({ state: 'detached' })
    await page.evaluate(installProbe)

    const add: number[] = []
    for (let i = 0; i < TRIES; i++) {
      add.push(
        await page.evaluate((n) => {
          const w = window as unknown as Record<string, (...a: unknown[]) => Promise<number>>
          const input = document.querySelector<HTMLInputElement>(
            'input[placeholder="添加一件小事…"]',
          )!
          const title = `新任务 ${n} ${Math.random()}`
          // Under manual order a new task joins the end of a long list, off screen; what the
          // screen shows at once is the view's count and the emptied composer.
          const todayCount = () =>
            Array.from(document.querySelectorAll('nav[aria-label="侧栏"] button'))
              .find((b) => b.textContent?.trim().startsWith('今天'))
              ?.textContent?.replace(/\D/g, '')
          const before = todayCount()
          return w.__measure!(
            () => {
              input.focus()
              input.value = title
              input.dispatchEvent(new Event('input'))
              input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))
            },
            () => input.value === '' && todayCount() !== before,
          )
        }, i),
      )
      await page.waitForTimeout(300)
    }

    line('add a task, ms', add, 'p90 < 50 ms')

    const tick: number[] = []
    for (let i = 0; i < TRIES; i++) {
      tick.push(
        await page.evaluate(() => {
          const w = window as unknown as Record<string, (...a: unknown[]) => Promise<number>>
          const first = document.querySelector(
            '[role="list"][aria-label="待办"] [role="listitem"]:not(.list-leave-active)',
          )!
          const title = first.querySelector('p')!.textContent!.trim()
          return w.__measure!(
            () =>
              first.querySelector<HTMLButtonElement>('button[aria-label="标记为完成"]')!.click(),
            () =>
              !Array.from(
                document.querySelectorAll(
                  '[role="list"][aria-label="待办"] [role="listitem"]:not(.list-leave-active) p:first-child',
                ),
              ).some((p) => p.textContent?.trim() === title),
          )
        }),
      )
      await page.waitForTimeout(300)
    }

    line('tick a task, ms', tick, 'p90 < 50 ms')

    const view: number[] = []
    for (let i = 0; i < TRIES; i++) {
      const target = i % 2 === 0 ? '全部任务' : '今天'
      view.push(
        await page.evaluate((name) => {
          const w = window as unknown as Record<string, (...a: unknown[]) => Promise<number>>
          const button = Array.from(
            document.querySelectorAll<HTMLButtonElement>('nav[aria-label="侧栏"] button'),
          ).find((b) => b.textContent?.trim().startsWith(name))!
          return w.__measure!(
            () => button.click(),
            () => document.querySelector('h1')?.textContent?.trim() === name,
          )
        }, target),
      )
      await page.waitForTimeout(300)
    }

    line('switch a view, ms', view, 'p90 < 50 ms')

    const search: number[] = []
    await page.getByRole('button', { name: '搜索' }).click()
    const field = page.getByPlaceholder('搜索任务或备注…')
    for (let i = 0; i < TRIES; i++) {
      const letters = 'abcdhlrtvoepiab'
      const letter = letters[i % letters.length]!
      search.push(
        await page.evaluate((ch) => {
          const w = window as unknown as Record<string, (...a: unknown[]) => Promise<number>>
          const input = document.querySelector<HTMLInputElement>('input[type="search"]')!
          return w.__measure!(
            () => {
              input.value = ch
              input.dispatchEvent(new Event('input'))
            },
            () => {
              const first = document.querySelector('[role="listitem"]:not(.list-leave-active) p')
              return !!first && first.textContent!.toLowerCase().includes(ch)
            },
          )
        }, letter),
      )
      await field.fill('')
      await page.waitForTimeout(300)
    }

    line('type one search letter, ms', search, 'p90 < 50 ms')

    // For scale: the store reloads every task from IndexedDB at start and after each change.
    const reads: number[] = []
    for (let i = 0; i < 3; i++) {
      reads.push(
        await page.evaluate(
          () =>
            new Promise<number>((resolve) => {
              const open = indexedDB.open('tavo')
              open.onsuccess = () => {
                const t0 = performance.now()
                const all = open.result.transaction('todos').objectStore('todos').getAll()
                all.onsuccess = () => {
                  resolve(performance.now() - t0)
                  open.result.close()
                }
              }
            }),
        ),
      )
    }

    console.log(
      `  (for scale: one IndexedDB read of all ${TASKS.toLocaleString('en')} tasks: ${median(reads).toFixed(1)} ms)`,
    )
  } finally {
    await browser.close()
    await new Promise<void>((resolve) => server.httpServer.close(() => resolve()))
  }
}

await main()
