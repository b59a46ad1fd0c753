// Replacing this device's data with the cloud's copy, and the summaries the recovery dialog shows.
import Dexie, { type Table } from 'dexie'
import { defaultContext, type CoreContext } from '../core/context'
import { DEVICE_ONLY_SETTINGS } from '../core/settings'
import type { Category, Todo } from '../core/records'
import { wellFormedValue } from '../core/rules'
import { pendingCount } from './journal'
import { isObject, isStorableRecord, type PullPage } from './replies'

export interface DataSummary {
  todos: number
  categories: number
  pending: number
  /** The latest `updatedAt` among the records considered; 0 when there are none. */
  updatedAt: number
}

function isLiveRecord(record: unknown): boolean {
  return isObject(record) && record.deletedAt === null
}

function latestUpdate(records: readonly unknown[]): number {
  let latest = 0
  for (const record of records) {
    const t = isObject(record) ? record.updatedAt : undefined
    if (typeof t === 'number' && Number.isFinite(t) && t > latest) latest = t
  }
  return latest
}

/**
 * Replaces tasks, categories and the whole journal (and the preferences, when a settings object
 * is given, even an empty one) in one transaction: all of it takes effect or none. Records that
 * could not be stored (no text id) are left out rather than failing the whole replacement.
 */
export async function replaceAllFromCloud(
  todos: readonly unknown[],
  categories: readonly unknown[],
  settings?: Record<string, unknown>,
  ctx: CoreContext = defaultContext(),
): Promise<void> {
  const { db } = ctx
  const tasks = todos.filter(isStorableRecord).map(wellFormedValue) as unknown as Todo[]
  const kinds = categories.filter(isStorableRecord).map(wellFormedValue) as unknown as Category[]
  await db.transaction('rw', [db.todos, db.categories, db.settings, db.syncQueue], async () => {
    await Promise.all([db.todos.clear(), db.categories.clear(), db.syncQueue.clear()])
    if (tasks.length > 0) await db.todos.bulkPut(tasks)
    if (kinds.length > 0) await db.categories.bulkPut(kinds)
    if (settings !== undefined) await replaceSettings(settings, ctx)
  })
}

/** Inside a transaction over `settings`: the given preferences, and this device's own kept. */
async function replaceSettings(settings: Record<string, unknown>, ctx: CoreContext): Promise<void> {
  const { db } = ctx
  const kept = (await db.settings.toArray()).filter((row) => DEVICE_ONLY_SETTINGS.has(row.key))
  await db.settings.clear()
  const rows = Object.entries(wellFormedValue(settings))
    .filter(([key]) => !DEVICE_ONLY_SETTINGS.has(key))
    .map(([key, value]) => ({ key, value }))
  rows.push(...kept)
  if (rows.length > 0) await db.settings.bulkPut(rows)
}

/** How long recovery waits for one page of the cloud's records before it gives up. */
export const RECOVERY_PAGE_WAIT_MS = 60_000

export const STALLED_PAGES_MESSAGE = '同步服务的分页没有前进，已停止恢复，本地数据未改动'

export interface PagedRecovery {
  /** The position after the last page: where the next pull goes on. */
  cursor: number
  /** Live tasks and categories installed. */
  todos: number
  categories: number
}

/**
 * Replaces tasks, categories, the whole journal and (when a settings object is given) the
 * preferences with the cloud's records, fetched page by page from position 0, all in one
 * transaction: a failure anywhere, a lost page included, leaves everything as it was. Only one
 * page is held at a time. The transaction is kept open while each page is on its way.
 *
 * A record that changes in the cloud meanwhile comes again on a later page, newer; the later
 * copy is the one kept.
 */
export async function replaceAllFromPages(
  nextPage: (cursor: number) => Promise<PullPage>,
  settings: Record<string, unknown> | undefined,
  ctx: CoreContext = defaultContext(),
): Promise<PagedRecovery> {
  const { db } = ctx
  return db.transaction('rw', [db.todos, db.categories, db.settings, db.syncQueue], async () => {
    await Promise.all([db.todos.clear(), db.categories.clear(), db.syncQueue.clear()])
    const result: PagedRecovery = { cursor: 0, todos: 0, categories: 0 }
    for (;;) {
      const from = result.cursor
      const page = await Dexie.waitFor(
        Dexie.ignoreTransaction(() => nextPage(from)),
        RECOVERY_PAGE_WAIT_MS,
      )
      if (page.hasMore && page.cursor <= from) throw new Error(STALLED_PAGES_MESSAGE)
      result.todos += await installPage(db.todos, 'todo', page)
      result.categories += await installPage(db.categories, 'category', page)
      result.cursor = page.cursor
      if (!page.hasMore) break
    }
    if (settings !== undefined) await replaceSettings(settings, ctx)
    return result
  })
}

