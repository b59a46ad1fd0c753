// Helpers for tests that play one or more devices in one process.
import { IDBFactory, IDBKeyRange } from 'fake-indexeddb'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { createApp } from 'vue'
import { attachContext, createContext, type CoreContext } from './context'

/** A context on its own, empty in-memory IndexedDB. */
export function freshContext(): CoreContext {
  return createContext({ indexedDB: new IDBFactory(), IDBKeyRange })
}

/**
 * One simulated device: its own database, notifier and Pinia, made the active one. The Pinia is
 * installed in an app so stores resolve it by injection, as they do in the page.
 */
export function freshDevice(): { pinia: Pinia; ctx: CoreContext } {
  const pinia = createPinia()
  createApp({}).use(pinia)
  const ctx = freshContext()
  attachContext(pinia, ctx)
  setActivePinia(pinia)
  return { pinia, ctx }
}
