import { IDBFactory } from 'fake-indexeddb'
import { afterEach, describe, expect, it } from 'vitest'
import {
  startupReadEnded,
  takeEarlyCategories,
  takeEarlySettings,
  takeEarlyTodos,
} from './earlyRead'
import { LocalDatabase } from './db'
import { category, freshContext, todo } from './testing'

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

  it('hands over the preferences once, only when it read every key asked for, and the categories once', async () => {
    const ctx = freshContext()
    const version = Math.round(ctx.db.verno * 10)
    const settings = { sortMode: 'priority', showCompleted: undefined }
    const cases: [string, unknown, string[], unknown][] = [
      [
        'every key read',
        { version, todos: [], settings },
        ['sortMode', 'showCompleted'],
        ['priority', undefined],
      ],
      [
        'a key it did not read',
        { version, todos: [], settings },
        ['sortMode', 'alwaysOnTop'],
        null,
      ],
      ['no preferences in it', { version, todos: [] }, ['sortMode'], null],
      [
        'another schema version',
        { version: version + 10, todos: [], settings },
        ['sortMode'],
        null,
      ],
    ]
    for (const [name, early, keys, expected] of cases) {
      holder.__tavoEarlyTodos = Promise.resolve(early)
      expect(await takeEarlySettings(ctx.db, keys), name).toEqual(expected)
      expect(await takeEarlySettings(ctx.db, keys), `${name}, taken again`).toBeNull()
    }
    // The tasks, the categories and the preferences are taken apart, each once: taking one
    // leaves the others.
    const categories = [category('c1')]
    holder.__tavoEarlyTodos = Promise.resolve({
      version,
      todos: [todo({ id: 't1' })],
      categories,
      settings,
    })
    expect(await takeEarlySettings(ctx.db, ['sortMode'])).toEqual(['priority'])
    expect(await takeEarlyCategories(ctx.db)).toEqual(categories)
    expect(await takeEarlyCategories(ctx.db)).toBeNull()
    expect(await takeEarlyTodos(ctx.db)).toEqual([todo({ id: 't1' })])
    // Another schema version hands over no categories either.
    holder.__tavoEarlyTodos = Promise.resolve({ version: version + 10, todos: [], categories })
    expect(await takeEarlyCategories(ctx.db)).toBeNull()
  })

  it('lets start-up work wait until it has ended, whatever its outcome', async () => {
    const ctx = freshContext()
    await expect(startupReadEnded(ctx.db)).resolves.toBeUndefined()
    let fail: (error: Error) => void = () => {}
    holder.__tavoEarlyTodos = new Promise((_, reject) => (fail = reject))
    let ended = false
    const waiting = startupReadEnded(ctx.db).then(() => (ended = true))
    await Promise.resolve()
    expect(ended).toBe(false)
    fail(new Error('read failed'))
    await waiting
    expect(ended).toBe(true)
    expect(await takeEarlyTodos(ctx.db)).toBeNull()
  })

  it('is not handed to another database', async () => {
    const other = new LocalDatabase({ indexedDB: new IDBFactory() }, 'other')
    holder.__tavoEarlyTodos = Promise.resolve({ version: 10, todos: [todo()] })
    expect(await takeEarlyTodos(other)).toBeNull()
    expect(holder.__tavoEarlyTodos).toBeDefined() // left for the page's own database
  })
})
