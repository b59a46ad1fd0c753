import { createPinia, setActivePinia } from 'pinia'
import { createApp } from 'vue'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { CoreContext } from './context'
import { LOCAL_DEVICE_ID, getMetadata, getSetting, setMetadata, setSetting } from './settings'
import {
  latestWins,
  placeById,
  useCategoryStore,
  usePreferencesStore,
  useTodoStore,
} from './stores'
import { freshDevice } from './testing'

let ctx: CoreContext

beforeEach(() => {
  ctx = freshDevice().ctx
})

afterEach(() => {
  vi.unstubAllGlobals()
})

describe('settings and metadata', () => {
  it('returns stored values whatever they are, defaults only for missing rows', async () => {
    expect(await getSetting('showCompleted', true, ctx)).toBe(true)
    await setSetting('showCompleted', false, ctx)
    await setSetting('odd', null, ctx)
    expect(await getSetting('showCompleted', true, ctx)).toBe(false)
    expect(await getSetting('odd', 'fallback', ctx)).toBeNull()
    expect(await getMetadata('sync_cursor', ctx)).toBeUndefined()
    await setMetadata('sync_cursor', '0', ctx)
    expect(await getMetadata('sync_cursor', ctx)).toBe('0')
  })
})

describe('TodoStore', () => {
  it('init makes one device id, keeps it, and replaces an empty one', async () => {
    const store = useTodoStore()
    expect(store.loading).toBe(true)
    await store.init()
    expect(store.loading).toBe(false)
    const id = await getMetadata(LOCAL_DEVICE_ID, ctx)
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
    await store.init()
    expect(await getMetadata(LOCAL_DEVICE_ID, ctx)).toBe(id)
    await setMetadata(LOCAL_DEVICE_ID, '', ctx)
    await store.init()
    const renewed = await getMetadata(LOCAL_DEVICE_ID, ctx)
    expect(renewed).toHaveLength(36)
    expect(renewed).not.toBe(id)
  })

  it('changes tasks and reloads the live list in id order', async () => {
    const store = useTodoStore()
    await store.init()
    const a = await store.add({ title: 'a' })
    const b = await store.add({ title: 'b' })
    expect(store.todos.map((t) => t.id)).toEqual([a.id, b.id].sort())
    await store.update(a.id, { completed: true })
    expect(store.todos.find((t) => t.id === a.id)?.completed).toBe(true)
    await store.remove(b.id)
    expect(store.todos.map((t) => t.id)).toEqual([a.id])
    await store.restore(b.id)
    expect(store.todos).toHaveLength(2)
  })

  it('a whole-list read already under way cannot undo changes placed meanwhile', async () => {
    const store = useTodoStore()
    await store.init()
    const gone = await store.add({ title: 'gone' })
    // Hold a read that saw the table before the two changes until both are placed.
    const before = await ctx.db.todos.toArray()
    let release = () => {}
    const held = new Promise<void>((resolve) => (release = resolve))
    vi.spyOn(ctx.db.todos, 'toArray').mockImplementationOnce((async () => {
      await held
      return before
    }) as never)
    const reading = store.refresh()
    const added = await store.add({ title: 'added' })
    await store.remove(gone.id)
    release()
    await reading
    expect(store.todos.map((t) => t.title)).toEqual(['added'])
    await store.refresh()
    expect(store.todos.map((t) => t.id)).toEqual([added.id])
  })

  it('shows a change before it is written, then the written record; a failed write is undone on screen', async () => {
    const store = useTodoStore()
    await store.init()
    const a = await store.add({ title: 'a' })
    const b = await store.add({ title: 'b' })
    const shown = (id: string) => store.todos.find((t) => t.id === id)
    // Hold each write in the database until the test lets it go, failing the second one.
    const writes: { release: () => void; fail: boolean }[] = []
    const transaction = ctx.db.transaction.bind(ctx.db) as (...args: unknown[]) => Promise<unknown>
    vi.spyOn(ctx.db, 'transaction').mockImplementation(((...args: unknown[]) => {
      const write = { release: () => {}, fail: writes.length === 1 }
      writes.push(write)
      const held = new Promise<void>((resolve) => (write.release = resolve))
      return held.then(() => {
        if (write.fail) throw new Error('disk full')
        return transaction(...args)
      })
    }) as never)

    const ticking = store.update(a.id, { completed: true, title: '  a2 ' })
    expect(shown(a.id)).toMatchObject({ completed: true, title: 'a2', version: 2 })
    expect(await ctx.db.todos.get(a.id)).toMatchObject({ completed: false, title: 'a' })
    const preview = shown(a.id)
    writes[0]!.release()
    await ticking
    // The written record is the one shown: the same object stays, so nothing is drawn again.
    expect(shown(a.id)).toEqual(await ctx.db.todos.get(a.id))
    expect(shown(a.id)).toBe(preview)

    const removing = store.remove(b.id)
    expect(shown(b.id)).toBeUndefined()
    writes[1]!.release()
    await expect(removing).rejects.toThrow('disk full')
    expect(shown(b.id)).toEqual(b)
    expect(store.todos.map((t) => t.id)).toEqual([a.id, b.id].sort())

    // Two quick changes: the first write's end does not bring back its own state.
    const first = store.update(a.id, { completed: false })
    const second = store.update(a.id, { completed: true })
    expect(shown(a.id)?.completed).toBe(true)
    writes[2]!.release()
    await first
    expect(shown(a.id)?.completed).toBe(true)
    writes[3]!.release()
    await second
    expect(shown(a.id)).toEqual(await ctx.db.todos.get(a.id))
    expect(shown(a.id)).toMatchObject({ completed: true, version: 4 })

    const adding = store.add({ title: ' c ' })
    expect(store.todos.map((t) => t.title)).toContain('c')
    const c = store.todos.find((t) => t.title === 'c')!
    expect(c.order).toBe(Math.max(a.order, b.order) + 1)
    writes[4]!.release()
    expect(await adding).toEqual(await ctx.db.todos.get(c.id))
    expect(shown(c.id)).toBe(c)
  })

  it('keeps the list when an operation fails and passes the error on', async () => {
    const store = useTodoStore()
    await store.add({ title: 'kept' })
    const before = store.todos
    ctx.db.close()
    await expect(store.add({ title: 'lost' })).rejects.toThrow()
    expect(store.todos).toEqual(before)
    const fresh = freshDevice()
    fresh.ctx.db.close()
    const failing = useTodoStore()
    expect(failing.loadError).toBe('')
    await expect(failing.init()).rejects.toThrow()
    expect(failing.loading).toBe(true)
    expect(failing.loadError).toMatch(
      /^无法读取本地数据，任务暂时无法显示。请关闭后重新打开 Tavo（.+）$/,
    )
  })

  it('keeps devices apart', async () => {
    const first = useTodoStore()
    await first.add({ title: 'mine' })
    freshDevice()
    const second = useTodoStore()
    await second.refresh()
    expect(second.todos).toEqual([])
    expect(first.todos).toHaveLength(1)
  })
})

