import { describe, expect, it, vi } from 'vitest'
import { createTodo, updateTodo, createCategory } from '../core/operations'
import { getMetadata, setMetadata, setSetting } from '../core/settings'
import type { Todo } from '../core/records'
import { todo as buildTodo } from '../core/testing'
import { applyRemoteTodos, pendingOperations } from './journal'
import { MIGRATE_PART_LIMITS } from './batches'
import { STALLED_CURSOR_MESSAGE, useSyncStore } from './store'
import { fakeFetch, testDevice, type FakeReply, type RecordedRequest } from './testing'

type Handler = (request: RecordedRequest) => FakeReply | Promise<FakeReply>

/** A device whose service answers by route ("POST /sync/push"); pulls default to an empty page. */
function device(routes: Record<string, Handler> = {}) {
  const fake = fakeFetch((request) => {
    const route = `${request.method} ${request.path.split('?')[0]}`
    const handler = routes[route]
    if (handler) return handler(request)
    if (route === 'GET /sync/pull') return { body: { changes: [], cursor: 0, hasMore: false } }
    return { status: 404, body: { error: 'no route ' + route } }
  })
  const dev = testDevice(fake.fetch)
  return { ...dev, requests: fake.requests, sync: useSyncStore(dev.pinia) }
}

/** A task as the cloud holds it. */
function todo(over: Partial<Todo> = {}): Todo {
  return buildTodo({ id: 'a', title: 'cloud', createdAt: 1, updatedAt: 100, ...over })
}

const bodyOf = (r: RecordedRequest) => JSON.parse(r.body ?? 'null')

describe('syncNow push', () => {
  it('makes no push request when nothing is pending, but still pulls', async () => {
    const d = device()
    expect(await d.sync.syncNow()).toEqual({ pushed: 0, pulled: 0 })
    expect(d.requests.map((r) => `${r.method} ${r.path}`)).toEqual(['GET /sync/pull?cursor=0'])
    expect(d.sync.lastSyncedAt).not.toBeNull()
  })

  it('sends every pending entry in one request, marks accepted ones and keeps the rest', async () => {
    let statuses: string[] = []
    const d = device({
      'POST /sync/push': (r) => ({
        body: {
          results: bodyOf(r)
            .operations.map((op: { id: string }, i: number) => ({
              opId: op.id,
              status: statuses[i],
            }))
            .filter((x: { status?: string }) => x.status !== undefined)
            .concat([{ opId: 'not-ours', status: 'applied' }, 'junk']),
        },
      }),
    })
    // Entries a millisecond apart: equal times would fall back to id order.
    vi.useFakeTimers({ now: 1_000, toFake: ['Date'] })
    const t = await createTodo({ title: 'one' }, d.ctx)
    vi.setSystemTime(1_001)
    await updateTodo(t.id, { title: 'two' }, d.ctx)
    vi.setSystemTime(1_002)
    const c = await createCategory({ name: 'home' }, d.ctx)
    vi.useRealTimers()
    // applied, an unknown status (taken), and no result for the third (stays pending)
    statuses = ['applied', 'duplicate']
    expect(await d.sync.syncNow()).toEqual({ pushed: 2, pulled: 0 })

    const push = d.requests.find((r) => r.path === '/sync/push')
    const ops = bodyOf(push!).operations
    expect(ops.map((o: { action: string }) => o.action)).toEqual(['create', 'update', 'create'])
    expect(Object.keys(ops[0])).toEqual(['id', 'entity', 'entityId', 'action', 'payload'])
    expect(ops[2]).toMatchObject({ entity: 'category', entityId: c.id })

    const journal = await d.ctx.db.syncQueue.orderBy('createdAt').toArray()
    expect(journal.map((e) => e.syncedAt !== null)).toEqual([true, true, false])
    expect(await d.sync.pendingCount()).toBe(1)
  })

  it('turns refusals into conflicts that stay pending', async () => {
    const server = todo({ title: 'theirs', version: 4, updatedAt: 500 })
    const d = device({
      'POST /sync/push': (r) => ({
        body: {
          results: bodyOf(r).operations.map((op: { id: string; entity: string }) =>
            op.entity === 'todo'
              ? { opId: op.id, status: 'conflict', server, version: 4 }
              : { opId: op.id, status: 'conflict' },
          ),
        },
      }),
    })
    const t = await createTodo({ title: 'mine' }, d.ctx)
    await d.ctx.db.categories.put({ id: 'c', name: null, color: 'sky' } as never)
    await d.ctx.db.syncQueue.add({
      id: 'zz-op',
      entity: 'category',
      entityId: 'c',
      action: 'update',
      payload: { id: 'c', name: null, color: 'sky' } as never,
      createdAt: Date.now() + 10,
      syncedAt: null,
    })
    expect(await d.sync.syncNow()).toEqual({ pushed: 0, pulled: 0 })
    expect(d.sync.conflicts).toEqual([
      expect.objectContaining({
        entity: 'todo',
        entityId: t.id,
        title: 'mine',
        remote: server,
        localVersion: 1,
        remoteVersion: 4,
        localUpdatedAt: t.updatedAt,
        remoteUpdatedAt: 500,
      }),
      expect.objectContaining({
        opId: 'zz-op',
        title: '未命名分类',
        remote: null,
        localVersion: 1,
        remoteVersion: 1,
        localUpdatedAt: 0,
        remoteUpdatedAt: 0,
      }),
    ])
    expect(await d.sync.pendingCount()).toBe(2)
  })
})

