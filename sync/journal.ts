// The engine's view of the local database: the journal, the cursor and the last-writer-wins apply.
// Records written here come from the cloud: they are never journaled and never notify.
import { defaultContext, type CoreContext } from '../core/context'
import type { Category, SyncOperation, Todo } from '../core/records'
import { getMetadata, SYNC_CURSOR } from '../core/settings'
import { isObject, isStorableRecord } from './replies'

/** Pending journal entries, oldest first; equal times keep ascending id order. */
export async function pendingOperations(
  ctx: CoreContext = defaultContext(),
): Promise<SyncOperation[]> {
  // IndexedDB does not index null, so pending entries are found by reading the journal. The
  // createdAt index breaks ties by primary key, which gives the id order.
  return ctx.db.syncQueue
    .orderBy('createdAt')
    .filter((entry) => entry.syncedAt === null)
    .toArray()
}

export async function pendingCount(ctx: CoreContext = defaultContext()): Promise<number> {
  return ctx.db.syncQueue.filter((entry) => entry.syncedAt === null).count()
}

/** Marks the given entries synced at one common time; an empty list writes nothing. */
export async function markSynced(
  ids: string[],
  ctx: CoreContext = defaultContext(),
): Promise<void> {
  if (ids.length === 0) return
  const syncedAt = Date.now()
  await ctx.db.syncQueue.bulkUpdate(ids.map((key) => ({ key, changes: { syncedAt } })))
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
 * strictly above the held one's. A missing time on either side never counts as newer. Records
 * that cannot be stored (no text id) are passed over.
 */
async function applyRemote(
  table: RemoteTable,
  records: readonly unknown[],
  ctx: CoreContext,
): Promise<number> {
  if (records.length === 0) return 0
  const store = ctx.db.table<Todo | Category, string>(table)
  const held = new Map<string, unknown>()
  for (const record of await store.toArray()) held.set(record.id, record)
  const applied = new Map<string, Todo | Category>()
  let count = 0
  for (const incoming of records) {
    if (!isStorableRecord(incoming)) continue
    const local = held.get(incoming.id)
    if (local !== undefined && !isNewer(incoming, local)) continue
    held.set(incoming.id, incoming)
    applied.set(incoming.id, incoming as unknown as Todo | Category)
    count += 1
  }
  if (applied.size > 0) await store.bulkPut([...applied.values()])
  return count
}

function isNewer(incoming: Record<string, unknown>, local: unknown): boolean {
  const theirs = incoming.updatedAt
  const ours = isObject(local) ? local.updatedAt : undefined
  return typeof theirs === 'number' && typeof ours === 'number' && ours < theirs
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
