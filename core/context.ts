import { getActivePinia, type Pinia } from 'pinia'
import type { DexieOptions } from 'dexie'
import { LocalDatabase } from './db'
import { LocalChangeNotifier } from './localChangeNotifier'

/**
 * What one device's core works on. The app has one; tests build several to play several devices
 * in one process (each with its own IndexedDB factory, notifier and Pinia).
 */
export interface CoreContext {
  db: LocalDatabase
  notifier: LocalChangeNotifier
}

export function createContext(options?: DexieOptions, name?: string): CoreContext {
  return { db: new LocalDatabase(options, name), notifier: new LocalChangeNotifier() }
}

let appContext: CoreContext | undefined

/** The app-wide context, made on first use. */
export function defaultContext(): CoreContext {
  appContext ??= createContext()
  return appContext
}

const attached = new WeakMap<Pinia, CoreContext>()

/** Makes every store created for `pinia` work on `ctx`. */
export function attachContext(pinia: Pinia, ctx: CoreContext): void {
  attached.set(pinia, ctx)
}

/** The context of `pinia` (default: the active one), else the app-wide context. */
export function contextFor(pinia?: Pinia): CoreContext {
  const owner = pinia ?? getActivePinia()
  return (owner && attached.get(owner)) ?? defaultContext()
}
