// Readers of values whose shape is not known: what a file, a reply or a failure holds.

export type JsonObject = Record<string, unknown>

/** A plain object (not null, not an array): a JSON object once parsed. */
export function isObject(value: unknown): value is JsonObject {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

/**
 * The message a failure carries (an Error's, a thrown text, or any object's `message` text), or
 * `fallback` when it has none.
 */
export function messageOf(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) return error.message
  if (typeof error === 'string' && error) return error
  const message = (error as { message?: unknown } | null | undefined)?.message
  return typeof message === 'string' && message ? message : fallback
}
