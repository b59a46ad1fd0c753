import { describe, expect, it, vi } from 'vitest'
import { useNoticeStore } from '../core/userNotices'
import { createTodo, updateTodo } from '../core/operations'
import { pendingOperations } from './journal'
import { pushBatches, PUSH_BATCH_BYTES, PUSH_BATCH_OPERATIONS } from './batches'
import type { PushOperation } from './client'
import { useSyncStore } from './store'
import { fakeFetch, testDevice, type FakeReply, type RecordedRequest } from './testing'

type Op = { id: string; entity: string; payload: Record<string, unknown> }
const opsOf = (r: RecordedRequest) => (JSON.parse(r.body ?? '{}').operations ?? []) as Op[]

/** A device whose push answers by `push`; pulls are empty. */
function device(push: (ops: Op[], request: RecordedRequest) => FakeReply) {
  const fake = fakeFetch((r) =>
    r.path === '/sync/push'
      ? push(opsOf(r), r)
      : { body: { changes: [], cursor: 0, hasMore: false } },
  )
  const dev = testDevice(fake.fetch)
  return {
    ...dev,
    requests: fake.requests,
    pushes: () => fake.requests.filter((r) => r.path === '/sync/push'),
    sync: useSyncStore(dev.pinia),
    notices: useNoticeStore(dev.pinia),
  }
}

const applyAll = (ops: Op[]): FakeReply => ({
  body: { results: ops.map((op) => ({ opId: op.id, status: 'applied' })) },
})

function op(id: string, bytes: number): PushOperation {
  return {
    id,
    entity: 'todo',
    entityId: id,
    action: 'update',
    payload: { id, notes: 'x'.repeat(bytes) },
  }
}

describe('pushBatches', () => {
  // Megabytes of JSON: slow on a loaded machine.
  it('keeps journal order and cuts by count and by bytes', { timeout: 60_000 }, () => {
    const many = Array.from({ length: PUSH_BATCH_OPERATIONS * 2 + 1 }, (_, i) => op(`o${i}`, 0))
    const byCount = pushBatches(many)
    expect(byCount.map((b) => b.length)).toEqual([PUSH_BATCH_OPERATIONS, PUSH_BATCH_OPERATIONS, 1])
    expect(byCount.flat()).toEqual(many)

    const big = Array.from({ length: 9 }, (_, i) => op(`b${i}`, 1024 * 1024 - 200))
    const byBytes = pushBatches(big)
    expect(byBytes.map((b) => b.length)).toEqual([4, 4, 1])
    for (const batch of byBytes) {
      expect(Buffer.byteLength(JSON.stringify({ operations: batch }))).toBeLessThanOrEqual(
        PUSH_BATCH_BYTES,
      )
    }
    // One operation above the limit still travels, alone.
    expect(
      pushBatches([op('s', 1), op('huge', PUSH_BATCH_BYTES), op('t', 1)]).map((b) => b.length),
    ).toEqual([1, 1, 1])
  })
})

describe('batched push', () => {
  it(
    'sends batches in journal order and stops at a failed one, leaving the rest pending',
    { timeout: 60_000 },
    async () => {
      let calls = 0
      const d = device((ops) =>
        ++calls === 2 ? { status: 503, body: { error: '服务繁忙' } } : applyAll(ops),
      )
      const total = PUSH_BATCH_OPERATIONS * 2 + 11
      // Ids in reverse of the journal order, so id order would put them the wrong way round.
      await d.ctx.db.syncQueue.bulkAdd(
        Array.from({ length: total }, (_, i) => ({
          id: `e${String(total - i).padStart(5, '0')}`,
          entity: 'todo' as const,
          entityId: 't',
          action: i === 0 ? ('create' as const) : ('update' as const),
          payload: { id: 't', title: 'x', version: i + 1, updatedAt: 5 } as never,
          createdAt: 1000 + i,
          syncedAt: null,
        })),
      )
      await expect(d.sync.syncNow()).rejects.toThrow('服务繁忙')
      expect(d.pushes()).toHaveLength(2)
      expect(d.sync.lastError).toBe('服务繁忙')
      expect(await d.sync.pendingCount()).toBe(PUSH_BATCH_OPERATIONS + 11)
      // No pull after a failed push.
      expect(d.requests.some((r) => r.path.startsWith('/sync/pull'))).toBe(false)

      calls = 10
      expect(await d.sync.syncNow()).toEqual({ pushed: PUSH_BATCH_OPERATIONS + 11, pulled: 0 })
      const sent = d.pushes().flatMap(opsOf)
      // Every version of the record in the order it was written: the create first.
      const versions = sent.map((o) => o.payload.version as number)
      expect(versions.slice(0, PUSH_BATCH_OPERATIONS)).toEqual(
        Array.from({ length: PUSH_BATCH_OPERATIONS }, (_, i) => i + 1),
      )
      expect(versions.slice(-(PUSH_BATCH_OPERATIONS + 11))).toEqual(
        Array.from({ length: PUSH_BATCH_OPERATIONS + 11 }, (_, i) => PUSH_BATCH_OPERATIONS + i + 1),
      )
    },
  )
})