describe('CategoryStore', () => {
  it('remove reloads only the categories', async () => {
    const cats = useCategoryStore()
    const todos = useTodoStore()
    const cat = await cats.add({ name: '工作' })
    const other = await cats.add({ name: '家' })
    expect(cat.color).toBe('mint')
    await todos.add({ title: 't', categoryId: cat.id })
    await cats.remove(cat.id)
    expect(cats.categories.map((c) => c.id)).toEqual([other.id])
    expect(todos.todos[0]?.categoryId).toBe(cat.id)
    await todos.refresh()
    expect(todos.todos[0]?.categoryId).toBeNull()
    await cats.update(other.id, { color: 'sky' })
    expect(cats.categories[0]?.color).toBe('sky')
  })
})

describe('placeById', () => {
  const list = [{ id: 'b' }, { id: 'd' }]
  it.each<[string, string, { id: string; v?: number } | null, string[]]>([
    ['inserts before', 'a', { id: 'a' }, ['a', 'b', 'd']],
    ['inserts between', 'c', { id: 'c' }, ['b', 'c', 'd']],
    ['inserts after', 'e', { id: 'e' }, ['b', 'd', 'e']],
    ['replaces', 'd', { id: 'd', v: 2 }, ['b', 'd']],
    ['drops', 'b', null, ['d']],
    ['drops nothing when absent', 'c', null, ['b', 'd']],
  ])('%s', (_name, id, record, ids) => {
    const next = placeById(list, id, record)
    expect(next.map((r) => r.id)).toEqual(ids)
    if (record) expect(next.find((r) => r.id === id)).toBe(record)
    expect(list.map((r) => r.id)).toEqual(['b', 'd'])
  })
})

