import Dexie, { type DBCore, type DBCoreCursor, type Middleware } from 'dexie'
import { IDBFactory, IDBKeyRange } from 'fake-indexeddb'
import { describe, expect, it, vi } from 'vitest'
import { createContext, type CoreContext } from '../core/context'
import { LocalDatabase, PENDING_MARK, SCHEMA_V1 } from '../core/db'
import { createTodo, updateTodo } from '../core/operations'
import type { SyncOperation } from '../core/records'
import { todo } from '../core/testing'
import { requeueWithVersion } from './conflicts'
import { markSynced, pendingCount, pendingOperations } from './journal'
import { useSyncStore } from './store'
import { fakeFetch, testDevice } from './testing'

/** Counts the journal records IndexedDB hands to the page, by any road: get, query or cursor. */
async function countReads(db: LocalDatabase): Promise<{ records: number }> {
  const counter = { records: 0 }
  const counting: Middleware<DBCore> = {
    stack: 'dbcore',
    name: 'countJournalReads',
    create: (down) => ({
      ...down,
      table: (name) => {
        const table = down.table(name)
        if (name !== 'syncQueue') return table
        return {
          ...table,
          get: async (req) => {
            const found = await table.get(req)
            if (found !== undefined) counter.records += 1
            return found
          },
          getMany: async (req) => {
            const found = await table.getMany(req)
            counter.records += found.filter((r) => r !== undefined).length
            return found
          },
          query: async (req) => {
            const found = await table.query(req)
            if (req.values) counter.records += found.result.length
            return found
          },
          openCursor: async (req) => {
            const cursor = await table.openCursor(req)
            if (!cursor || !req.values) return cursor
            return Object.create(cursor, {
              start: {
                value: (onNext: () => void) =>
                  cursor.start(() => {
                    counter.records += 1
                    onNext()
                  }),
              },
            }) as DBCoreCursor
          },
        }
      },
    }),
  }
  // Middleware joins when the database opens.
  db.close()
  db.use(counting)
  await db.open()
  return counter
}

function entry(id: string, createdAt: unknown, syncedAt: number | null): SyncOperation {
  return {
    id,
    entity: 'todo',
    entityId: `task-${id}`,
    action: 'update',
    payload: todo({ id: `task-${id}` }),
    createdAt: createdAt as number,
    syncedAt,
  }
}

/** A journal of `synced` entries already sent and the given pending ones. */
async function longJournal(ctx: CoreContext, synced: number): Promise<void> {
  const rows: SyncOperation[] = []
  for (let i = 0; i < synced; i++) rows.push(entry(`s${i}`, 1_000 + i, 2_000_000 + i))
  await ctx.db.syncQueue.bulkAdd(rows)
}

type Answer = (payload: { title?: string }) => 'applied' | 'conflict' | 'rejected' | undefined

/** A device whose service answers every pushed operation by `answer` and pulls nothing. */
function device(answer: Answer = () => 'applied') {
  const fake = fakeFetch((r) => {
    if (r.path.startsWith('/sync/pull')) return { body: { changes: [], cursor: 0, hasMore: false } }
    const ops = JSON.parse(r.body ?? '{}').operations as { id: string; payload: object }[]
    return {
      body: {
        results: ops
          .map((op) => ({
            opId: op.id,
            status: answer(op.payload),
            server: op.payload,
            version: 7,
          }))
          .filter((result) => result.status !== undefined),
      },
    }
  })
  const dev = testDevice(fake.fetch)
  return { ...dev, requests: fake.requests, sync: useSyncStore(dev.pinia) }
}

// Long journals take a while to write into the in-memory database on a busy machine.
describe('the cost of finding pending entries', { timeout: 30_000 }, () => {
  it('follows the pending entries, not the journal', async () => {
    const d = device()
    await longJournal(d.ctx, 1_500)
    const pending = [
      await createTodo({ title: 'one' }, d.ctx),
      await createTodo({ title: 'two' }, d.ctx),
    ]
    const reads = await countReads(d.ctx.db)

    expect(await pendingCount(d.ctx)).toBe(2)
    expect((await pendingOperations(d.ctx)).map((e) => e.entityId)).toEqual(
      pending.map((t) => t.id),
    )
    expect(reads.records).toBe(2)

    // One sync run: the push reads the two, marking them reads them again, nothing else.
    reads.records = 0
    expect(await d.sync.syncNow()).toEqual({ pushed: 2, pulled: 0 })
    expect(reads.records).toBe(4)
    expect(await pendingCount(d.ctx)).toBe(0)

    // With nothing pending, a run (as at start-up) reads no journal record at all.
    reads.records = 0
    expect(await d.sync.syncNow()).toEqual({ pushed: 0, pulled: 0 })
    expect(await pendingCount(d.ctx)).toBe(0)
    expect(reads.records).toBe(0)
    expect(d.requests.filter((r) => r.path === '/sync/push')).toHaveLength(1)
  })

  it('marks by key: a few ids in a long journal read just those', async () => {
    const d = device()
    await longJournal(d.ctx, 1_000)
    const t = await createTodo({ title: 'one' }, d.ctx)
    const [pending] = await pendingOperations(d.ctx)
    const reads = await countReads(d.ctx.db)
    await markSynced([pending!.id, pending!.id, 'gone'], d.ctx)
    expect(reads.records).toBe(1)
    const stored = await d.ctx.db.syncQueue.get(pending!.id)
    expect(stored).toMatchObject({ entityId: t.id, syncedAt: expect.any(Number) })
    expect(stored).not.toHaveProperty(PENDING_MARK)
  })
})