it('journals the changes of one millisecond, or of a clock gone back, in the order they were made', async () => {
  const d = device(applyAll)
  vi.useFakeTimers({ now: 50_000, toFake: ['Date'] })
  const t = await createTodo({ title: 'a' }, d.ctx)
  await updateTodo(t.id, { title: 'b' }, d.ctx)
  await updateTodo(t.id, { title: 'c' }, d.ctx)
  vi.setSystemTime(10_000)
  await updateTodo(t.id, { title: 'd' }, d.ctx)
  vi.useRealTimers()
  const pending = await pendingOperations(d.ctx)
  expect(pending.map((e) => (e.payload as { title: string }).title)).toEqual(['a', 'b', 'c', 'd'])
  expect(pending.map((e) => e.createdAt)).toEqual([50_000, 50_001, 50_002, 50_003])
})

describe('operations that cannot travel', () => {
  it('takes a rejected result as synced and tells the user once', async () => {
    const d = device((ops) => ({
      body: {
        results: ops.map((o) =>
          o.payload.title === 'bad'
            ? { opId: o.id, status: 'rejected', code: 'RECORD_TOO_LARGE', message: '单条记录过大' }
            : { opId: o.id, status: 'applied' },
        ),
      },
    }))
    await createTodo({ title: 'bad' }, d.ctx)
    await createTodo({ title: 'fine' }, d.ctx)
    expect(await d.sync.syncNow()).toEqual({ pushed: 2, pulled: 0 })
    expect(d.sync.conflicts).toEqual([])
    expect(await d.sync.pendingCount()).toBe(0)
    expect(d.notices.notices.map((n) => n.message)).toEqual(['「bad」未能同步：单条记录过大'])

    await d.sync.syncNow()
    expect(d.notices.notices).toHaveLength(1)
    expect(d.pushes()).toHaveLength(1)
  })

  it('falls back to the rule message, then a fixed text, and names several at once', async () => {
    const d = device((ops) => ({
      body: {
        results: ops.map((o, i) => ({
          opId: o.id,
          status: 'rejected',
          ...(i === 0 ? { code: 'INVALID_TEXT' } : {}),
        })),
      },
    }))
    await createTodo({ title: 'one' }, d.ctx)
    await createTodo({ title: 'two' }, d.ctx)
    await d.sync.syncNow()
    expect(d.notices.notices.map((n) => n.message)).toEqual([
      '「one」等 2 项未能同步：记录包含无效的文字编码',
    ])
  })

  it('never sends an entry that breaks the record rule, and repairs lone surrogates', async () => {
    const d = device(applyAll)
    const t = await createTodo({ title: 'ok' }, d.ctx)
    const base = { entity: 'todo' as const, action: 'update' as const, syncedAt: null }
    await d.ctx.db.syncQueue.bulkAdd([
      { ...base, id: 'e1', entityId: '7', payload: { id: 7 } as never, createdAt: 1 },
      {
        ...base,
        id: 'e2',
        entityId: t.id,
        payload: { ...t, title: 'half \ud83d', version: 2 },
        createdAt: 2,
      },
      { ...base, id: 'e3', entityId: t.id, payload: { ...t, version: Infinity }, createdAt: 3 },
    ])
    await d.sync.syncNow()
    const sent = d.pushes().flatMap(opsOf)
    expect(sent.map((o) => o.id)).toEqual(['e2', expect.any(String)])
    expect(sent[0]!.payload.title).toBe('half \ufffd')
    expect(d.pushes()[0]!.body).not.toMatch(/\\ud83d/)
    expect(await d.sync.pendingCount()).toBe(0)
    expect(d.notices.notices.map((n) => n.message)).toEqual([
      '「未命名任务」等 2 项未能同步：记录的标识无效',
    ])
  })

  it('leaves records that cannot travel out of the migration and says so', async () => {
    const fake = fakeFetch((r) =>
      r.path === '/sync/migrate'
        ? { body: { ok: true, cursor: 1 } }
        : { body: { changes: [], hasMore: false, cursor: 1 } },
    )
    const dev = testDevice(fake.fetch)
    const sync = useSyncStore(dev.pinia)
    await createTodo({ title: 'kept' }, dev.ctx)
    await dev.ctx.db.todos.put({ id: 'x'.repeat(300), title: 'long id' } as never)
    await dev.ctx.db.settings.put({ key: 'odd', value: 'a\udc00' })
    await sync.migrateAndSync()
    const upload = JSON.parse(fake.requests[0]!.body!)
    expect(upload.todos.map((t: { title: string }) => t.title)).toEqual(['kept'])
    expect(upload.settings).toEqual({ odd: 'a\ufffd' })
    expect(useNoticeStore(dev.pinia).notices.map((n) => n.message)).toEqual([
      '「long id」未能同步：记录的标识无效',
    ])
  })
})

