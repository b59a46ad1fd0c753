// Preferences (`settings`) and bookkeeping values (`metadata`). Neither is journaled.

import { defaultContext, type CoreContext } from './context'
import { newId } from './records'

/** Preference keys. */
export const SHOW_COMPLETED = 'showCompleted'
export const SORT_MODE = 'sortMode'
export const ALWAYS_ON_TOP = 'alwaysOnTop'
/** The sync service's address. It belongs to this device: it never travels to the cloud or into
 * another device's data, and a wipe keeps it, like the token that belongs to that service. */
export const SERVICE_URL = 'serviceUrl'
export const DEVICE_ONLY_SETTINGS: ReadonlySet<string> = new Set([SERVICE_URL])

/** Metadata keys. */
export const LOCAL_DEVICE_ID = 'local_device_id'
export const SYNC_CURSOR = 'sync_cursor'
export const MIGRATED_AT = 'migrated_at'
export const ACCOUNT_USER_ID = 'account_user_id'
/** The generation of the service's data this device last synced with (empty: none known). */
export const SYNC_GENERATION = 'sync_generation'

/** The stored value whatever it is (false and null included), else `fallback`. */
export async function getSetting<T>(
  key: string,
  fallback: T,
  ctx: CoreContext = defaultContext(),
): Promise<unknown> {
  const row = await ctx.db.settings.get(key)
  return row ? row.value : fallback
}

/** Several stored values in one read, in the order of `keys`; undefined where none is stored. */
export async function getSettings(
  keys: readonly string[],
  ctx: CoreContext = defaultContext(),
): Promise<unknown[]> {
  const rows = await ctx.db.settings.bulkGet([...keys])
  return rows.map((row) => row?.value)
}

export async function setSetting(
  key: string,
  value: unknown,
  ctx: CoreContext = defaultContext(),
): Promise<void> {
  await ctx.db.settings.put({ key, value })
}

/** The stored value, or undefined when the key was never written. */
export async function getMetadata(
  key: string,
  ctx: CoreContext = defaultContext(),
): Promise<string | undefined> {
  return (await ctx.db.metadata.get(key))?.value
}

export async function setMetadata(
  key: string,
  value: string,
  ctx: CoreContext = defaultContext(),
): Promise<void> {
  await ctx.db.metadata.put({ key, value })
}

/** The device id; made and stored when missing or empty. */
export async function ensureDeviceId(ctx: CoreContext = defaultContext()): Promise<string> {
  const stored = await getMetadata(LOCAL_DEVICE_ID, ctx)
  if (typeof stored === 'string' && stored !== '') return stored
  const id = newId()
  await setMetadata(LOCAL_DEVICE_ID, id, ctx)
  return id
}
