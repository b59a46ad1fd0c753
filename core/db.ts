import Dexie, { type DexieOptions, type Table } from 'dexie'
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

export type TableName = keyof typeof SCHEMA_V1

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
  }
}
