// The main screen with 10,000 tasks and 20 categories in chromium: time to the first drawn list
// and the time from an input until the screen shows its result. Run by bench/60-ui.sh.
import { chromium, type Page } from 'playwright-core'
import { preview } from 'vite'

const TASKS = 10_000
const CATEGORIES = 20
const TRIES = 7
const pageDir = process.env.TAVO_PAGE_DIR || 'build/page'

const median = (xs: number[]) => {
  const s = xs.slice().sort((a, b) => a - b)
  return s[Math.floor(s.length / 2)] as number
}

/** Fills the app's own database; runs in the page after the app created it. */
async function seed(page: Page) {
  await page.evaluate(
    ({ tasks, categories }) =>
      new Promise<void>((resolve, reject) => {
        const open = indexedDB.open('tavo')
        open.onerror = () => reject(open.error)
        open.onsuccess = () => {
          const db = open.result
          const tx = db.transaction(['todos', 'categories'], 'readwrite')
          const now = Date.now()
          const day = (n: number) => {
            const d = new Date(now + n * 86_400_000)
            const two = (x: number) => String(x).padStart(2, '0')
            return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`
          }
          const hex = (n: number, w: number) => n.toString(16).padStart(w, '0')
          const colors = ['mint', 'peach', 'butter', 'lilac', 'sky']
          const priorities = ['none', 'low', 'medium', 'high']
          for (let c = 0; c < categories; c++) {
            tx.objectStore('categories').put({
              id: `c0000000-0000-4000-8000-${hex(c, 12)}`,
              name: `分类 ${c + 1}`,
              color: colors[c % 5],
              order: c + 1,
              createdAt: now,
              updatedAt: now,
              deletedAt: null,
              version: 1,
            })
          }
          for (let i = 0; i < tasks; i++) {
            const completed = i % 5 === 4
            tx.objectStore('todos').put({
              id: `${hex((i * 2654435761) % 4294967296, 8)}-0000-4000-8000-${hex(i, 12)}`,
              title: `任务 ${i + 1} ${['alpha', 'bravo', 'charlie', 'delta'][i % 4]}`,
              notes: i % 3 === 0 ? `备注 ${i}` : '',
              completed,
              categoryId: i % 4 === 0 ? null : `c0000000-0000-4000-8000-${hex(i % categories, 12)}`,
              priority: priorities[i % 4],
              dueDate: i % 3 === 0 ? null : day((i % 21) - 7),
              createdAt: now - i,
              updatedAt: now - i,
              completedAt: completed ? now : null,
              order: i + 1,
              deletedAt: null,
              version: 1,
            })
          }
          tx.oncomplete = () => {
            db.close()
            resolve()
          }
          tx.onerror = () => reject(tx.error)
        }
      }),
    { tasks: TASKS, categories: CATEGORIES },
  )
}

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

async function firstList(page: Page): Promise<number> {
  await page.reload()
  return page.evaluate(
    () =>
      new Promise<number>((resolve) => {
        const check = () => {
          if (document.querySelector('[role="listitem"]')) {
            requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0))
          } else requestAnimationFrame(check)
        }
        check()
      }),
  )
}

async function main() {
  const server = await preview({
    configFile: false,
    logLevel: 'warn',
    root: '.',
    build: { outDir: pageDir },
    preview: { host: '127.0.0.1', port: 9400 + Math.floor(Math.random() * 400), strictPort: false },
  })
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run'],
  })
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 860 } })
    await page.goto(server.resolvedUrls!.local[0]!)
    await page.getByPlaceholder('添加一件小事…').waitFor()
    await seed(page)

    const loads: number[] = []
    for (let i = 0; i < TRIES; i++) loads.push(await firstList(page))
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

    const search: number[] = []
    await page.getByRole('button', { name: '搜索' }).click()
    const field = page.getByPlaceholder('搜索任务或备注…')
    for (let i = 0; i < TRIES; i++) {
      const letter = ['a', 'b', 'c', 'd', 'h', 'l', 'r'][i]!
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

    const line = (label: string, xs: number[], target: number) =>
      console.log(
        `  ${label.padEnd(34)} ${median(xs).toFixed(1).padStart(7)} ms  (target ${target} ms; tries ${xs.map((x) => x.toFixed(0)).join(', ')})`,
      )
    console.log(
      `main screen in chromium, ${TASKS.toLocaleString('en')} tasks, ${CATEGORIES} categories (median of ${TRIES}):`,
    )
    line('first drawn list after load', loads, 500)
    line('add a task', add, 50)
    line('tick a task', tick, 50)
    line('switch a view', view, 50)
    line('type one search letter', search, 50)
    console.log(
      `  (for scale: one IndexedDB read of all ${TASKS.toLocaleString('en')} tasks: ${median(reads).toFixed(1)} ms)`,
    )
  } finally {
    await browser.close()
    await new Promise<void>((resolve) => server.httpServer.close(() => resolve()))
  }
}

await main()
