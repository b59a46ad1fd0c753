// The engine's view of the local database: the journal, the cursor and the last-writer-wins apply.
// Records written here come from the cloud: they are never journaled and never notify.
import type { Table } from 'dexie'
import { PENDING_MARK } from '../core/db'
import { defaultContext, type CoreContext } from '../core/context'
import type { Category, EntityKind, SyncOperation, Todo } from '../core/records'
import { wellFormedValue } from '../core/rules'
import { getMetadata, SYNC_CURSOR } from '../core/settings'
import { isObject, isStorableRecord } from './replies'

/**
 * Pending journal entries, oldest first; equal times keep ascending id order. Only the index of
 * pending entries is read, so the cost follows what is pending, not the journal's length: the
 * index is ordered by `createdAt` and then by id, the order entries are pushed in.
 */
export async function pendingOperations(
  ctx: CoreContext = defaultContext(),
): Promise<SyncOperation[]> {
  return ctx.db.syncQueue.orderBy(PENDING_MARK).toArray()
}

export async function pendingCount(ctx: CoreContext = defaultContext()): Promise<number> {
  return ctx.db.syncQueue.orderBy(PENDING_MARK).count()
}

/** Marks the given entries synced at one common time; an empty list writes nothing. */
export async function markSynced(
  ids: string[],
  ctx: CoreContext = defaultContext(),
): Promise<void> {
  if (ids.length === 0) return
  const syncedAt = Date.now()
  const { syncQueue } = ctx.db
  // Entries settled meanwhile (conflict resolution deletes them) are not brought back. Only the
  // named entries are read, by key.
  await ctx.db.transaction('rw', syncQueue, async () => {
    const entries = (await syncQueue.bulkGet([...new Set(ids)])).filter(
      (entry) => entry !== undefined,
    )
    const marked = entries.map((entry) => ({ ...entry, syncedAt }))
    if (marked.length > 0) await syncQueue.bulkPut(marked)
  })
}

/**
 * Marks synced every entry pending since no later than `upTo`, a bounded number at a time, so
 * that a journal of any length is marked without holding it whole.
 */
export async function markPendingUpTo(
  upTo: number,
  ctx: CoreContext = defaultContext(),
): Promise<void> {
  if (!(upTo > -Infinity)) return
  for (;;) {
    const ids = await ctx.db.syncQueue
      .where(PENDING_MARK)
      .belowOrEqual(upTo)
      .limit(MARK_AT_ONCE)
      .primaryKeys()
    if (ids.length === 0) return
    await markSynced(ids, ctx)
  }
}

const MARK_AT_ONCE = 1000

/**
 * Marks synced the entries made after `since` and up to `readAt` that name one of `records`: the
 * upload that carried those records, read at `readAt`, carried these changes too. (Entries up to
 * `since` are marked at the end of the migration.) Reads only entries pending since `since`.
 */
export async function markCarried(
  entity: EntityKind,
  records: readonly unknown[],
  since: number,
  readAt: number,
  ctx: CoreContext = defaultContext(),
): Promise<void> {
  if (!(readAt > since) || records.length === 0) return
  const ids = new Set(records.map((record) => (isObject(record) ? record.id : undefined)))
  const carried = await ctx.db.syncQueue
    .where(PENDING_MARK)
    .between(since, readAt, false, true)
    .filter((entry) => entry.entity === entity && ids.has(entry.entityId))
    .primaryKeys()
  await markSynced(carried, ctx)
}

/** A pushed entry the service stored under a later time than it carried, and that time. */
export interface StoredStamp {
  entry: SyncOperation
  updatedAt: number
}

/**
 * Takes the times the service stored pushed versions under. It restamps a version that is not
 * newer than its copy (another device's clock ran ahead); were this device to keep its own time
 * for that version, its next pull would bring the version back as newer, over any edit made
 * meanwhile. The entry and the local record of that version take the service's time; a later
 * version made here while the push was under way moves above it, with its pending entries, so
 * that it stays the newer one.
 */
export async function adoptStamps(
  stamps: readonly StoredStamp[],
  ctx: CoreContext = defaultContext(),
): Promise<void> {
  if (stamps.length === 0) return
  const { db } = ctx
  await db.transaction('rw', db.todos, db.categories, db.syncQueue, async () => {
    for (const { entry, updatedAt } of stamps) {
      const pushed: Record<string, unknown> = isObject(entry.payload) ? entry.payload : {}
      const journaled = await db.syncQueue.get(entry.id)
      if (journaled && isObject(journaled.payload)) {
        await db.syncQueue.put(restamped(journaled, updatedAt))
      }
      const table = db.table<Todo | Category, string>(
        entry.entity === 'todo' ? 'todos' : 'categories',
      )
      const local: unknown = await table.get(entry.entityId)
      if (!isObject(local)) continue
      if (local.version === pushed.version) {
        await table.put({ ...(local as unknown as Todo | Category), updatedAt })
        continue
      }
      if (!(numberOf(local.version) > numberOf(pushed.version))) continue
      const later = await db.syncQueue
        .where('entityId')
        .equals(entry.entityId)
        .filter(
          (e) =>
            e.syncedAt === null &&
            e.entity === entry.entity &&
            numberOf(e.payload?.version) > numberOf(pushed.version),
        )
        .sortBy('createdAt')
      let floor = updatedAt
      let localStamp = updatedAt + 1
      for (const e of later) {
        const own = numberOf(e.payload.updatedAt)
        const stamp = own > floor ? own : floor + 1
        if (stamp !== own) await db.syncQueue.put(restamped(e, stamp))
        if (e.payload.version === local.version) localStamp = stamp
        floor = stamp
      }
      if (!(numberOf(local.updatedAt) > updatedAt)) {
        await table.put({ ...(local as unknown as Todo | Category), updatedAt: localStamp })
      }
    }
  })
}