describe('latestWins', () => {
  it('never lets an older read overwrite a newer one', async () => {
    const pending: ((v: string) => void)[] = []
    const shown: string[] = []
    const refresh = latestWins(
      () => new Promise<string>((resolve) => pending.push(resolve)),
      (v) => shown.push(v),
    )
    const older = refresh()
    const newer = refresh()
    pending[1]!('new')
    await newer
    pending[0]!('old')
    await older
    expect(shown).toEqual(['new'])
  })
})

describe('PreferencesStore', () => {
  it.each<[string, [string, unknown][], [boolean, string, boolean]]>([
    ['defaults on an empty table', [], [true, 'manual', false]],
    [
      'stored values, false included',
      [
        ['showCompleted', false],
        ['sortMode', 'due'],
        ['alwaysOnTop', true],
      ],
      [false, 'due', true],
    ],
    [
      'unusable values read as defaults',
      [
        ['showCompleted', 'no'],
        ['sortMode', 'random'],
        ['alwaysOnTop', null],
      ],
      [true, 'manual', false],
    ],
  ])('load: %s', async (_name, rows, [shown, mode, onTop]) => {
    for (const [key, value] of rows) await setSetting(key, value, ctx)
    const prefs = usePreferencesStore()
    await prefs.load()
    expect([prefs.showCompleted, prefs.sortMode, prefs.alwaysOnTop]).toEqual([shown, mode, onTop])
  })

  it('setters change the member at once and store the value', async () => {
    const prefs = usePreferencesStore()
    const writing = prefs.setSortMode('priority')
    expect(prefs.sortMode).toBe('priority')
    await writing
    await prefs.setShowCompleted(false)
    await prefs.setAlwaysOnTop(true)
    expect(await getSetting('sortMode', null, ctx)).toBe('priority')
    expect(await getSetting('showCompleted', null, ctx)).toBe(false)
    expect(await getSetting('alwaysOnTop', null, ctx)).toBe(true)
  })

  it('a failed write leaves the member changed and reports the error', async () => {
    const prefs = usePreferencesStore()
    ctx.db.close()
    await expect(prefs.setShowCompleted(false)).rejects.toThrow()
    expect(prefs.showCompleted).toBe(false)
  })

  async function insideShell(invoke: (command: string, args: unknown) => Promise<unknown>) {
    vi.stubGlobal('__TAVO_HOST__', { invoke: vi.fn(invoke) })
    vi.resetModules()
    const fresh = await import('./stores')
    const context = await import('./context')
    const pinia = createPinia()
    createApp({}).use(pinia)
    context.attachContext(pinia, ctx)
    setActivePinia(pinia)
    return fresh.usePreferencesStore()
  }

  it('inside the shell applies always-on-top to the main window on load and set', async () => {
    const calls: unknown[] = []
    await setSetting('alwaysOnTop', true, ctx)
    const prefs = await insideShell(async (command, args) => {
      calls.push([command, args])
      return null
    })
    await prefs.load()
    await prefs.setAlwaysOnTop(false)
    expect(calls).toEqual([
      ['setKeepOnTop', { label: 'main', value: true }],
      ['setKeepOnTop', { label: 'main', value: false }],
    ])
  })

  it('inside the shell ignores a failing window command', async () => {
    const prefs = await insideShell(() => Promise.reject(new Error('no window')))
    await expect(prefs.setAlwaysOnTop(true)).resolves.toBeUndefined()
    await expect(prefs.load()).resolves.toBeUndefined()
    expect(prefs.alwaysOnTop).toBe(true)
    expect(await getSetting('alwaysOnTop', null, ctx)).toBe(true)
  })
})
