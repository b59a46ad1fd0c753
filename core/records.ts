// The records Tavo keeps, and the small helpers every part uses to build them.
// Member order in these interfaces is the order in which records are built; it is also the
// order of members in every serialised form (journal payloads, backup files, sync bodies).

export type Priority = 'none' | 'low' | 'medium' | 'high'
export const PRIORITIES: readonly Priority[] = ['none', 'low', 'medium', 'high']

/** Category colour keys in cycle order. */
export type ColorKey = 'mint' | 'peach' | 'butter' | 'lilac' | 'sky'
export const COLOR_KEYS: readonly ColorKey[] = ['mint', 'peach', 'butter', 'lilac', 'sky']

/** The swatch stored for each colour key. */
export const COLOR_SWATCHES: Readonly<Record<ColorKey, string>> = {
  mint: '#7FC9A8',
  peach: '#EE9E90',
  butter: '#E9C96F',
  lilac: '#BBA5DC',
  sky: '#90C1DA',
}

/** The largest lengths of the text fields people type, in UTF-16 code units. */
export const TITLE_MAX_LENGTH = 200
export const NOTES_MAX_LENGTH = 1000
export const CATEGORY_NAME_MAX_LENGTH = 24

/**
 * The typed texts of each record and their limits. The page's alone: the screens hold typing to
 * them, and the operations and the backup import cut what is longer (`withinTextLimits`).
 */
export const TEXT_LIMITS = {
  todo: { title: TITLE_MAX_LENGTH, notes: NOTES_MAX_LENGTH },
  category: { name: CATEGORY_NAME_MAX_LENGTH },
} as const satisfies Record<EntityKind, Record<string, number>>

export interface Todo {
  id: string
  title: string
  notes: string
  completed: boolean
  categoryId: string | null
  priority: Priority
  /** Local calendar date "YYYY-MM-DD", or null. */
  dueDate: string | null
  createdAt: number
  updatedAt: number
  completedAt: number | null
  order: number
  /** Null while live; a record without this field counts as deleted. */
  deletedAt: number | null
  version: number
}

export interface Category {
  id: string
  name: string
  color: ColorKey
  order: number
  createdAt: number
  updatedAt: number
  deletedAt: number | null
  version: number
}

/** One preference. Rows from a backup or the cloud are stored as they come, so any JSON value. */
export interface SettingEntry {
  key: string
  value: unknown
}

/** One bookkeeping value; the empty string stands for a cleared value. */
export interface MetadataEntry {
  key: string
  value: string
}

export type EntityKind = 'todo' | 'category'
export type JournalAction = 'create' | 'update' | 'delete'

/** One journaled local change; pending while `syncedAt` is null. */
export interface SyncOperation {
  id: string
  entity: EntityKind
  entityId: string
  action: JournalAction
  payload: Todo | Category
  createdAt: number
  syncedAt: number | null
}

/** Input of createTodo. Absent or null values take the record defaults. */
export interface NewTodo {
  title: string
  notes?: string | null
  categoryId?: string | null
  priority?: Priority | null
  dueDate?: string | null
}

/** Any subset of the task fields but `id`; `updatedAt` and `version` are always computed. */
export type TodoPatch = Partial<Omit<Todo, 'id'>>

export interface NewCategory {
  name: string
  color?: ColorKey | null
}

export type CategoryPatch = Partial<Omit<Category, 'id'>>

/** A record is live exactly when `deletedAt` is null; an absent field counts as deleted. */
export function isLive(record: { deletedAt?: unknown } | null | undefined): boolean {
  return record?.deletedAt === null
}

// The white-space set of trimming: every Zs space (U+3000, U+00A0 among them), tab, vertical tab,
// form feed, U+FEFF and the line breaks LF, CR, U+2028, U+2029.
const EDGE_SPACE = /^[\p{Zs}\t\v\f\uFEFF\n\r\u2028\u2029]+|[\p{Zs}\t\v\f\uFEFF\n\r\u2028\u2029]+$/gu

/** Removes white space from both ends; anything that is not text becomes the empty string. */
export function trimText(text: unknown): string {
  return typeof text === 'string' ? text.replace(EDGE_SPACE, '') : ''
}

/** Text as shown by the rules: records from outside may carry other types, read as empty text. */
export function textOf(value: unknown): string {
  return typeof value === 'string' ? value : ''
}

/** The colour after `color` in the cycle; "mint" after "sky" and for anything unknown. */
export function nextColor(color: unknown): ColorKey {
  const at = COLOR_KEYS.indexOf(color as ColorKey)
  return at < 0 ? 'mint' : (COLOR_KEYS[(at + 1) % COLOR_KEYS.length] as ColorKey)
}

const HEX = '0123456789abcdef'

/**
 * The id template used where no secure random source exists: every x a random hex digit, y one of
 * 8, 9, a, b. `random` must return values in [0, 1).
 */
export function templateId(random: () => number = Math.random): string {
  return 'xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx'.replace(/[xy]/g, (c) => {
    const r = Math.floor(random() * 16) & 15
    return HEX[c === 'x' ? r : (r & 3) | 8] as string
  })
}

interface RandomSource {
  randomUUID?: () => string
  getRandomValues?: <T extends ArrayBufferView>(array: T) => T
}

/** A new lower-case random UUID version 4. */
export function newId(source: RandomSource | undefined = globalThis.crypto): string {
  if (typeof source?.randomUUID === 'function') return source.randomUUID().toLowerCase()
  if (typeof source?.getRandomValues === 'function') {
    const bytes = source.getRandomValues(new Uint8Array(16))
    bytes[6] = ((bytes[6] as number) & 0x0f) | 0x40
    bytes[8] = ((bytes[8] as number) & 0x3f) | 0x80
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`
  }
  return templateId()
}
