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

interface Claimed {
  read: Promise<EarlyRead | null>
  todosLeft: boolean
  categoriesLeft: boolean
  settingsLeft: boolean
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
      todosLeft: true,
      categoriesLeft: true,
      settingsLeft: true,
    }
  }
  return claimed
}

/** The tasks the start-up script read, once; null when there is none or it does not qualify. */
export async function takeEarlyTodos(db: LocalDatabase): Promise<Todo[] | null> {
  const early = claim(db)
  if (!early?.todosLeft) return null
  early.todosLeft = false
  return (await early.read)?.todos ?? null
}

/** The categories the start-up script read, once; null when there are none to hand over. */
export async function takeEarlyCategories(db: LocalDatabase): Promise<Category[] | null> {
  const early = claim(db)
  if (!early?.categoriesLeft) return null
  early.categoriesLeft = false
  return (await early.read)?.categories ?? null
}

/**
 * The stored values of `keys` as the start-up script read them, once, in the order of `keys`
 * (undefined where none is stored); null when it read none of this or not every key.
 */
export async function takeEarlySettings(
  db: LocalDatabase,
  keys: readonly string[],
): Promise<unknown[] | null> {
  const early = claim(db)
  if (!early?.settingsLeft) return null
  early.settingsLeft = false
  const settings = (await early.read)?.settings
  if (!settings || !keys.every((key) => Object.hasOwn(settings, key))) return null
  return keys.map((key) => settings[key])
}

/** Resolves once the start-up read has ended, whatever its outcome; at once when there is none. */
export async function startupReadEnded(db: LocalDatabase = defaultContext().db): Promise<void> {
  await claim(db)?.read
}
