import Dexie, { type DBCore, type DexieOptions, type Middleware, type Table } from 'dexie'
import type { Category, MetadataEntry, SettingEntry, SyncOperation, Todo } from './records'

export const DATABASE_NAME = 'tavo'

/** The table declarations of schema version 1. Keys are fields of the records themselves. */
export const SCHEMA_V1 = {
  todos: 'id, createdAt, updatedAt, dueDate, categoryId, completed, order, deletedAt',
  categories: 'id, order, deletedAt',
  settings: 'key',
  syncQueue: 'id, entityId, syncedAt, createdAt',
  metadata: 'key',
} as const

/**
 * The field that marks a pending journal entry. IndexedDB leaves records without a key out of an
 * index, and a null `syncedAt` is no key, so pending entries cannot be found through the
 * `syncedAt` index. Pending entries carry this field (their `createdAt`, a number) and synced
 * ones do not: its index holds exactly the pending entries, in the order they are pushed.
 */
export const PENDING_MARK = 'pendingAt'

/** Version 2 adds the index of pending entries; the tables and records stay as they were. */
export const SCHEMA_V2 = {
  ...SCHEMA_V1,
  syncQueue: `id, entityId, syncedAt, createdAt, ${PENDING_MARK}`,
} as const

export type TableName = keyof typeof SCHEMA_V2

// How a browser says the page may keep nothing: no IndexedDB at all, or opening it refused
// (some private windows), as the database library reports it or as the browser threw it.
const REFUSALS = new Set(['MissingAPIError', 'SecurityError', 'InvalidStateError'])

/** Whether `error` (or what it wraps) says this browser window lets the page store nothing. */
export function storageRefused(error: unknown): boolean {
  let cause: unknown = error
  for (let depth = 0; depth < 4 && cause !== null && typeof cause === 'object'; depth++) {
    if (REFUSALS.has(String((cause as { name?: unknown }).name))) return true
    cause = (cause as { inner?: unknown }).inner
  }
  return false
}

function timeOf(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0
}

/** The time an entry is pushed by: its `createdAt`, or 0 when that is not a usable number. */
export function pendingTime(entry: { createdAt?: unknown }): number {
  return timeOf(entry.createdAt)
}

/** The entry as stored: marked exactly when pending. Returns the same object when it is so. */
export function withPendingMark<T>(entry: T): T {
  if (typeof entry !== 'object' || entry === null) return entry
  const row = entry as Record<string, unknown>
  const pending = row.syncedAt === null
  const marked = row[PENDING_MARK]
  if (pending && marked === timeOf(row.createdAt)) return entry
  if (!pending && !(PENDING_MARK in row)) return entry
  const copy: Record<string, unknown> = { ...row }
  if (pending) copy[PENDING_MARK] = timeOf(row.createdAt)
  else delete copy[PENDING_MARK]
  return copy as T
}

/**
 * Every journal entry written through this database is marked or unmarked by its `syncedAt`, so
 * no writer (operations, conflict resolution, the engine, tests) can leave the index wrong.
 */
const pendingMarks: Middleware<DBCore> = {
  stack: 'dbcore',
  name: 'pendingMarks',
  create: (down) => ({
    ...down,
    table: (name) => {
      const table = down.table(name)
      if (name !== 'syncQueue') return table
      return {
        ...table,
        mutate: (req) =>
          req.type === 'add' || req.type === 'put'
            ? table.mutate({ ...req, values: req.values.map(withPendingMark) })
            : table.mutate(req),
      }
    },
  }),
}

/**
 * The local database "tavo". Reading a whole table (`toArray`) yields rows in ascending key
 * order, and every read is a structured clone, so holders never share one record.
 *
 * `options` lets tests give each simulated device its own IndexedDB factory.
 */
export class LocalDatabase extends Dexie {
  todos!: Table<Todo, string>
  categories!: Table<Category, string>
  settings!: Table<SettingEntry, string>
  syncQueue!: Table<SyncOperation, string>
  metadata!: Table<MetadataEntry, string>

  constructor(options?: DexieOptions, name: string = DATABASE_NAME) {
    super(name, options)
    this.version(1).stores(SCHEMA_V1)
    // A database of version 1 gets its pending entries marked once; every entry stays.
    this.version(2)
      .stores(SCHEMA_V2)
      .upgrade((tx) =>
        tx
          .table('syncQueue')
          .filter((entry: SyncOperation) => entry.syncedAt === null)
          .modify((entry: Record<string, unknown>) => {
            entry[PENDING_MARK] = timeOf(entry.createdAt)
          }),
      )
    this.use(pendingMarks)
  }
}