describe('syncNow pull', () => {
  it('applies newer records, and equal times with other content, without journaling or notifying', async () => {
    const incoming = [
      { entity: 'todo', payload: todo({ id: 'same', updatedAt: 100, title: 'local' }) },
      { entity: 'todo', payload: todo({ id: 'tie', updatedAt: 100, title: 'cloud tie' }) },
      { entity: 'todo', payload: todo({ id: 'older', updatedAt: 50, title: 'older' }) },
      { entity: 'todo', payload: todo({ id: 'newer', updatedAt: 101, title: 'newer' }) },
      { entity: 'todo', payload: todo({ id: 'fresh', title: 'fresh' }) },
      {
        entity: 'todo',
        payload: { ...todo({ id: 'no-time', title: 'no time' }), updatedAt: undefined },
      },
      { entity: 'todo', payload: { id: 'no-due', title: 'x', updatedAt: 999 } },
      { entity: 'todo', payload: todo({ id: 'fresh', title: 'fresh again', updatedAt: 101 }) },
      { entity: 'category', payload: { id: 'k', name: 'cat', color: 'sky', updatedAt: 5 } },
      { entity: 'category', payload: { id: 'k2', name: 'no colour' } },
      { entity: 'tag', payload: { id: 't', title: 'x', dueDate: null } },
      { entity: 'todo', payload: { title: 'no id', dueDate: null } },
    ]
    const d = device({
      'GET /sync/pull': () => ({ body: { changes: incoming, cursor: 9, hasMore: false } }),
    })
    await d.ctx.db.todos.bulkPut(
      ['same', 'tie', 'older', 'newer', 'no-time'].map((id) =>
        todo({ id, title: 'local', updatedAt: 100 }),
      ),
    )
    const notify = vi.spyOn(d.ctx.notifier, 'notify')
    expect(await d.sync.syncNow()).toEqual({ pushed: 0, pulled: 5 })

    const titles = Object.fromEntries((await d.ctx.db.todos.toArray()).map((t) => [t.id, t.title]))
    expect(titles).toEqual({
      same: 'local',
      tie: 'cloud tie',
      older: 'local',
      newer: 'newer',
      fresh: 'fresh again',
      'no-time': 'local',
    })
    expect((await d.ctx.db.categories.toArray()).map((c) => c.id)).toEqual(['k'])
    expect(await d.ctx.db.syncQueue.count()).toBe(0)
    expect(notify).not.toHaveBeenCalled()
    expect(await getMetadata('sync_cursor', d.ctx)).toBe('9')
  })

  it.each([
    ['missing', undefined, 0],
    ['empty', '', 0],
    ['not a number', 'abc', 0],
    ['negative', '-4', 0],
    ['a number', '42', 42],
  ])('starts from a %s cursor at %s', async (_name, stored, expected) => {
    const d = device()
    if (stored !== undefined) await setMetadata('sync_cursor', stored, d.ctx)
    await d.sync.syncNow()
    expect(d.requests[0]?.path).toBe(`/sync/pull?cursor=${expected}`)
  })

  it('follows pages until hasMore is false and stores the last cursor once', async () => {
    const pages: Record<string, unknown> = {
      '0': { changes: [], cursor: 5, hasMore: true },
      '5': { changes: [{ entity: 'todo', payload: todo() }], cursor: 7, hasMore: false },
    }
    const d = device({ 'GET /sync/pull': (r) => ({ body: pages[r.path.split('=')[1]!] }) })
    const writes = vi.spyOn(d.ctx.db.metadata, 'put')
    expect(await d.sync.syncNow()).toEqual({ pushed: 0, pulled: 1 })
    expect(d.requests.map((r) => r.path)).toEqual(['/sync/pull?cursor=0', '/sync/pull?cursor=5'])
    expect(writes).toHaveBeenCalledTimes(1)
    expect(await getMetadata('sync_cursor', d.ctx)).toBe('7')
  })

  it('stops when a page promises more without moving the cursor on', async () => {
    const d = device({
      'GET /sync/pull': () => ({ body: { changes: [], cursor: 3, hasMore: true } }),
    })
    await setMetadata('sync_cursor', '3', d.ctx)
    await expect(d.sync.syncNow()).rejects.toThrow(STALLED_CURSOR_MESSAGE)
    expect(d.requests).toHaveLength(1)
    expect(await getMetadata('sync_cursor', d.ctx)).toBe('3')
    expect(d.sync.lastError).toBe(STALLED_CURSOR_MESSAGE)
    expect(d.sync.syncing).toBe(false)
  })
})

