// Replacing this device's data with the cloud's copy, and the summaries the recovery dialog shows.
import { defaultContext, type CoreContext } from '../core/context'
import { DEVICE_ONLY_SETTINGS } from '../core/settings'
import type { Category, Todo } from '../core/records'
import { wellFormedValue } from '../core/rules'
import { pendingCount } from './journal'
import { isObject, isStorableRecord } from './replies'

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
    if (settings !== undefined) {
      const kept = (await db.settings.toArray()).filter((row) => DEVICE_ONLY_SETTINGS.has(row.key))
      await db.settings.clear()
      const rows = Object.entries(wellFormedValue(settings))
        .filter(([key]) => !DEVICE_ONLY_SETTINGS.has(key))
        .map(([key, value]) => ({ key, value }))
      rows.push(...kept)
      if (rows.length > 0) await db.settings.bulkPut(rows)
    }
  })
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
