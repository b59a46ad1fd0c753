// The page's inline start-up script reads every stored task while the app's script is still
// loading (index.html). The first whole-list read takes that result instead of reading again.
import { DATABASE_NAME, type LocalDatabase } from './db'
import type { Todo } from './records'

interface EarlyRead {
  version: number
  todos: Todo[]
}

type EarlyWindow = { __tavoEarlyTodos?: Promise<EarlyRead | null> }

/**
 * The tasks the start-up script read, once; null when there is none, when it failed, or when it
 * read another schema version than the one `db` opened (an upgrade may change stored records).
 * Only the page's own database qualifies.
 */
export async function takeEarlyTodos(db: LocalDatabase): Promise<Todo[] | null> {
  const holder = globalThis as EarlyWindow
  const early = holder.__tavoEarlyTodos
  if (!early || db.name !== DATABASE_NAME) return null
  delete holder.__tavoEarlyTodos
  const [read] = await Promise.all([early, db.open()])
  if (!read || read.version !== db.backendDB().version) return null
  return read.todos
}
