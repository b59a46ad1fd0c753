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
