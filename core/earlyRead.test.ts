import { IDBFactory } from 'fake-indexeddb'
import { afterEach, describe, expect, it } from 'vitest'
import { takeEarlyTodos } from './earlyRead'
import { LocalDatabase } from './db'
import { freshContext, todo } from './testing'

type Holder = { __tavoEarlyTodos?: Promise<unknown> }
const holder = globalThis as Holder

describe('the start-up read of the tasks', () => {
  afterEach(() => {
    delete holder.__tavoEarlyTodos
  })

  it('is taken once, and only when it read the schema the app opened', async () => {
    const ctx = freshContext()
    await ctx.db.open()
    const version = ctx.db.backendDB().version
    const tasks = [todo({ id: 't1' })]
    const cases: [string, unknown, unknown][] = [
      ['none was started', undefined, null],
      ['it failed', null, null],
      ['another schema version', { version: version - 1, todos: tasks }, null],
      ['the same schema version', { version, todos: tasks }, tasks],
    ]
    for (const [name, early, expected] of cases) {
      if (early !== undefined) holder.__tavoEarlyTodos = Promise.resolve(early)
      expect(await takeEarlyTodos(ctx.db), name).toEqual(expected)
      expect(await takeEarlyTodos(ctx.db), `${name}, taken again`).toBeNull()
    }
  })

  it('is not handed to another database', async () => {
    const other = new LocalDatabase({ indexedDB: new IDBFactory() }, 'other')
    holder.__tavoEarlyTodos = Promise.resolve({ version: 10, todos: [todo()] })
    expect(await takeEarlyTodos(other)).toBeNull()
    expect(holder.__tavoEarlyTodos).toBeDefined() // left for the page's own database
  })
})
