import type { Pinia } from 'pinia'
import { watch } from 'vue'
import { contextFor } from '../core/context'
import { useAccountStore } from './account'
import { useSyncStore } from './store'

export const LOCAL_CHANGE_DELAY = 2000
export const TRIGGER_SPACING = 5000
export const RERUN_DELAY = 300

export type TriggerKind = 'focus' | 'online' | 'visible'

/** How the scheduler learns about the window and the network. */
export interface SchedulerEnvironment {
  /** Calls `handler` on each event of the kind; returns the removal. */
  listen(kind: TriggerKind, handler: () => void): () => void
  /** True when the platform knows the network is offline. */
  isOffline(): boolean
}

/** The page's window: focus, coming back online, and becoming visible again. */
export function browserEnvironment(): SchedulerEnvironment {
  return {
    listen(kind, handler) {
      if (kind === 'visible') {
        const onChange = () => {
          if (document.visibilityState === 'visible') handler()
        }
        document.addEventListener('visibilitychange', onChange)
        return () => document.removeEventListener('visibilitychange', onChange)
      }
      window.addEventListener(kind, handler)
      return () => window.removeEventListener(kind, handler)
    },
    isOffline: () => typeof navigator !== 'undefined' && navigator.onLine === false,
  }
}

export interface AutoSyncOptions {
  /** After a run that brought changes from the cloud; may wait on work of its own. */
  onSynced: () => void | Promise<void>
  /** When a set of conflicts appears that was not announced before. */
  onConflicts: () => void
  /** The device's Pinia; the active one when absent. */
  pinia?: Pinia
  environment?: SchedulerEnvironment
}

/**
 * Runs `syncNow` for a signed-in user: 2 s after the last local change, at once on focus,
 * visibility or network return (at most once in 5 s), once at start, and 300 ms after a busy run
 * ended when one was wanted meanwhile. Returns the teardown.
 */
export function startAutoSync(options: AutoSyncOptions): () => void {
  const account = useAccountStore(options.pinia)
  const sync = useSyncStore(options.pinia)
  const notifier = contextFor(options.pinia).notifier
  const environment = options.environment ?? browserEnvironment()

  let timer: ReturnType<typeof setTimeout> | undefined
  let tornDown = false
  let rerunWanted = false
  let lastTrigger = 0
  let announcedKey = ''

  function schedule(delay: number): void {
    if (tornDown) return
    if (timer !== undefined) clearTimeout(timer)
    timer = setTimeout(() => {
      timer = undefined
      void run()
    }, delay)
  }

  async function run(): Promise<void> {
    if (tornDown || !account.user) return
    if (sync.syncing) {
      rerunWanted = true
      return
    }
    try {
      const { pulled } = await sync.syncNow()
      if (pulled > 0) await options.onSynced()
    } catch {
      // The message stays visible in lastError; the next change or trigger tries again.
    }
  }

  function trigger(): void {
    if (tornDown || !account.user || environment.isOffline()) return
    const now = Date.now()
    if (now - lastTrigger < TRIGGER_SPACING) return
    lastTrigger = now
    schedule(0)
  }

  const stopSyncingWatch = watch(
    () => sync.syncing,
    (busy) => {
      if (!busy && rerunWanted) {
        rerunWanted = false
        if (!sync.repeatedFailure) schedule(RERUN_DELAY)
      }
    },
    { flush: 'sync' },
  )

  const stopConflictWatch = watch(
    () => sync.conflicts,
    (list) => {
      const key = list
        .map((conflict) => conflict.opId)
        .sort()
        .join(',')
      // Never cleared: a set announced once is not announced again when it comes back.
      if (key !== '' && key !== announcedKey) {
        announcedKey = key
        options.onConflicts()
      }
    },
    { flush: 'sync' },
  )

  // After the service refused two runs in a row the same way, local changes and re-runs wait:
  // only the spaced triggers (and the user's own "立即同步") try again.
  const unsubscribe = notifier.subscribe(() => {
    if (!sync.repeatedFailure) schedule(LOCAL_CHANGE_DELAY)
  })
  const removals = (['focus', 'online', 'visible'] as const).map((kind) =>
    environment.listen(kind, trigger),
  )

  if (account.user) {
    lastTrigger = Date.now()
    schedule(0)
  }

  return () => {
    tornDown = true
    if (timer !== undefined) clearTimeout(timer)
    timer = undefined
    stopSyncingWatch()
    stopConflictWatch()
    unsubscribe()
    for (const remove of removals) remove()
  }
}
