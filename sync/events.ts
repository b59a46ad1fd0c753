// The service's change events: one stream per signed-in page, read with fetch so the bearer header
// goes along (EventSource cannot send it). The stream only says that the account's change number
// moved; the scheduler decides whether that is news and runs a synchronisation for it.

import type { ServiceClient } from './client'

export const EVENTS_MIN_BACKOFF = 1000
export const EVENTS_MAX_BACKOFF = 60000
/** How long a stream may stay silent, in heartbeats, before it counts as lost. */
const SILENT_HEARTBEATS = 2.5
const DEFAULT_HEARTBEAT = 25000

export interface ServerEvent {
  event: string
  data: string
}

/**
 * Splits server-sent event text into the complete events it holds and the unfinished rest.
 * Comment lines and fields other than `event` and `data` are skipped.
 */
export function parseServerEvents(text: string): { events: ServerEvent[]; rest: string } {
  const events: ServerEvent[] = []
  const normalized = text.replace(/\r\n?/g, '\n')
  const blocks = normalized.split('\n\n')
  const rest = blocks.pop() ?? ''
  for (const block of blocks) {
    let event = 'message'
    const data: string[] = []
    for (const line of block.split('\n')) {
      if (line === '' || line.startsWith(':')) continue
      const colon = line.indexOf(':')
      const field = colon < 0 ? line : line.slice(0, colon)
      let value = colon < 0 ? '' : line.slice(colon + 1)
      if (value.startsWith(' ')) value = value.slice(1)
      if (field === 'event') event = value
      else if (field === 'data') data.push(value)
    }
    if (data.length > 0) events.push({ event, data: data.join('\n') })
  }
  return { events, rest }
}

/** The change number an event carries, or undefined when it carries none. */
export function eventCursor(data: string): number | undefined {
  try {
    const value = (JSON.parse(data) as { cursor?: unknown } | null)?.cursor
    return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0
      ? value
      : undefined
  } catch {
    // Data that is not JSON names no change number; the next event or trigger syncs.
    return undefined
  }
}

/** Exponential back-off with jitter: attempt 0 waits 1 s to 2 s, later ones up to 60 s. */
export function backoffDelay(attempt: number, random: () => number = Math.random): number {
  const base = Math.min(EVENTS_MAX_BACKOFF, EVENTS_MIN_BACKOFF * 2 ** Math.max(0, attempt))
  // Half fixed, half random, so a service restart is not met by every device at one instant.
  const delay = base / 2 + random() * base
  return Math.round(Math.min(EVENTS_MAX_BACKOFF, Math.max(EVENTS_MIN_BACKOFF, delay)))
}

export interface ChangeStreamOptions {
  client: ServiceClient
  /** The cursor the device holds, sent so the service announces at once what it lacks. */
  cursor: () => Promise<number>
  /** The service announced the account's change number. */
  onChange: (cursor: number) => void
  /** A stream is open again after one was lost; something may have been missed meanwhile. */
  onReconnected: () => void
  /**
   * The service refused the stream's token (401): its session ended, by sign-out elsewhere or
   * by going unused. No new stream is tried until `close`; the page treats it as any refused
   * request.
   */
  onRefused?: () => void
  random?: () => number
}

/**
 * One stream while `open` holds: reconnects with back-off after losing it, and stops for good
 * (until `close`) when the service has no such endpoint, so such a page behaves as before, or
 * refuses the token, since every new try would be refused too.
 */
export class ChangeStream {
  private controller: AbortController | undefined
  private retryTimer: ReturnType<typeof setTimeout> | undefined
  private silenceTimer: ReturnType<typeof setTimeout> | undefined
  private attempt = 0
  private wanted = false
  private unsupported = false
  private refused = false
  private lost = false
  private generation = 0

  constructor(private readonly options: ChangeStreamOptions) {}

  /** True while a stream is wanted and the service offers one. */
  get active(): boolean {
    return this.wanted && !this.unsupported && !this.refused
  }

  open(): void {
    if (this.wanted) return
    this.wanted = true
    this.connect()
  }

  close(): void {
    this.wanted = false
    this.unsupported = false
    this.refused = false
    this.lost = false
    this.attempt = 0
    this.generation++
    this.clearTimers()
    this.controller?.abort()
    this.controller = undefined
  }

  /** Reconnects now instead of waiting out the back-off (the network came back). */
  retryNow(): void {
    if (!this.wanted || this.unsupported || this.refused || this.controller) return
    this.clearTimers()
    this.attempt = 0
    this.connect()
  }

