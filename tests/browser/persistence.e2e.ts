import { expect, test, type Page } from '@playwright/test'
import { DATABASE_NAME, SCHEMA_V2 } from '../../core/db'
import { row, task, titles } from './helpers'

// The local database must outlive a reload of the page. The test works on IndexedDB directly
// under the page's own origin, so it holds whatever the screens do on start: it opens "tavo" the
// way the page's database layer lays it out (schema version 2 is IndexedDB version 20), and
// creates that layout itself only when the page has not done so yet.

const todo = {
  id: '0d9c2f7e-5b1a-4c3e-9f2d-1a2b3c4d5e6f',
  title: '买牛奶 "全脂"',
  notes: '第一行\n第二行',
  completed: false,
  categoryId: 'f1e2d3c4-b5a6-4978-8a9b-0c1d2e3f4a5b',
  priority: 'high',
  dueDate: '2025-03-07',
  createdAt: 1741334400000,
  updatedAt: 1741334400000,
  completedAt: null,
  order: 0,
  deletedAt: null,
  version: 1,
}
const category = {
  id: 'f1e2d3c4-b5a6-4978-8a9b-0c1d2e3f4a5b',
  name: '家务',
  color: 'peach',
  order: 0,
  createdAt: 1741334400000,
  updatedAt: 1741334400000,
  deletedAt: null,
  version: 1,
}
const setting = { key: 'persistenceProbe', value: { nested: [1, 'two', null] } }

type Rows = Record<string, { key: string; row: unknown }>

async function writeRows(page: Page, rows: Rows): Promise<void> {
  await page.evaluate(
    async ({ name, schema, rows }) => {
      const db = await new Promise<IDBDatabase>((resolve, reject) => {
        const open = indexedDB.open(name, 20)
        open.onupgradeneeded = () => {
          for (const [table, declared] of Object.entries(schema)) {
            if (open.result.objectStoreNames.contains(table)) continue
            const [key, ...indexes] = declared.split(',').map((s) => s.trim())
            const store = open.result.createObjectStore(table, { keyPath: key })
            for (const index of indexes) store.createIndex(index, index, { unique: false })
          }
        }
        open.onsuccess = () => resolve(open.result)
        open.onerror = () => reject(open.error)
      })
      await new Promise<void>((resolve, reject) => {
        const tx = db.transaction(Object.keys(rows), 'readwrite')
        for (const [table, { row }] of Object.entries(rows)) tx.objectStore(table).put(row)
        tx.oncomplete = () => resolve()
        tx.onerror = () => reject(tx.error)
      })
      db.close()
    },
    { name: DATABASE_NAME, schema: SCHEMA_V2 as Record<string, string>, rows },
  )
}

async function readRows(page: Page, rows: Rows) {
  return page.evaluate(
    async ({ name, rows }) => {
      const db = await new Promise<IDBDatabase>((resolve, reject) => {
        const open = indexedDB.open(name)
        open.onsuccess = () => resolve(open.result)
        open.onerror = () => reject(open.error)
      })
      const found: Record<string, unknown> = {}
      const tx = db.transaction(Object.keys(rows), 'readonly')
      await Promise.all(
        Object.entries(rows).map(
          ([table, { key }]) =>
            new Promise<void>((resolve, reject) => {
              const get = tx.objectStore(table).get(key)
              get.onsuccess = () => {
                found[table] = get.result
                resolve()
              }
              get.onerror = () => reject(get.error)
            }),
        ),
      )
      const layout = { version: db.version, tables: [...db.objectStoreNames].sort() }
      db.close()
      return { found, layout }
    },
    { name: DATABASE_NAME, rows },
  )
}

test('the local database survives a reload of the page', async ({ page }) => {
  const rows: Rows = {
    todos: { key: todo.id, row: todo },
    categories: { key: category.id, row: category },
    settings: { key: setting.key, row: setting },
  }
  await page.goto('/')
  await page.waitForLoadState('load')
  await writeRows(page, rows)

  await page.reload()
  await page.waitForLoadState('load')
  const { found, layout } = await readRows(page, rows)

  expect(layout).toEqual({ version: 20, tables: Object.keys(SCHEMA_V2).sort() })
  expect(found).toEqual({ todos: todo, categories: category, settings: setting })
  // Member order is part of the record: it must come back as written.
  expect(Object.keys(found.todos as object)).toEqual(Object.keys(todo))
})

