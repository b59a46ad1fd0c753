// The page's inline start-up script reads every stored task and category and the list's
// preferences while the app's script is still loading (index.html). The stores' first reads take
// those results instead of reading again, so the first list (with its category chips) needs no
// read of the app's own. Start-up work that the first list does not need waits until that read
// has ended (`startupReadEnded`): on a machine with few cores, opening the database and reading
// beside it slows the one read the first list waits for.
import { defaultContext } from './context'
import { DATABASE_NAME, type LocalDatabase } from './db'
import type { Category, Todo } from './records'

interface EarlyRead {
  version: number
  todos: Todo[]
  categories?: Category[]
  /** The preferences it read, by key; a key read but never stored holds undefined. */
  settings?: Record<string, unknown>
}

type EarlyWindow = { __tavoEarlyTodos?: Promise<EarlyRead | null> }

type Part = 'todos' | 'categories' | 'settings'

interface Claimed {
  read: Promise<EarlyRead | null>
  /** The parts not handed over yet: each goes to one taker. */
  left: Set<Part>
}

let claimed: Claimed | undefined

/**
 * Takes the start-up read off the window for the page's own database. A read of another schema
 * version than the app declares counts as none: an upgrade may change stored records. (The
 * database's own version is the declared one times ten: that is how the database library numbers
 * its versions.)
 */
function claim(db: LocalDatabase): Claimed | undefined {
  if (db.name !== DATABASE_NAME) return undefined
  const holder = globalThis as EarlyWindow
  const early = holder.__tavoEarlyTodos
  if (early) {
    delete holder.__tavoEarlyTodos
    const version = Math.round(db.verno * 10)
    claimed = {
      read: early.then(
        (read) => (read && read.version === version ? read : null),
        () => null,
      ),
      left: new Set<Part>(['todos', 'categories', 'settings']),
    }
  }
  return claimed
}

/** The part of the start-up read, once; null when there is none or it does not qualify. */
async function take<K extends Part>(
  db: LocalDatabase,
  part: K,
): Promise<NonNullable<EarlyRead[K]> | null> {
  const early = claim(db)
  if (!early?.left.delete(part)) return null
  return (await early.read)?.[part] ?? null
}

/** The tasks the start-up script read, once; null when there is none or it does not qualify. */
export function takeEarlyTodos(db: LocalDatabase): Promise<Todo[] | null> {
  return take(db, 'todos')
}

/** The categories the start-up script read, once; likewise. */
export function takeEarlyCategories(db: LocalDatabase): Promise<Category[] | null> {
  return take(db, 'categories')
}

/**
 * The stored values of `keys` as the start-up script read them, once, in the order of `keys`
 * (undefined where none is stored); null when it read none of this or not every key.
 */
export async function takeEarlySettings(
  db: LocalDatabase,
  keys: readonly string[],
): Promise<unknown[] | null> {
  const settings = await take(db, 'settings')
  if (!settings || !keys.every((key) => Object.hasOwn(settings, key))) return null
  return keys.map((key) => settings[key])
}

/** Resolves once the start-up read has ended, whatever its outcome; at once when there is none. */
export async function startupReadEnded(db: LocalDatabase = defaultContext().db): Promise<void> {
  await claim(db)?.read
}