  private clearTimers(): void {
    if (this.retryTimer !== undefined) clearTimeout(this.retryTimer)
    if (this.silenceTimer !== undefined) clearTimeout(this.silenceTimer)
    this.retryTimer = undefined
    this.silenceTimer = undefined
  }

  private connect(): void {
    const generation = ++this.generation
    const controller = new AbortController()
    this.controller = controller
    this.read(generation, controller).then(
      (outcome) => {
        if (generation !== this.generation) return
        this.controller = undefined
        if (outcome === 'unsupported') {
          this.unsupported = true
          return
        }
        if (outcome === 'refused') {
          this.refused = true
          this.options.onRefused?.()
          return
        }
        this.lost = true
        this.retryTimer = setTimeout(
          () => {
            this.retryTimer = undefined
            if (generation === this.generation && this.wanted) this.connect()
          },
          backoffDelay(this.attempt++, this.options.random),
        )
      },
      (error: unknown) => {
        // Not a lost connection (those are outcomes): a fault of the page's own, and the stream
        // stays closed until the page asks for it again.
        console.error('[tavo] the change stream stopped', error)
      },
    )
  }

  private watchSilence(controller: AbortController, heartbeat: number): void {
    if (this.silenceTimer !== undefined) clearTimeout(this.silenceTimer)
    this.silenceTimer = setTimeout(() => controller.abort(), heartbeat * SILENT_HEARTBEATS)
  }

  private async read(
    generation: number,
    controller: AbortController,
  ): Promise<'lost' | 'unsupported' | 'refused'> {
    let reply: Response
    try {
      const cursor = await this.options.cursor()
      if (generation !== this.generation) return 'lost'
      reply = await this.options.client.openEvents(cursor, controller.signal)
    } catch (error) {
      // Retried with back-off; told once per run of failed tries, not at every one.
      if (this.attempt === 0 && !controller.signal.aborted) {
        console.warn('[tavo] cannot open the change stream; trying again later', error)
      }
      return 'lost'
    }
    // A service without the endpoint, or something else answering in its place (a proxy's
    // page for unknown paths), leaves the page as it was: the other triggers still sync.
    const type = reply.headers.get('content-type') ?? ''
    // The bodies are cancelled unread; a failure to cancel one leaves nothing to undo.
    if (reply.status === 404 || (reply.ok && !type.startsWith('text/event-stream'))) {
      await reply.body?.cancel().catch(() => undefined)
      return 'unsupported'
    }
    if (reply.status === 401) {
      await reply.body?.cancel().catch(() => undefined)
      return 'refused'
    }
    if (!reply.ok || !reply.body) {
      await reply.body?.cancel().catch(() => undefined)
      return 'lost'
    }
    let heartbeat = DEFAULT_HEARTBEAT
    this.watchSilence(controller, heartbeat)
    const reader = reply.body.pipeThrough(new TextDecoderStream()).getReader()
    let buffer = ''
    try {
      for (;;) {
        const { value, done } = await reader.read()
        if (done || generation !== this.generation) return 'lost'
        this.watchSilence(controller, heartbeat)
        const { events, rest } = parseServerEvents(buffer + value)
        // A peer that never ends an event must not grow the buffer without bound.
        buffer = rest.length > 65536 ? '' : rest
        for (const { event, data } of events) {
          if (event === 'ready') {
            const told = (JSON.parse(data) as { heartbeat?: unknown }).heartbeat
            if (typeof told === 'number' && told >= 1000) heartbeat = told
            this.watchSilence(controller, heartbeat)
            this.attempt = 0
            if (this.lost) {
              this.lost = false
              this.options.onReconnected()
            }
          }
          if (event === 'ready' || event === 'change') {
            const cursor = eventCursor(data)
            if (cursor !== undefined) this.options.onChange(cursor)
          }
        }
      }
    } catch (error) {
      // Aborted: closed by the page, or silent for too long (a lost stream, retried). Anything
      // else is told: a connection that dropped, or an event the page could not read.
      if (!controller.signal.aborted) console.warn('[tavo] the change stream was lost', error)
      return 'lost'
    } finally {
      // Cancelling a stream that already ended or failed can fail too; it is done with either way.
      reader.cancel().catch(() => undefined)
      if (generation === this.generation && this.silenceTimer !== undefined) {
        clearTimeout(this.silenceTimer)
        this.silenceTimer = undefined
      }
    }
  }
}
