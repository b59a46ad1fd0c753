// Helpers for tests that play one or more devices in one process.
import { IDBFactory, IDBKeyRange } from 'fake-indexeddb'
import { createContext, type CoreContext } from './context'

/** A context on its own, empty in-memory IndexedDB. */
export function freshContext(): CoreContext {
  return createContext({ indexedDB: new IDBFactory(), IDBKeyRange })
}
