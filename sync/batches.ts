// How pending journal entries are cut into push requests. One request per batch keeps every
// body far below the service's body limit, however long a device was offline.
import { utf8Length } from '../core/rules'
import type { PushOperation } from './client'

/** At most this many operations in one push request. */
export const PUSH_BATCH_OPERATIONS = 500
/** At most this many bytes of operations (compact JSON, UTF-8) in one push request. */
export const PUSH_BATCH_BYTES = 4 * 1024 * 1024

export interface BatchLimits {
  operations: number
  bytes: number
}

// The request body around the operations: {"operations":[...]}.
const ENVELOPE_BYTES = '{"operations":[]}'.length

export const PUSH_BATCH_LIMITS: BatchLimits = {
  operations: PUSH_BATCH_OPERATIONS,
  bytes: PUSH_BATCH_BYTES,
}

/**
 * Cuts operations, in their order, into consecutive batches within both limits. An operation
 * larger than the byte limit on its own still goes, alone in its batch.
 */
export function pushBatches<T extends PushOperation>(
  operations: readonly T[],
  limits: BatchLimits = PUSH_BATCH_LIMITS,
): T[][] {
  const batches: T[][] = []
  let current: T[] = []
  let bytes = ENVELOPE_BYTES
  for (const op of operations) {
    // Each operation and the comma after it.
    const size = utf8Length(JSON.stringify(op)) + 1
    if (
      current.length > 0 &&
      (current.length >= limits.operations || bytes + size > limits.bytes)
    ) {
      batches.push(current)
      current = []
      bytes = ENVELOPE_BYTES
    }
    current.push(op)
    bytes += size
  }
  if (current.length > 0) batches.push(current)
  return batches
}

/** The tables a migration uploads, in the order it goes through them. */
export const MIGRATED_TABLES = ['todos', 'categories'] as const
export type MigratedTable = (typeof MIGRATED_TABLES)[number]

/**
 * At most this much in one migrate request at first. A service with a smaller body limit refuses
 * the request as too large, and the page halves its parts until they pass.
 */
export const MIGRATE_PART_LIMITS: BatchLimits = { operations: 1000, bytes: 1024 * 1024 }

/** Records read from the local database at a time while migrating. */
export const MIGRATE_READ_RECORDS = 1000

/**
 * The records of the next migrate request: as many of `records` (all of one table), in order, as
 * fit the limits with `settings` riding along; one record larger than the limit on its own still
 * goes alone. Only the records taken are measured.
 */
export function nextMigratePart(
  records: readonly unknown[],
  settings: Record<string, unknown>,
  limits: BatchLimits,
): unknown[] {
  let bytes = utf8Length(JSON.stringify({ todos: [], categories: [], settings }))
  const part: unknown[] = []
  for (const record of records) {
    // Each record and the comma after it.
    const size = utf8Length(JSON.stringify(record)) + 1
    if (part.length > 0 && (part.length >= limits.operations || bytes + size > limits.bytes)) break
    part.push(record)
    bytes += size
  }
  return part
}

/** How far a migration came: the tables before `table` and its records up to `after` are sent. */
export interface MigrationProgress {
  /** The account it uploads to. */
  account: string
  /** The journal entries it carries: those pending at its start, up to this time. */
  upTo: number
  table: MigratedTable
  after?: string | number
}

/** The stored progress, or none when it is missing or not well-formed. */
export function readProgress(stored: unknown): MigrationProgress | undefined {
  if (typeof stored !== 'string' || stored === '') return undefined
  let value: unknown
  try {
    value = JSON.parse(stored)
  } catch {
    // Unreadable progress only means the migration starts over; sending twice is harmless.
    return undefined
  }
  const v = value as Partial<MigrationProgress> | null
  if (
    typeof v !== 'object' ||
    v === null ||
    typeof v.account !== 'string' ||
    (typeof v.upTo !== 'number' && v.upTo !== null) ||
    !MIGRATED_TABLES.includes(v.table as MigratedTable) ||
    !(v.after === undefined || typeof v.after === 'string' || typeof v.after === 'number')
  )
    return undefined
  // JSON has no -Infinity: null stands for "nothing was pending".
  return { account: v.account, upTo: v.upTo ?? -Infinity, table: v.table!, after: v.after }
}