function restamped(entry: SyncOperation, updatedAt: number): SyncOperation {
  return { ...entry, payload: { ...entry.payload, updatedAt } }
}

/** A number, or -Infinity for anything else, so that no comparison with it holds. */
function numberOf(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : -Infinity
}

/** Up to `limit` records of `table` in key order, those after the key `after` when given. */
export async function recordsAfter(
  table: 'todos' | 'categories',
  after: string | number | undefined,
  limit: number,
  ctx: CoreContext = defaultContext(),
): Promise<unknown[]> {
  const store = ctx.db.table(table)
  const range = after === undefined ? store.orderBy(':id') : store.where(':id').above(after)
  return range.limit(limit).toArray()
}

/** The stored pull position; missing, empty or non-numeric text counts as 0. */
export async function readCursor(ctx: CoreContext = defaultContext()): Promise<number> {
  const stored = await getMetadata(SYNC_CURSOR, ctx)
  const text = typeof stored === 'string' ? stored.trim() : ''
  const value = text === '' ? NaN : Number(text)
  // A negative or fractional position would make every pull a malformed request.
  return Number.isSafeInteger(value) && value >= 0 ? value : 0
}

export function isTodoPayload(payload: unknown): boolean {
  return isObject(payload) && 'title' in payload && 'dueDate' in payload
}

export function isCategoryPayload(payload: unknown): boolean {
  return isObject(payload) && 'name' in payload && 'color' in payload
}

type RemoteTable = 'todos' | 'categories'

/**
 * Last writer wins: an incoming record is taken when its id is new here or its `updatedAt` is
 * strictly above the held one's; with equal times and different content the cloud's copy wins,
 * so that every device ends as the service holds it. A missing time on either side never counts.
 * Records that cannot be stored (no text id) are passed over; text is made well-formed.
 */
async function applyRemote(
  table: RemoteTable,
  records: readonly unknown[],
  ctx: CoreContext,
): Promise<number> {
  if (records.length === 0) return 0
  const store = ctx.db.table<Todo | Category, string>(table)
  const incoming = records.filter(isStorableRecord).map(wellFormedValue)
  // Read and write in one transaction, so a local edit cannot land between the comparison and
  // the write and be overwritten by an older copy. Only the records a page names are read.
  return ctx.db.transaction('rw', store, async () => {
    const held = await heldRecords(
      store,
      incoming.map((record) => record.id),
    )
    const applied = new Map<string, Todo | Category>()
    let count = 0
    for (const record of incoming) {
      const local = held.get(record.id)
      if (local !== undefined && !takesCloud(record, local)) continue
      held.set(record.id, record)
      applied.set(record.id, record as unknown as Todo | Category)
      count += 1
    }
    if (applied.size > 0) await store.bulkPut([...applied.values()])
    return count
  })
}

/**
 * The local records with the given ids. A small page in a large table reads just its keys; else
 * one bulk read of the table is quicker than fetching key by key.
 */
async function heldRecords(
  store: Table<Todo | Category, string>,
  ids: string[],
): Promise<Map<string, unknown>> {
  const wanted = [...new Set(ids)]
  const held = new Map<string, unknown>()
  if ((await store.count()) <= wanted.length * 8) {
    const keys = new Set(wanted)
    for (const record of await store.toArray()) if (keys.has(record.id)) held.set(record.id, record)
    return held
  }
  const found = await store.bulkGet(wanted)
  wanted.forEach((id, at) => {
    if (found[at] !== undefined) held.set(id, found[at])
  })
  return held
}

function takesCloud(incoming: Record<string, unknown>, local: unknown): boolean {
  const theirs = incoming.updatedAt
  const ours = isObject(local) ? local.updatedAt : undefined
  if (typeof theirs !== 'number' || typeof ours !== 'number') return false
  return ours < theirs || (ours === theirs && JSON.stringify(incoming) !== JSON.stringify(local))
}

export function applyRemoteTodos(
  records: readonly unknown[],
  ctx: CoreContext = defaultContext(),
): Promise<number> {
  return applyRemote('todos', records, ctx)
}

export function applyRemoteCategories(
  records: readonly unknown[],
  ctx: CoreContext = defaultContext(),
): Promise<number> {
  return applyRemote('categories', records, ctx)
}
