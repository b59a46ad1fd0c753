import { expect, test } from '@playwright/test'
import { DATABASE_NAME, SCHEMA_V1 } from '../../core/db'

// A database written by the version before the index of pending entries, opened by the page in
// chromium: every entry stays, and the pending ones are found through the new index.

const entry = (n: number, syncedAt: number | null) => ({
  id: `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`,
  entity: 'todo',
  entityId: `10000000-0000-4000-8000-${String(n).padStart(12, '0')}`,
  action: 'update',
  payload: { id: `10000000-0000-4000-8000-${String(n).padStart(12, '0')}`, title: `任务 ${n}` },
  createdAt: 1_000 + n,
  syncedAt,
})

test('a journal of the earlier version keeps every entry and its pending ones are found', async ({
  page,
}) => {
  // A page of the app's origin that does not start the app.
  await page.route('**/blank', (route) =>
    route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>blank</title>' }),
  )
  await page.goto('/blank')
  const entries = Array.from({ length: 300 }, (_, n) => entry(n, n % 100 === 7 ? null : 5_000 + n))
  await page.evaluate(
    async ({ name, schema, entries }) => {
      const db = await new Promise<IDBDatabase>((resolve, reject) => {
        const open = indexedDB.open(name, 10)
        open.onupgradeneeded = () => {
          for (const [table, declared] of Object.entries(schema)) {
            const [key, ...indexes] = declared.split(',').map((s) => s.trim())
            const store = open.result.createObjectStore(table, { keyPath: key })
            for (const index of indexes) store.createIndex(index, index, { unique: false })
          }
        }
        open.onsuccess = () => resolve(open.result)
        open.onerror = () => reject(open.error)
      })
      const tx = db.transaction('syncQueue', 'readwrite')
      for (const e of entries) tx.objectStore('syncQueue').put(e)
      await new Promise((resolve, reject) => {
        tx.oncomplete = resolve
        tx.onerror = () => reject(tx.error)
      })
      db.close()
    },
    { name: DATABASE_NAME, schema: SCHEMA_V1 as Record<string, string>, entries },
  )

  await page.goto('/')
  await page.getByPlaceholder('添加一件小事…').waitFor()
  // The first list may be drawn before the upgrade has ended: leave only once it has.
  await expect
    .poll(() =>
      page.evaluate(
        async (name) => (await indexedDB.databases()).find((d) => d.name === name)?.version,
        DATABASE_NAME,
      ),
    )
    .toBe(20)
  await page.goto('/blank')
  const found = await page.evaluate(async (name) => {
    const db = await new Promise<IDBDatabase>((resolve, reject) => {
      const open = indexedDB.open(name)
      open.onsuccess = () => resolve(open.result)
      open.onerror = () => reject(open.error)
    })
    const read = <T>(request: IDBRequest<T>) =>
      new Promise<T>((resolve, reject) => {
        request.onsuccess = () => resolve(request.result)
        request.onerror = () => reject(request.error)
      })
    const store = db.transaction('syncQueue').objectStore('syncQueue')
    const all = await read(store.getAll())
    const pending = await read(store.index('pendingAt').getAll())
    db.close()
    return { version: db.version, all, pending: pending.map((e: { id: string }) => e.id) }
  }, DATABASE_NAME)

  expect(found.version).toBe(20)
  expect(found.pending).toEqual(entries.filter((e) => e.syncedAt === null).map((e) => e.id))
  expect(
    found.all.map((row: Record<string, unknown>) => {
      const copy = { ...row }
      delete copy.pendingAt
      return copy
    }),
  ).toEqual(entries)
})
