// The page's tabs and windows of one browser share one database and one sign-in; each tells the
// others what it changed there, so that they show it without a reload.

/** What changed: the tasks or categories, the preferences, or who is signed in. */
export type TabNews = 'data' | 'preferences' | 'account'

const NEWS: ReadonlySet<string> = new Set<TabNews>(['data', 'preferences', 'account'])

/** Several changes within this time go out as one message of each kind. */
export const TAB_NEWS_DELAY = 50

export const TAB_CHANNEL_NAME = 'tavo-tabs'

/** The part of BroadcastChannel used here, so that tests can hand in their own. */
export interface ChannelPort {
  postMessage(message: unknown): void
  addEventListener(type: 'message', listener: (event: MessageEvent) => void): void
  removeEventListener(type: 'message', listener: (event: MessageEvent) => void): void
  close(): void
}

/** Reads a message from another tab; anything else (another version's, a stray one) is none. */
export function readTabNews(data: unknown): TabNews[] {
  if (data === null || typeof data !== 'object') return []
  const news = (data as { news?: unknown }).news
  if (!Array.isArray(news)) return []
  return news.filter((item): item is TabNews => typeof item === 'string' && NEWS.has(item))
}

export class TabChannel {
  private readonly port: ChannelPort | undefined
  private readonly pending = new Set<TabNews>()
  private timer: ReturnType<typeof setTimeout> | undefined

  /** Without BroadcastChannel (an old engine) nothing is sent or heard. */
  constructor(port?: ChannelPort) {
    this.port =
      port ??
      (typeof BroadcastChannel === 'undefined'
        ? undefined
        : (new BroadcastChannel(TAB_CHANNEL_NAME) as ChannelPort))
  }

  /** Tells the other tabs, shortly and once for a burst of changes. */
  tell(news: TabNews): void {
    if (!this.port) return
    this.pending.add(news)
    this.timer ??= setTimeout(() => this.flush(), TAB_NEWS_DELAY)
  }

  /** Sends what is waiting now (also before the page goes away). */
  flush(): void {
    if (this.timer !== undefined) clearTimeout(this.timer)
    this.timer = undefined
    if (!this.port || this.pending.size === 0) return
    const news = [...this.pending]
    this.pending.clear()
    try {
      this.port.postMessage({ news })
    } catch (error) {
      // A closed channel: the other tabs catch up at their next reload or sync.
      console.warn('[tavo] cannot tell the other tabs', error)
    }
  }

  /** Calls `handler` with what another tab changed; returns the removal. */
  listen(handler: (news: TabNews[]) => void): () => void {
    const port = this.port
    if (!port) return () => undefined
    const onMessage = (event: MessageEvent) => {
      const news = readTabNews(event.data)
      if (news.length > 0) handler(news)
    }
    port.addEventListener('message', onMessage)
    return () => port.removeEventListener('message', onMessage)
  }

  close(): void {
    this.flush()
    this.port?.close()
  }
}