test('the first list comes from the read started before the app, deleted tasks left out', async ({
  page,
}) => {
  await page.goto('/')
  await page.waitForLoadState('load')
  await writeRows(page, {
    todos: { key: 'a', row: task('00000000-0000-4000-8000-00000000000a', '早读的任务') },
  })
  await writeRows(page, {
    todos: {
      key: 'b',
      row: task('00000000-0000-4000-8000-00000000000b', '已删除的任务', {
        deletedAt: 2,
        version: 2,
      }),
    },
  })
  // Notes that the page's start-up script handed over a read.
  await page.addInitScript(() => {
    Object.defineProperty(window, '__tavoEarlyTodos', {
      configurable: true,
      set(value) {
        Object.defineProperty(window, '__tavoEarlyTodos', {
          value,
          writable: true,
          configurable: true,
        })
        ;(window as unknown as { __earlyRead: unknown }).__earlyRead = value
      },
    })
  })
  await page.reload()
  await page.getByRole('button', { name: '全部任务' }).click()
  await expect(row(page, '早读的任务')).toBeVisible()
  expect(await titles(page, '待办')).toEqual(['早读的任务'])
  // Started before the app, with the list's preferences read beside the tasks, and taken by the
  // stores, not left behind.
  expect(
    await page.evaluate(async () => {
      const early = (await (window as unknown as { __earlyRead?: Promise<unknown> })
        .__earlyRead) as { settings?: object } | null | undefined
      return [Object.keys(early?.settings ?? {}).sort(), '__tavoEarlyTodos' in window]
    }),
  ).toEqual([['alwaysOnTop', 'showCompleted', 'sortMode'], false])
})

test('a saved order, completed setting and category chips hold from the first drawn list', async ({
  page,
}) => {
  await page.goto('/')
  await page.waitForLoadState('load')
  // Manual order A, B, C; by priority C, B, A.
  const tasks = [
    task('00000000-0000-4000-8000-0000000000a1', '甲', { order: 1, priority: 'none' }),
    task('00000000-0000-4000-8000-0000000000a2', '乙', {
      order: 2,
      priority: 'low',
      categoryId: category.id,
    }),
    task('00000000-0000-4000-8000-0000000000a3', '丙', { order: 3, priority: 'high' }),
    task('00000000-0000-4000-8000-0000000000a4', '丁', {
      order: 4,
      completed: true,
      completedAt: 2,
    }),
  ]
  for (const t of tasks) await writeRows(page, { todos: { key: t.id, row: t } })
  await writeRows(page, { categories: { key: category.id, row: category } })
  await writeRows(page, {
    settings: { key: 'sortMode', row: { key: 'sortMode', value: 'priority' } },
  })
  await writeRows(page, {
    settings: { key: 'showCompleted', row: { key: 'showCompleted', value: false } },
  })
  // Every arrangement of the lists the page ever draws, from its first moment, with "#" after a
  // row that shows the category's chip.
  await page.addInitScript(() => {
    const drawn: string[] = []
    ;(window as unknown as { __drawn: string[] }).__drawn = drawn
    new MutationObserver(() => {
      const rows = [...document.querySelectorAll('[role="listitem"]')]
      const now = rows
        .map(
          (r) => `${r.getAttribute('data-task-id')}${r.textContent?.includes('家务') ? '#' : ''}`,
        )
        .join(' ')
      if (rows.length && now !== drawn.at(-1)) drawn.push(now)
    }).observe(document, { childList: true, subtree: true })
  })
  await page.reload()
  await page.getByRole('button', { name: '全部任务' }).click()
  await expect(row(page, '甲')).toBeVisible()
  expect(await titles(page, '待办')).toEqual(['丙', '乙', '甲'])
  const [a, b, c] = tasks.map((t) => t.id)
  const drawn = await page.evaluate(() => (window as unknown as { __drawn: string[] }).__drawn)
  expect(drawn).toEqual([[c, `${b}#`, a].join(' ')])
})