describe('syncNow with replies it cannot read', () => {
  it.each<[string, string, unknown]>([
    ['push without results', 'POST /sync/push', { ok: true }],
    ['push with results not a list', 'POST /sync/push', { results: {} }],
    ['push with no body', 'POST /sync/push', undefined],
    ['pull without changes', 'GET /sync/pull', { cursor: 4, hasMore: false }],
    ['pull without cursor', 'GET /sync/pull', { changes: [], hasMore: false }],
    ['pull with a text cursor', 'GET /sync/pull', { changes: [], cursor: '4', hasMore: false }],
    ['pull without hasMore', 'GET /sync/pull', { changes: [], cursor: 4 }],
  ])('fails clearly on a %s and marks nothing', async (_name, route, body) => {
    const d = device({
      'POST /sync/push': (r) => ({
        body: {
          results: bodyOf(r).operations.map((o: { id: string }) => ({
            opId: o.id,
            status: 'applied',
          })),
        },
      }),
      [route]: () => (body === undefined ? { text: '' } : { body }),
    })
    await createTodo({ title: 'pending' }, d.ctx)
    await setMetadata('sync_cursor', '2', d.ctx)
    const error = await d.sync.syncNow().catch((e: Error) => e)
    expect(error).toBeInstanceOf(Error)
    expect((error as Error).message).toMatch(/同步服务的回复无法识别/)
    expect(d.sync.lastError).toBe((error as Error).message)
    expect(d.sync.syncing).toBe(false)
    if (route === 'POST /sync/push') expect(await d.sync.pendingCount()).toBe(1)
    expect(await getMetadata('sync_cursor', d.ctx)).toBe('2')
  })
})

