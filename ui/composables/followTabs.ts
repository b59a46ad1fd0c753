import type { Pinia } from 'pinia'
import {
  TabChannel,
  contextFor,
  useCategoryStore,
  usePreferencesStore,
  useTodoStore,
  type TabNews,
} from '../../core'
import { useAccountStore, useSyncStore } from '../../sync'

const ACCOUNT_ACTIONS: ReadonlySet<string> = new Set(['signIn', 'signOut', 'deleteAccount'])

/**
 * Keeps this tab and the page's other tabs and windows of the browser showing the same: what
 * this one changes (tasks and categories, preferences, the sign-in) it tells them, and what they
 * tell it is read again from the shared database and credential slot. Returns the teardown.
 */
export function followTabs(options: { pinia?: Pinia; channel?: TabChannel } = {}): () => void {
  const { pinia } = options
  const channel = options.channel ?? new TabChannel()
  const todos = useTodoStore(pinia)
  const categories = useCategoryStore(pinia)
  const prefs = usePreferencesStore(pinia)
  const account = useAccountStore(pinia)
  const sync = useSyncStore(pinia)

  // Set while this tab reads again what another told it of: that is no news to pass on.
  let following = false

  const stops = [
    // Every journaled change of a task or category.
    contextFor(pinia).notifier.subscribe(() => channel.tell('data')),
    // Changes that write no journal (a sync that pulled, an import, a wipe, a recovery, a
    // sign-out) are followed by a read of the lists.
    todos.$onAction(({ name }) => {
      if (name === 'refresh' && !following) channel.tell('data')
    }),
    categories.$onAction(({ name }) => {
      if (name === 'refresh' && !following) channel.tell('data')
    }),
    prefs.$onAction(({ name, after }) => {
      if (name.startsWith('set')) after(() => channel.tell('preferences'))
    }),
    account.$onAction(({ name, after }) => {
      if (ACCOUNT_ACTIONS.has(name)) after(() => channel.tell('account'))
    }),
    channel.listen((news) => void follow(news)),
  ]

  async function follow(news: TabNews[]): Promise<void> {
    const reads: Promise<unknown>[] = []
    following = true
    try {
      if (news.includes('data')) reads.push(todos.refresh(), categories.refresh())
      if (news.includes('preferences')) reads.push(prefs.load())
    } finally {
      following = false
    }
    if (news.includes('account')) {
      const wasSignedIn = account.user !== null
      reads.push(
        account.followOtherTab().then(async () => {
          // The other tab reset the shared sync state; this one forgets what it showed of it.
          if (wasSignedIn && !account.user) await sync.reset()
        }),
      )
    }
    const failed = (await Promise.allSettled(reads)).find((r) => r.status === 'rejected')
    // This tab keeps what it showed; its own next change or reload reads again.
    if (failed) console.warn('[tavo] cannot follow another tab', failed.reason)
  }

  const flush = () => channel.flush()
  if (typeof window !== 'undefined') window.addEventListener('pagehide', flush)

  return () => {
    for (const stop of stops) stop()
    if (typeof window !== 'undefined') window.removeEventListener('pagehide', flush)
    channel.close()
  }
}
