import type { Pinia } from 'pinia'
import { watch } from 'vue'
import { contextFor } from '../core/context'
import { useAccountStore } from './account'
import { serviceClientFor } from './context'
import { ServiceError } from './client'
import { ChangeStream } from './events'
import { readCursor } from './journal'
import { useSyncStore } from './store'

export const LOCAL_CHANGE_DELAY = 2000
export const TRIGGER_SPACING = 5000
export const RERUN_DELAY = 300

export type TriggerKind = 'focus' | 'online' | 'visible'
export type WindowEventKind = TriggerKind | 'offline'

/** How the scheduler learns about the window and the network. */
export interface SchedulerEnvironment {
  /** Calls `handler` on each event of the kind; returns the removal. */
  listen(kind: WindowEventKind, handler: () => void): () => void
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
  /** Listen to the service's change events (default: yes). */
  liveEvents?: boolean
}

/**
 * Runs `syncNow` for a signed-in user: 2 s after the last local change, at once on focus,
 * visibility or network return (at most once in 5 s), once at start, and 300 ms after a busy run
 * ended when one was wanted meanwhile. While signed in and online it also keeps the service's
 * change stream open and runs when another device moved the account past the stored cursor, and
 * once after the stream came back. Returns the teardown.
 */
export function startAutoSync(options: AutoSyncOptions): () => void {
  const account = useAccountStore(options.pinia)
  const sync = useSyncStore(options.pinia)
  const notifier = contextFor(options.pinia).notifier
  const environment = options.environment ?? browserEnvironment()
  const ctx = contextFor(options.pinia)

  let timer: ReturnType<typeof setTimeout> | undefined
  let tornDown = false
  let rerunWanted = false
  let lastTrigger = 0
  let announcedKey = ''
  // The highest number announced while a run was going; judged once the run has stored its cursor,
  // so the device's own push, which the run pulls back, causes no second run.
  let announcedDuringRun = -1

  function schedule(delay: number): void {
    if (tornDown) return
    if (timer !== undefined) clearTimeout(timer)
    timer = setTimeout(() => {
      timer = undefined
      void run()
    }, delay)
  }

  async function run(): Promise<void> {
    if (tornDown) return
    // A sign-in its service has not confirmed yet is checked first: a refusal signs out, no
    // answer leaves it waiting for the next trigger.
    if (account.unconfirmed) await account.recheck()
    if (tornDown || !account.user || account.unconfirmed) return
    if (sync.syncing) {
      rerunWanted = true
      return
    }
    try {
      const { pulled } = await sync.syncNow()
      if (pulled > 0) await options.onSynced()
    } catch (error) {
      // The message stays visible in lastError; the next change or trigger tries again. A
      // refused token is asked about once more, and signs out when the service says so.
      if (error instanceof ServiceError && error.status === 401) {
        await account.recheck()
        // Signed out by the refusal (the account store tells the user): the sync state goes as
        // with the user's own sign-out. A write that fails leaves the old cursor, which the next
        // sign-in's migration starts over from.
        if (!account.user)
          await sync.reset().catch((failed: unknown) => console.warn('[tavo] sync reset', failed))
      }
    }
  }

  async function remoteChange(cursor: number): Promise<void> {
    if (tornDown || !account.user) return
    if (sync.syncing) {
      announcedDuringRun = Math.max(announcedDuringRun, cursor)
      return
    }
    if (cursor > (await readCursor(ctx))) schedule(0)
  }

  function trigger(kind: TriggerKind): void {
    if (tornDown || environment.isOffline()) return
    // A sign-in waiting for its service is checked as soon as the network or the page is back.
    if (account.unconfirmed && kind !== 'focus') {
      schedule(0)
      return
    }
    if (!account.user) return
    const now = Date.now()
    if (now - lastTrigger < TRIGGER_SPACING) return
    lastTrigger = now
    schedule(0)
  }

  const stopSyncingWatch = watch(
    () => sync.syncing,
    (busy) => {
      if (busy) return
      const announced = announcedDuringRun
      announcedDuringRun = -1
      if (rerunWanted) {
        rerunWanted = false
        if (!sync.repeatedFailure) schedule(RERUN_DELAY)
      } else if (announced >= 0) {
        readCursor(ctx).then(
          (stored) => {
            if (announced > stored) schedule(RERUN_DELAY)
          },
          (error: unknown) => {
            // The next announcement or trigger syncs; only this early rerun is skipped.
            console.warn('[tavo] cannot read the change number after a sync', error)
          },
        )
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
    environment.listen(kind, () => trigger(kind)),
  )

  const stream = new ChangeStream({
    client: serviceClientFor(options.pinia),
    cursor: () => readCursor(ctx),
    onChange: (cursor) => void remoteChange(cursor),
    onReconnected: () => schedule(0),
    // The session ended under the stream: one run meets the same refusal and reports it.
    onRefused: () => schedule(0),
  })
  function followStream(): void {
    if (tornDown || options.liveEvents === false) return
    if (account.user && !account.unconfirmed && !environment.isOffline()) stream.open()
    else stream.close()
  }
  const stopUserWatch = watch(
    () => [account.user?.id, account.unconfirmed] as const,
    ([id], [before]) => {
      // Another account (or none): the old stream's slot and numbers belong to the old one.
      if (id !== before) stream.close()
      followStream()
    },
    { flush: 'sync' },
  )
  removals.push(
    environment.listen('online', () => {
      followStream()
      stream.retryNow()
    }),
    environment.listen('offline', () => stream.close()),
  )
  followStream()

  if (account.user || account.unconfirmed) {
    lastTrigger = Date.now()
    schedule(0)
  }

  return () => {
    tornDown = true
    if (timer !== undefined) clearTimeout(timer)
    timer = undefined
    stopSyncingWatch()
    stopConflictWatch()
    stopUserWatch()
    stream.close()
    unsubscribe()
    for (const remove of removals) remove()
  }
}