describe('syncNow runs', () => {
  it('returns at once while another run is in progress', async () => {
    let release: () => void = () => {}
    const d = device({
      'GET /sync/pull': () =>
        new Promise((resolve) => {
          release = () => resolve({ body: { changes: [], cursor: 0, hasMore: false } })
        }),
    })
    const first = d.sync.syncNow()
    await vi.waitFor(() => expect(d.requests).toHaveLength(1))
    d.sync.lastError = 'earlier'
    expect(await d.sync.syncNow()).toEqual({ pushed: 0, pulled: 0 })
    expect(d.requests).toHaveLength(1)
    expect(d.sync.lastError).toBe('earlier')
    release()
    await first
  })

  it('keeps the failure message, or a fallback, and clears syncing', async () => {
    const d = device({ 'GET /sync/pull': () => 'network' })
    await expect(d.sync.syncNow()).rejects.toMatchObject({ code: 'NETWORK' })
    expect(d.sync.lastError).toBe('无法连接服务器，请检查网络后重试')
    expect(d.sync.syncing).toBe(false)
  })
})

describe('migrateAndSync', () => {
  const page = (changes: unknown[], cursor: number, hasMore = false): FakeReply => ({
    body: { changes, cursor, hasMore },
  })

  it('uploads everything, adopts newer cloud records and marks what it carried', async () => {
    let duringUpload: () => Promise<void> = async () => {}
    const d = device({
      'POST /sync/migrate': async () => {
        // A change made while the upload is in flight was not in it.
        await duringUpload()
        return { body: { ok: true, cursor: 12 } }
      },
      'GET /sync/pull': (r) =>
        r.path.endsWith('cursor=0')
          ? page([{ entity: 'todo', payload: todo({ id: 'cloud-only' }) }], 11, true)
          : page([], 12),
    })
    const kept = await createTodo({ title: 'kept' }, d.ctx)
    await updateTodo(kept.id, { deletedAt: 5 }, d.ctx)
    await setSetting('sortMode', 'due', d.ctx)
    const other = await createTodo({ title: 'other' }, d.ctx)
    duringUpload = async () => {
      duringUpload = async () => {}
      await updateTodo(other.id, { title: 'edited meanwhile' }, d.ctx)
    }

    expect(await d.sync.migrateAndSync()).toEqual({ ok: true, cursor: 12 })
    const upload = bodyOf(d.requests[0]!)
    expect(upload.todos.map((t: Todo) => t.id)).toEqual([kept.id, other.id].sort())
    expect(upload.todos.find((t: Todo) => t.id === kept.id).deletedAt).toBe(5)
    expect(upload.settings).toEqual({ sortMode: 'due' })
    expect(d.requests.map((r) => r.path)).toEqual([
      '/sync/migrate',
      '/sync/pull?cursor=0',
      '/sync/pull?cursor=11',
    ])

    const pending = (await d.ctx.db.syncQueue.toArray()).filter((e) => e.syncedAt === null)
    expect(pending.map((e) => (e.payload as Todo).title)).toEqual(['edited meanwhile'])
    expect(await d.ctx.db.todos.get('cloud-only')).toBeDefined()
    expect(await getMetadata('sync_cursor', d.ctx)).toBe('12')
    expect(await getMetadata('migration_progress', d.ctx)).toBe('')
    expect(d.sync.migrated).toBe(true)
    expect(Number(await getMetadata('migrated_at', d.ctx))).toBeGreaterThan(0)
  })

  it('leaves the journal unmarked when the pull fails, with migrated already set', async () => {
    const d = device({
      'POST /sync/migrate': () => ({ body: { ok: true } }),
      'GET /sync/pull': () => ({ status: 503, body: { error: '服务暂不可用', code: 'DOWN' } }),
    })
    await createTodo({ title: 'x' }, d.ctx)
    await expect(d.sync.migrateAndSync()).rejects.toThrow('服务暂不可用')
    expect(d.sync.lastError).toBe('服务暂不可用')
    expect(d.sync.migrated).toBe(true)
    expect(await d.sync.pendingCount()).toBe(1)
    expect(d.sync.syncing).toBe(false)
  })

  it('sends the settings even when there is no record', async () => {
    const d = device({ 'POST /sync/migrate': () => ({ body: { ok: true } }) })
    await setSetting('sortMode', 'due', d.ctx)
    await setMetadata('sync_cursor', '77', d.ctx)
    await d.sync.migrateAndSync()
    const uploads = d.requests.filter((r) => r.path === '/sync/migrate').map(bodyOf)
    expect(uploads).toEqual([{ todos: [], categories: [], settings: { sortMode: 'due' } }])
    expect(await getMetadata('sync_cursor', d.ctx)).toBe('0')
  })

  it('cuts a large data set into parts, halving them while the service says too large', async () => {
    const limit = 3_000
    const d = device({
      'POST /sync/migrate': (r) =>
        r.body!.length > limit
          ? { status: 413, body: { error: '请求过大', code: 'PAYLOAD_TOO_LARGE' } }
          : { body: { ok: true } },
    })
    await setSetting('sortMode', 'due', d.ctx)
    await d.ctx.db.todos.bulkPut(
      Array.from({ length: 60 }, (_, i) => todo({ id: `t${String(i).padStart(2, '0')}` })),
    )
    await d.ctx.db.categories.put({ ...todo({ id: 'c' }), name: 'home', color: 'sky' } as never)
    await d.sync.migrateAndSync()
    const taken = d.requests
      .filter((r) => r.path === '/sync/migrate' && r.body!.length <= limit)
      .map(bodyOf)
    expect(taken.length).toBeGreaterThan(2)
    const ids = taken.flatMap((b) => [...b.todos, ...b.categories].map((t: Todo) => t.id))
    expect(ids).toEqual([
      ...Array.from({ length: 60 }, (_, i) => `t${String(i).padStart(2, '0')}`),
      'c',
    ])
    // The settings go once, with the first part taken.
    expect(taken.map((b) => Object.keys(b.settings).length)).toEqual(
      taken.map((_, i) => (i === 0 ? 1 : 0)),
    )
  })

  it('goes on after the last part taken when the next sign-in is to the same account', async () => {
    let failAfter = 2
    const d = device({
      'POST /sync/migrate': () => (failAfter-- > 0 ? { body: { ok: true } } : 'network'),
    })
    Object.assign(MIGRATE_PART_LIMITS, { operations: 10 })
    try {
      await setMetadata('account_user_id', 'u1', d.ctx)
      for (let i = 0; i < 35; i++) await createTodo({ title: `task ${i}` }, d.ctx)
      const ids = (await d.ctx.db.todos.toArray()).map((t) => t.id)
      await expect(d.sync.migrateAndSync()).rejects.toMatchObject({ code: 'NETWORK' })
      expect(await d.sync.pendingCount()).toBe(35)

      // A change to a task already sent stays pending; the rest is sent from where it stopped.
      const changed = ids[0]!
      await updateTodo(changed, { title: 'changed' }, d.ctx)
      failAfter = Infinity
      const before = d.requests.length
      await d.sync.migrateAndSync()
      const sent = d.requests
        .slice(before)
        .filter((r) => r.path === '/sync/migrate')
        .flatMap((r) => bodyOf(r).todos.map((t: Todo) => t.id))
      expect(sent).toEqual(ids.slice(20))
      expect((await pendingOperations(d.ctx)).map((e) => e.entityId)).toEqual([changed])
    } finally {
      Object.assign(MIGRATE_PART_LIMITS, { operations: 1000 })
    }
  })

  it('starts over for another account', async () => {
    const d = device({ 'POST /sync/migrate': () => ({ body: { ok: true } }) })
    await createTodo({ title: 'a' }, d.ctx)
    await createTodo({ title: 'b' }, d.ctx)
    const [first] = await d.ctx.db.todos.toArray()
    await setMetadata('account_user_id', 'u2', d.ctx)
    await setMetadata(
      'migration_progress',
      JSON.stringify({ account: 'u1', upTo: 0, table: 'todos', after: first!.id }),
      d.ctx,
    )
    await d.sync.migrateAndSync()
    const sent = d.requests.filter((r) => r.path === '/sync/migrate').map(bodyOf)
    expect(sent.flatMap((b) => b.todos)).toHaveLength(2)
    expect(await d.sync.pendingCount()).toBe(0)
  })
})

