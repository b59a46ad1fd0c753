// The core's database work measured in the browser's own IndexedDB (run by bench/core-browser.ts).
import {
  backupText,
  createContext,
  createTodo,
  exportBackup,
  importBackup,
  liveTodos,
  type Category,
  type Todo,
} from '../../core'
import { makeData } from '../core-data'

async function run(): Promise<Record<string, number>> {
  const name = `tavo-bench-${Date.now()}`
  const ctx = createContext(undefined, name)
  const { todos, categories } = makeData()
  await ctx.db.todos.bulkPut(todos as Todo[])
  await ctx.db.categories.bulkPut(categories as Category[])

  const figures: Record<string, number> = {}
  const time = async (label: string, work: () => Promise<unknown>, runs = 3) => {
    let best = Infinity
    for (let i = 0; i < runs; i++) {
      const start = performance.now()
      await work()
      best = Math.min(best, performance.now() - start)
    }
    figures[label] = best
  }

  // The floor: one plain IndexedDB getAll of the same table, without the database layer.
  await time(
    'plain IndexedDB getAll (baseline)',
    () =>
      new Promise((resolve, reject) => {
        const request = ctx.db.backendDB().transaction('todos').objectStore('todos').getAll()
        request.onsuccess = () => resolve(request.result)
        request.onerror = () => reject(request.error)
      }),
  )
  await time('read the live tasks (liveTodos)', () => liveTodos(ctx))
  await time('add a task and reload the list', async () => {
    await createTodo({ title: '新任务' }, ctx)
    await liveTodos(ctx)
  })
  let text = ''
  await time('export: read tables + text form', async () => {
    text = backupText(await exportBackup(ctx))
  })
  // Plain script work for scale: how fast this browser runs JavaScript on this machine.
  await time('JSON.parse of that text (script baseline)', async () => JSON.parse(text))
  await time('merge import of that text (same set)', () => importBackup(JSON.parse(text), ctx))
  const newer = JSON.parse(text) as { todos: Todo[] }
  for (const t of newer.todos) t.updatedAt += 1
  const newerText = JSON.stringify(newer)
  await time('merge import, every task newer', () => importBackup(JSON.parse(newerText), ctx), 1)

  ctx.db.close()
  await ctx.db.delete()
  return figures
}

;(window as unknown as { tavoCoreBench: typeof run }).tavoCoreBench = run