describe('repeated refusals', () => {
  it.each<[string, FakeReply[], boolean]>([
    ['the same 4xx twice', [{ status: 413, body: { error: 'too big', code: 'TOO_LARGE' } }], true],
    ['a 5xx twice', [{ status: 503, body: { error: 'busy' } }], false],
    ['no network twice', ['network'], false],
    [
      'two different 4xx',
      [
        { status: 401, body: { error: 'a', code: 'A' } },
        { status: 400, body: { error: 'b', code: 'B' } },
      ],
      false,
    ],
  ])('%s', async (_name, replies, repeated) => {
    let n = 0
    const d = device(() => replies[n++ % replies.length]!)
    await createTodo({ title: 't' }, d.ctx)
    await d.sync.syncNow().catch(() => undefined)
    expect(d.sync.repeatedFailure).toBe(false)
    await d.sync.syncNow().catch(() => undefined)
    expect(d.sync.repeatedFailure).toBe(repeated)
  })
})

describe('a version the service stored under a time of its own', () => {
  it('is held here at that time, and versions made during the push move above it', async () => {
    let during: (() => Promise<void>) | undefined
    const d = device((ops) => ({
      body: {
        results: ops.map((o) =>
          o.payload.version === 1
            ? { opId: o.id, status: 'applied', updatedAt: 9_000 }
            : { opId: o.id, status: 'applied' },
        ),
      },
    }))
    vi.useFakeTimers({ now: 1_000, toFake: ['Date'] })
    try {
      const t = await createTodo({ title: 'a' }, d.ctx)
      // Two edits made while the push is under way: pending, older than the service's time.
      const original = d.client.pushOperations.bind(d.client)
      d.client.pushOperations = async (ops) => {
        const reply = await original(ops)
        await during?.()
        return reply
      }
      during = async () => {
        during = undefined
        await updateTodo(t.id, { title: 'b' }, d.ctx)
        await updateTodo(t.id, { title: 'c' }, d.ctx)
      }
      expect(await d.sync.syncNow()).toEqual({ pushed: 1, pulled: 0 })
      const entries = await d.ctx.db.syncQueue.orderBy('createdAt').toArray()
      expect(
        entries.map((e) => [e.payload.version, e.payload.updatedAt, e.syncedAt !== null]),
      ).toEqual([
        [1, 9_000, true],
        [2, 9_001, false],
        [3, 9_002, false],
      ])
      expect(await d.ctx.db.todos.get(t.id)).toEqual(entries[2]!.payload)
      // The next push carries them at those times.
      await d.sync.syncNow()
      expect(opsOf(d.pushes()[1]!).map((o) => o.payload.updatedAt)).toEqual([9_001, 9_002])
    } finally {
      vi.useRealTimers()
    }
  })
})