it('reset forgets the sync state but keeps the journal', async () => {
  const d = device({
    'GET /sync/pull': () => ({ body: { changes: [], cursor: 8, hasMore: false } }),
  })
  await createTodo({ title: 'x' }, d.ctx)
  await d.sync.syncNow().catch(() => {})
  d.sync.lastError = 'old'
  await d.sync.reset()
  expect(await getMetadata('sync_cursor', d.ctx)).toBe('0')
  expect(await getMetadata('migrated_at', d.ctx)).toBe('')
  expect(d.sync.lastSyncedAt).toBeNull()
  expect(d.sync.lastError).toBe('')
  expect(d.sync.migrated).toBe(false)
  expect(await d.ctx.db.syncQueue.count()).toBe(1)
})

it('orders pending entries by time, then by id', async () => {
  const d = device()
  const entry = (id: string, createdAt: number, syncedAt: number | null = null) => ({
    id,
    entity: 'todo' as const,
    entityId: 'x',
    action: 'update' as const,
    payload: todo({ id: 'x' }),
    createdAt,
    syncedAt,
  })
  await d.ctx.db.syncQueue.bulkAdd([
    entry('d', 5),
    entry('c', 3),
    entry('a', 5),
    entry('b', 1, 99),
    entry('e', 3),
  ])
  expect((await pendingOperations(d.ctx)).map((e) => e.id)).toEqual(['c', 'e', 'a', 'd'])
})

