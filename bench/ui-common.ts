// What the main-screen benchmark and its profile share: the data set written into the app's own
// database, and the time to the first drawn list row.
import type { Page } from 'playwright-core'

export const TASKS = 10_000
export const CATEGORIES = 20

/** Fills the app's own database; runs in the page after the app created it. */
export async function seed(page: Page) {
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

// Marks when a list row is first drawn, from the first moment of each page (window.__firstRow).
export const markFirstRow = { path: 'bench/floor/first-row.js' }

/** Milliseconds from the start of navigating to `url` until its first list row was drawn. */
export async function firstList(page: Page, url: string): Promise<number> {
  await page.goto(url, { waitUntil: 'commit' })
  const handle = await page.waitForFunction(
    () => (window as unknown as { __firstRow?: number }).__firstRow,
    undefined,
    { polling: 50, timeout: 60_000 },
  )
  return (await handle.jsonValue()) as number
}
