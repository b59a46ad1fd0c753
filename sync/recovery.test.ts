import { describe, expect, it } from 'vitest'
import { createCategory, createTodo, deleteTodo } from '../core/operations'
import { getMetadata, setMetadata, setSetting } from '../core/settings'
import { cloudSummary, cloudSummaryByPages, localSummary, replaceAllFromCloud } from './recovery'
import { SYNC_BUSY_MESSAGE, useSyncStore } from './store'
import { fakeFetch, testDevice, type FakeReply } from './testing'

function device(snapshot: () => FakeReply = () => 'network') {
  const fake = fakeFetch(() => snapshot())
  const dev = testDevice(fake.fetch)
  return { ...dev, requests: fake.requests, sync: useSyncStore(dev.pinia) }
}

const cloudTodo = (id: string, over: Record<string, unknown> = {}) => ({
  id,
  title: id,
  dueDate: null,
  updatedAt: 10,
  deletedAt: null,
  ...over,
})

describe('replaceAllFromCloud', () => {
  it.each([
    ['no settings object keeps the preferences', undefined, [['sortMode', 'due']]],
    ['an empty one removes them', {}, []],
    [
      'a full one replaces them in member order',
      { b: 1, a: false },
      [
        ['a', false],
        ['b', 1],
      ],
    ],
  ])('%s', async (_name, settings, expected) => {
    const d = device()
    await createTodo({ title: 'local' }, d.ctx)
    await setSetting('sortMode', 'due', d.ctx)
    await setMetadata('local_device_id', 'dev-1', d.ctx)
    await replaceAllFromCloud(
      [cloudTodo('c1'), cloudTodo('c2', { deletedAt: 4 }), 'junk'],
      [],
      settings,
      d.ctx,
    )
    expect((await d.ctx.db.todos.toArray()).map((t) => t.id)).toEqual(['c1', 'c2'])
    expect(await d.ctx.db.syncQueue.count()).toBe(0)
    expect((await d.ctx.db.settings.toArray()).map((r) => [r.key, r.value])).toEqual(expected)
    expect(await getMetadata('local_device_id', d.ctx)).toBe('dev-1')
  })

  it('changes nothing when the replacement fails', async () => {
    const d = device()
    const kept = await createTodo({ title: 'kept' }, d.ctx)
    const unstorable = { id: 'bad', title: 'x', fn: () => 1 } // cannot be cloned into IndexedDB
    await expect(replaceAllFromCloud([unstorable], [], {}, d.ctx)).rejects.toThrow()
    expect((await d.ctx.db.todos.toArray()).map((t) => t.id)).toEqual([kept.id])
    expect(await d.ctx.db.syncQueue.count()).toBe(1)
  })
})

describe('summaries', () => {
  it('counts live records here, with pending changes and the latest live update', async () => {
    const d = device()
    const a = await createTodo({ title: 'a' }, d.ctx)
    const b = await createTodo({ title: 'b' }, d.ctx)
    await deleteTodo(b.id, d.ctx)
    const c = await createCategory({ name: 'c' }, d.ctx)
    const summary = await localSummary(d.ctx)
    expect(summary).toEqual({
      todos: 1,
      categories: 1,
      pending: 4,
      updatedAt: Math.max(a.updatedAt, c.updatedAt),
    })
  })

  it('shows 0 and no time for an empty device, and deleted cloud records only by their time', async () => {
    expect(await localSummary(device().ctx)).toEqual({
      todos: 0,
      categories: 0,
      pending: 0,
      updatedAt: 0,
    })
    expect(
      cloudSummary({
        todos: [cloudTodo('x', { deletedAt: 1, updatedAt: 900 }), null],
        categories: [{ updatedAt: 'x' }],
      }),
    ).toEqual({ todos: 0, categories: 0, pending: 0, updatedAt: 900 })
  })
})