it('shows the newest cloud copy when the pull after a refused push brings one', async () => {
  const pushedCopy = todo({ title: 'at push', version: 2, updatedAt: 200 })
  const pulledCopy = todo({ title: 'after push', version: 3, updatedAt: 300 })
  const d = device({
    'POST /sync/push': (r) => ({
      body: {
        results: bodyOf(r).operations.map((o: { id: string }) => ({
          opId: o.id,
          status: 'conflict',
          server: pushedCopy,
          version: 2,
        })),
      },
    }),
    'GET /sync/pull': () => ({
      body: { changes: [{ entity: 'todo', payload: pulledCopy }], cursor: 4, hasMore: false },
    }),
  })
  // A local edit newer than both cloud copies, so the pulled one is not applied here.
  await d.ctx.db.todos.put(todo({ title: 'mine', version: 2, updatedAt: 900 }))
  await d.ctx.db.syncQueue.add({
    id: 'op',
    entity: 'todo',
    entityId: 'a',
    action: 'update',
    payload: todo({ title: 'mine', version: 2, updatedAt: 900 }),
    createdAt: 1,
    syncedAt: null,
  })
  await d.sync.syncNow()
  expect(d.sync.conflicts).toEqual([
    expect.objectContaining({ remote: pulledCopy, remoteVersion: 3, remoteUpdatedAt: 300 }),
  ])
  await d.sync.resolveConflicts({ op: 'remote' })
  expect(await d.ctx.db.todos.get('a')).toEqual(pulledCopy)
})

it('applies by the same rule when a small page meets a large table', async () => {
  const d = device()
  await d.ctx.db.todos.bulkPut(
    Array.from({ length: 40 }, (_, i) => todo({ id: `id-${i}`, title: 'local', updatedAt: 100 })),
  )
  const count = await applyRemoteTodos(
    [
      todo({ id: 'id-1', title: 'older', updatedAt: 99 }),
      todo({ id: 'id-2', title: 'newer', updatedAt: 101 }),
      todo({ id: 'id-3', title: 'equal', updatedAt: 100 }),
      todo({ id: 'id-4', title: 'local', updatedAt: 100 }),
      todo({ id: 'new', title: 'new\ud83d' }),
    ],
    d.ctx,
  )
  expect(count).toBe(3)
  const titles = await d.ctx.db.todos.bulkGet(['id-1', 'id-2', 'id-3', 'id-4', 'new'])
  expect(titles.map((t) => t?.title)).toEqual(['local', 'newer', 'equal', 'local', 'new\ufffd'])
})