describe('every way an entry becomes pending is found', () => {
  it('ordinary operations, in push order, also when the clock steps back', async () => {
    const d = device()
    vi.useFakeTimers({ now: 50_000, toFake: ['Date'] })
    try {
      const a = await createTodo({ title: 'a' }, d.ctx)
      vi.setSystemTime(10_000) // the clock stepped back
      await updateTodo(a.id, { title: 'b' }, d.ctx)
      const c = await createTodo({ title: 'c' }, d.ctx)
      const found = await pendingOperations(d.ctx)
      expect(found.map((e) => [e.entityId, e.action])).toEqual([
        [a.id, 'create'],
        [a.id, 'update'],
        [c.id, 'create'],
      ])
      expect(found.map((e) => e.createdAt)).toEqual([50_000, 50_001, 50_002])
    } finally {
      vi.useRealTimers()
    }
  })

  it('entries refused as conflicts stay, rejected ones leave, unanswered ones stay', async () => {
    const statuses = new Map<string, 'applied' | 'conflict' | 'rejected' | undefined>()
    const d = device((payload) => statuses.get(payload.title ?? ''))
    for (const [title, status] of [
      ['kept', 'conflict'],
      ['refused', 'rejected'],
      ['lost', undefined],
      ['taken', 'applied'],
    ] as const) {
      statuses.set(title, status)
      await createTodo({ title }, d.ctx)
      await d.sync.syncNow()
    }
    const left = await pendingOperations(d.ctx)
    expect(left.map((e) => (e.payload as { title: string }).title)).toEqual(['kept', 'lost'])
    expect(await pendingCount(d.ctx)).toBe(2)
  })

  it("conflict resolution's fresh copy", async () => {
    const d = device(() => 'conflict')
    const t = await createTodo({ title: 'mine' }, d.ctx)
    await d.sync.syncNow()
    const [refused] = await pendingOperations(d.ctx)
    await requeueWithVersion(refused!.id, 7, d.ctx)
    const [fresh, ...rest] = await pendingOperations(d.ctx)
    expect(rest).toEqual([])
    expect(fresh).toMatchObject({ entityId: t.id, syncedAt: null })
    expect(fresh!.id).not.toBe(refused!.id)
    expect((fresh!.payload as { version: number }).version).toBe(8)
  })

  it('entries put as a whole record by any writer, and entries made pending again', async () => {
    const d = device()
    await d.ctx.db.syncQueue.bulkPut([entry('x', 5, null), entry('y', 3, 9)])
    expect((await pendingOperations(d.ctx)).map((e) => e.id)).toEqual(['x'])
    await d.ctx.db.syncQueue.update('y', { syncedAt: null })
    await d.ctx.db.syncQueue.update('x', { syncedAt: 12 })
    expect((await pendingOperations(d.ctx)).map((e) => e.id)).toEqual(['y'])
  })
})

describe('a database written by the version before the pending index', () => {
  it('keeps every entry and finds the pending ones, in push order', async () => {
    const indexedDB = new IDBFactory()
    // The earlier version's database, written with its own schema.
    const old = new Dexie('tavo', { indexedDB, IDBKeyRange })
    old.version(1).stores(SCHEMA_V1)
    const rows = [
      entry('b', 20, null),
      entry('a', 20, null),
      entry('c', 10, 15),
      entry('d', 'not a time', null),
      entry('e', 5, null),
      { ...entry('f', 7, null), syncedAt: undefined } as unknown as SyncOperation,
      entry('g', 30, 31),
    ]
    await old.table('syncQueue').bulkAdd(rows)
    await old.table('todos').add(todo({ id: 'kept' }))
    old.close()

    const ctx = createContext({ indexedDB, IDBKeyRange })
    expect((await pendingOperations(ctx)).map((e) => e.id)).toEqual(['d', 'e', 'a', 'b'])
    expect(await pendingCount(ctx)).toBe(4)
    const stored = await ctx.db.syncQueue.toArray()
    const unmarked = stored.map((row) => {
      const copy: Record<string, unknown> = { ...row }
      delete copy[PENDING_MARK]
      return copy
    })
    expect(unmarked).toEqual([...rows].sort((x, y) => x.id.localeCompare(y.id)))
    expect(await ctx.db.todos.get('kept')).toEqual(todo({ id: 'kept' }))
    expect(ctx.db.verno).toBe(2)
  })
})
