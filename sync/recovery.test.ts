import { describe, expect, it } from 'vitest'
import { createCategory, createTodo, deleteTodo } from '../core/operations'
import { getMetadata, setMetadata, setSetting } from '../core/settings'
import { cloudSummary, localSummary, replaceAllFromCloud } from './recovery'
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
  it('installs the snapshot, its cursor and the time, and returns the live counts', async () => {
    const d = device(() => ({
      body: {
        todos: [cloudTodo('t1'), cloudTodo('t2', { deletedAt: 3 })],
        categories: [{ id: 'k', name: 'k', color: 'sky', deletedAt: null }],
        cursor: 41,
      },
    }))
    await createTodo({ title: 'gone' }, d.ctx)
    d.sync.conflicts = [{ opId: 'x' } as never]
    expect(await d.sync.recoverFromCloud()).toEqual({ todos: 1, categories: 1 })
    expect(await getMetadata('sync_cursor', d.ctx)).toBe('41')
    expect(Number(await getMetadata('migrated_at', d.ctx))).toBeGreaterThan(0)
    expect(await d.sync.pendingCount()).toBe(0)
    expect(d.sync.conflicts).toEqual([])
    expect(d.sync.migrated).toBe(true)
    expect(d.sync.syncing).toBe(false)
  })

  it('refuses while a sync runs, touching nothing', async () => {
    const d = device()
    d.sync.syncing = true
    d.sync.lastError = 'kept'
    await expect(d.sync.recoverFromCloud()).rejects.toThrow(SYNC_BUSY_MESSAGE)
    expect(d.sync.lastError).toBe('kept')
    expect(d.requests).toHaveLength(0)
  })

  it('keeps local data when the snapshot fails', async () => {
    const d = device(() => ({ status: 401, body: { error: '请先登录', code: 'UNAUTHORIZED' } }))
    await createTodo({ title: 'mine' }, d.ctx)
    await expect(d.sync.recoverFromCloud()).rejects.toThrow('请先登录')
    expect(d.sync.lastError).toBe('请先登录')
    expect(await d.ctx.db.todos.count()).toBe(1)
    expect(d.sync.syncing).toBe(false)
  })
})
