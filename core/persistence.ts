// Whether the browser keeps the page's data. A browser may clear a site's storage when space runs
// short unless the site asked to keep it and was allowed; the desktop app keeps its own profile,
// so none of this applies there.

import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { insideShell } from './host'

type Manager = Pick<StorageManager, 'persist' | 'persisted'>

function storageManager(): Manager | undefined {
  if (insideShell) return undefined
  const manager = (globalThis as { navigator?: { storage?: Partial<Manager> } }).navigator?.storage
  return typeof manager?.persist === 'function' && typeof manager.persisted === 'function'
    ? (manager as Manager)
    : undefined
}

export const usePersistenceStore = defineStore('persistence', () => {
  /** Known to be kept, known to be best effort, or not known (no browser to ask). */
  const state = ref<'kept' | 'best-effort' | 'unknown'>('unknown')
  const mayBeEvicted = computed(() => state.value === 'best-effort')
  let asked = false

  async function settle(answer: Promise<boolean>): Promise<void> {
    try {
      state.value = (await answer) ? 'kept' : 'best-effort'
    } catch (error) {
      // Some browsers refuse the question in some windows; nothing is known then, nothing shown.
      console.warn('[tavo] cannot learn whether the browser keeps the data', error)
    }
  }

  /** Asks the browser whether it keeps the data now. */
  async function check(): Promise<void> {
    const manager = storageManager()
    if (manager) await settle(manager.persisted())
  }

  /**
   * Asks the browser to keep the data, once in the page's life (a browser that asks the person
   * must not ask at every change), and not when it already does.
   */
  async function askToKeep(): Promise<void> {
    const manager = storageManager()
    if (asked || !manager) return
    asked = true
    await check()
    if (state.value !== 'kept') await settle(manager.persist())
  }

  return { state, mayBeEvicted, check, askToKeep }
})