/**
 * Stores the page's records of one kind as they come (those without a text id left out) and
 * returns how much the count of live ones grew.
 */
async function installPage(
  table: Table<Todo, string> | Table<Category, string>,
  entity: 'todo' | 'category',
  page: PullPage,
): Promise<number> {
  const byId = new Map<string, Record<string, unknown>>()
  for (const change of page.changes) {
    if (change.entity === entity && isStorableRecord(change.payload))
      byId.set(change.payload.id, wellFormedValue(change.payload))
  }
  if (byId.size === 0) return 0
  const held = await (table as Table<unknown, string>).bulkGet([...byId.keys()])
  let grown = 0
  for (const record of held) if (isLiveRecord(record)) grown -= 1
  for (const record of byId.values()) if (isLiveRecord(record)) grown += 1
  await (table as Table<unknown, string>).bulkPut([...byId.values()])
  return grown
}

/**
 * Changes per page when the whole account comes down (recovery and its summary): the service's
 * largest, half the round trips of its default; a page stays within its byte limit all the same.
 */
export const WHOLE_ACCOUNT_PAGE = 1000

/**
 * What the cloud holds, read page by page from position 0, so that no more than a page is held
 * at a time besides one flag per record.
 */
export async function cloudSummaryByPages(
  nextPage: (cursor: number) => Promise<PullPage>,
): Promise<DataSummary> {
  const live = { todo: new Map<string, boolean>(), category: new Map<string, boolean>() }
  let updatedAt = 0
  let cursor = 0
  for (;;) {
    const page = await nextPage(cursor)
    if (page.hasMore && page.cursor <= cursor) throw new Error(STALLED_PAGES_MESSAGE)
    for (const change of page.changes) {
      if (change.entity !== 'todo' && change.entity !== 'category') continue
      if (!isStorableRecord(change.payload)) continue
      // A record met again (changed meanwhile) counts by its later copy.
      live[change.entity].set(change.payload.id, isLiveRecord(change.payload))
      updatedAt = Math.max(updatedAt, latestUpdate([change.payload]))
    }
    cursor = page.cursor
    if (!page.hasMore) break
  }
  const count = (flags: Map<string, boolean>) => [...flags.values()].filter(Boolean).length
  return { todos: count(live.todo), categories: count(live.category), pending: 0, updatedAt }
}

/** What this device holds: live records, pending changes, latest live update. */
export async function localSummary(ctx: CoreContext = defaultContext()): Promise<DataSummary> {
  const [todos, categories, pending] = await Promise.all([
    ctx.db.todos.toArray(),
    ctx.db.categories.toArray(),
    pendingCount(ctx),
  ])
  const liveTodos = todos.filter(isLiveRecord)
  const liveCategories = categories.filter(isLiveRecord)
  return {
    todos: liveTodos.length,
    categories: liveCategories.length,
    pending,
    updatedAt: latestUpdate([...liveTodos, ...liveCategories]),
  }
}

/** What the cloud holds: live counts, and the latest update among all records, deleted ones too. */
export function cloudSummary(snapshot: {
  todos: readonly unknown[]
  categories: readonly unknown[]
}): DataSummary {
  return {
    todos: snapshot.todos.filter(isLiveRecord).length,
    categories: snapshot.categories.filter(isLiveRecord).length,
    pending: 0,
    updatedAt: Math.max(latestUpdate(snapshot.todos), latestUpdate(snapshot.categories)),
  }
}

/** The preview's sample summaries: the cloud's and this device's. */
export function previewSummaries(now: number = Date.now()): {
  cloud: DataSummary
  device: DataSummary
} {
  return {
    cloud: { todos: 12, categories: 3, pending: 0, updatedAt: now - 5 * 60_000 },
    device: { todos: 2, categories: 1, pending: 3, updatedAt: now - 2 * 3_600_000 },
  }
}

export function restoreBackupName(today: string): string {
  return `tavo-backup-before-restore-${today}.json`
}