describe('recoverFromCloud', () => {
  /** A service holding `pages` of changes (cursor i + 1 after page i) and `settings`. */
  function paged(
    pages: unknown[][],
    settings: Record<string, unknown> = {},
    failAt = -1,
    stallAt = -1,
  ) {
    const fake = fakeFetch((r) => {
      if (r.path === '/todos?records=none')
        return { body: { todos: [], categories: [], settings, cursor: 99 } }
      const cursor = Number(/cursor=(\d+)/.exec(r.path)?.[1])
      if (cursor === failAt) return 'network'
      if (cursor === stallAt) return { body: { changes: [], cursor, hasMore: true } }
      return {
        body: {
          changes: pages[cursor] ?? [],
          cursor: cursor + 1,
          hasMore: cursor + 1 < pages.length,
        },
      }
    })
    const dev = testDevice(fake.fetch)
    return { ...dev, requests: fake.requests, sync: useSyncStore(dev.pinia) }
  }

  const change = (entity: string, payload: unknown) => ({ entity, payload })

  it('installs the records page by page, the cursor, the settings and the time', async () => {
    const d = paged(
      [
        [change('todo', cloudTodo('t1')), change('todo', cloudTodo('t2', { deletedAt: 3 }))],
        [change('category', { id: 'k', name: 'k', color: 'sky', deletedAt: null })],
        // Changed in the cloud while recovering: it comes again, and counts once.
        [change('todo', cloudTodo('t1', { title: 'newer', updatedAt: 11 })), change('x', {})],
      ],
      { sortMode: 'due' },
    )
    await createTodo({ title: 'gone' }, d.ctx)
    await setSetting('showCompleted', true, d.ctx)
    d.sync.conflicts = [{ opId: 'x' } as never]
    expect(await d.sync.recoverFromCloud()).toEqual({ todos: 1, categories: 1 })
    expect((await d.ctx.db.todos.toArray()).map((t) => [t.id, t.title])).toEqual([
      ['t1', 'newer'],
      ['t2', 't2'],
    ])
    expect((await d.ctx.db.settings.toArray()).map((r) => [r.key, r.value])).toEqual([
      ['sortMode', 'due'],
    ])
    expect(d.requests.map((r) => r.path)).toEqual([
      '/todos?records=none',
      '/sync/pull?cursor=0&limit=1000',
      '/sync/pull?cursor=1&limit=1000',
      '/sync/pull?cursor=2&limit=1000',
    ])
    expect(await getMetadata('sync_cursor', d.ctx)).toBe('3')
    expect(Number(await getMetadata('migrated_at', d.ctx))).toBeGreaterThan(0)
    expect(await d.sync.pendingCount()).toBe(0)
    expect(d.sync.conflicts).toEqual([])
    expect(d.sync.migrated).toBe(true)
    expect(d.sync.syncing).toBe(false)
  })

  it.each([
    ['a page that never comes', 1, -1],
    ['a page that does not move on', -1, 1],
  ])('leaves everything as it was after %s', async (_name, failAt, stallAt) => {
    const d = paged(
      [[change('todo', cloudTodo('t1'))], [change('todo', cloudTodo('t2'))]],
      { sortMode: 'due' },
      failAt,
      stallAt,
    )
    const mine = await createTodo({ title: 'mine' }, d.ctx)
    await setSetting('showCompleted', true, d.ctx)
    const before = {
      todos: await d.ctx.db.todos.toArray(),
      journal: await d.ctx.db.syncQueue.toArray(),
      settings: await d.ctx.db.settings.toArray(),
    }
    await expect(d.sync.recoverFromCloud()).rejects.toThrow()
    expect(d.sync.lastError).not.toBe('')
    expect({
      todos: await d.ctx.db.todos.toArray(),
      journal: await d.ctx.db.syncQueue.toArray(),
      settings: await d.ctx.db.settings.toArray(),
    }).toEqual(before)
    expect(before.todos.map((t) => t.id)).toEqual([mine.id])
    expect(await d.sync.pendingCount()).toBe(1)
  })

  it('summarises the cloud page by page, a record met twice by its later copy', async () => {
    const pages = [
      [change('todo', cloudTodo('a', { updatedAt: 5 })), change('todo', cloudTodo('b'))],
      [change('todo', cloudTodo('a', { deletedAt: 7, updatedAt: 30 })), change('category', null)],
    ]
    let cursor = 0
    const summary = await cloudSummaryByPages(async (from) => {
      expect(from).toBe(cursor)
      cursor = from + 1
      return { changes: pages[from]!, cursor, hasMore: cursor < pages.length }
    })
    expect(summary).toEqual({ todos: 1, categories: 0, pending: 0, updatedAt: 30 })
  })

  it('refuses while a sync runs, touching nothing', async () => {
    const d = device()
    d.sync.syncing = true
    d.sync.lastError = 'kept'
    await expect(d.sync.recoverFromCloud()).rejects.toThrow(SYNC_BUSY_MESSAGE)
    expect(d.sync.lastError).toBe('kept')
    expect(d.requests).toHaveLength(0)
  })

  it('keeps local data when the service refuses', async () => {
    const d = device(() => ({ status: 401, body: { error: '请先登录', code: 'UNAUTHORIZED' } }))
    await createTodo({ title: 'mine' }, d.ctx)
    await expect(d.sync.recoverFromCloud()).rejects.toThrow('请先登录')
    expect(d.sync.lastError).toBe('请先登录')
    expect(await d.ctx.db.todos.count()).toBe(1)
    expect(d.sync.syncing).toBe(false)
  })
})
