import { REFUSED_SIGN_IN_MESSAGE, useNoticeStore } from '../core/userNotices'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { SYNC_CURSOR, setMetadata } from '../core/settings'
import { useAccountStore } from './account'
import { backoffDelay, EVENTS_MAX_BACKOFF, EVENTS_MIN_BACKOFF, parseServerEvents } from './events'
import { startAutoSync, type WindowEventKind } from './scheduler'
import { useSyncStore } from './store'
import { TEST_BASE, testDevice } from './testing'

describe('parseServerEvents', () => {
  it.each([
    ['one event', 'event: change\ndata: {"cursor":3}\n\n', [['change', '{"cursor":3}']], ''],
    ['CRLF and a comment', ':\r\n\r\nevent: ready\r\ndata: 1\r\n\r\n', [['ready', '1']], ''],
    ['an unfinished tail', 'data: a\n\nevent: change\nda', [['message', 'a']], 'event: change\nda'],
    ['data on several lines', 'data: a\ndata:b\n\n', [['message', 'a\nb']], ''],
    ['an event without data', 'event: change\n\n', [], ''],
    ['unknown fields', 'id: 7\nretry: 10\nevent: change\ndata: x\n\n', [['change', 'x']], ''],
  ])('%s', (_name, text, events, rest) => {
    const parsed = parseServerEvents(text)
    expect(parsed.events.map((e) => [e.event, e.data])).toEqual(events)
    expect(parsed.rest).toBe(rest)
  })
})

describe('backoffDelay', () => {
  it.each([
    [0, 0, EVENTS_MIN_BACKOFF],
    [0, 1, 1500],
    [1, 0, EVENTS_MIN_BACKOFF],
    [1, 1, 3000],
    [3, 0.5, 8000],
    [5, 0, 16000],
    [6, 1, EVENTS_MAX_BACKOFF],
    [40, 0, 30000],
    [40, 1, EVENTS_MAX_BACKOFF],
  ])('attempt %i with random %f waits %i ms', (attempt, random, delay) => {
    expect(backoffDelay(attempt, () => random)).toBe(delay)
  })
})

/** A service whose event streams the test writes to; other paths answer an empty pull. */
function fakeService() {
  const encoder = new TextEncoder()
  const streams: {
    url: string
    headers: Record<string, string>
    send: (text: string) => void
    end: () => void
    aborted: () => boolean
  }[] = []
  let eventsStatus = 200
  let refused = false
  let eventRequests = 0
  let pullCursor = 0
  let pullGate: Promise<void> = Promise.resolve()
  const pulls: string[] = []
  const fetcher = async (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
    const url = String(input)
    const path = url.slice(TEST_BASE.length)
    if (path.startsWith('/sync/events')) eventRequests++
    if (refused) {
      const body = { error: '登录已失效，请重新登录', code: 'UNAUTHORIZED' }
      return Response.json(body, { status: 401 })
    }
    if (path.startsWith('/sync/events')) {
      if (eventsStatus !== 200) {
        return new Response('{"error":"x"}', { status: eventsStatus })
      }
      let controller!: ReadableStreamDefaultController<Uint8Array>
      let aborted = false
      const body = new ReadableStream<Uint8Array>({ start: (c) => void (controller = c) })
      init.signal?.addEventListener('abort', () => {
        aborted = true
        controller.error(new DOMException('aborted', 'AbortError'))
      })
      streams.push({
        url,
        headers: { ...(init.headers as Record<string, string>) },
        send: (text) => controller.enqueue(encoder.encode(text)),
        end: () => controller.close(),
        aborted: () => aborted,
      })
      return new Response(body, { headers: { 'content-type': 'text/event-stream' } })
    }
    if (path.startsWith('/sync/pull')) {
      pulls.push(path)
      await pullGate
      return Response.json({ changes: [], cursor: pullCursor, hasMore: false })
    }
    return Response.json({})
  }
  return {
    fetch: fetcher as typeof fetch,
    streams,
    pulls,
    setEventsStatus: (status: number) => void (eventsStatus = status),
    /** The session ended: every request is answered 401 from now on. */
    endSession: () => void (refused = true),
    eventRequests: () => eventRequests,
    setPullCursor: (cursor: number) => void (pullCursor = cursor),
    holdPulls: () => {
      let release!: () => void
      pullGate = new Promise((resolve) => (release = resolve))
      return () => {
        pullGate = Promise.resolve()
        release()
      }
    },
  }
}

function fakeWindow() {
  const handlers = new Map<WindowEventKind, Set<() => void>>()
  return {
    offline: false,
    listen(kind: WindowEventKind, handler: () => void) {
      if (!handlers.has(kind)) handlers.set(kind, new Set())
      handlers.get(kind)!.add(handler)
      return () => handlers.get(kind)!.delete(handler)
    },
    isOffline() {
      return this.offline
    },
    fire(kind: WindowEventKind) {
      for (const handler of handlers.get(kind) ?? []) handler()
    },
  }
}

async function settle(): Promise<void> {
  for (let i = 0; i < 40; i++) await new Promise((resolve) => setImmediate(resolve))
}

const ready = (cursor: number, heartbeat = 25000) =>
  `event: ready\ndata: {"cursor":${cursor},"heartbeat":${heartbeat}}\n\n`
const change = (cursor: number) => `event: change\ndata: {"cursor":${cursor}}\n\n`

async function setup(options: { cursor?: number; signedIn?: boolean } = {}) {
  const service = fakeService()
  const dev = testDevice(service.fetch)
  await dev.tokens.store('tok')
  await setMetadata(SYNC_CURSOR, String(options.cursor ?? 5), dev.ctx)
  service.setPullCursor(options.cursor ?? 5)
  const account = useAccountStore(dev.pinia)
  if (options.signedIn !== false) account.user = { id: 'u', email: 'u@x.io' }
  const win = fakeWindow()
  const stop = startAutoSync({
    onSynced: () => {},
    onConflicts: () => {},
    pinia: dev.pinia,
    environment: win,
  })
  await vi.advanceTimersByTimeAsync(0)
  await settle()
  return { ...service, ...dev, account, sync: useSyncStore(dev.pinia), win, stop }
}

describe('live change events', () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: 1_000_000, toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    vi.spyOn(Math, 'random').mockReturnValue(0)
  })
  afterEach(() => {
    vi.useRealTimers()
    vi.restoreAllMocks()
  })

  it('opens one stream with the token and the stored cursor, and runs for news only', async () => {
    const s = await setup({ cursor: 5 })
    expect(s.streams).toHaveLength(1)
    expect(s.streams[0]!.url).toBe(`${TEST_BASE}/sync/events?cursor=5`)
    expect(s.streams[0]!.headers.authorization).toBe('Bearer tok')
    const startRuns = s.pulls.length
    s.streams[0]!.send(ready(5) + change(5))
    await settle()
    await vi.advanceTimersByTimeAsync(0)
    await settle()
    expect(s.pulls.length).toBe(startRuns)
    s.setPullCursor(6)
    s.streams[0]!.send(change(6))
    await settle()
    await vi.advanceTimersByTimeAsync(0)
    await settle()
    expect(s.pulls.length).toBe(startRuns + 1)
    expect(s.streams).toHaveLength(1)
    s.stop()
    expect(s.streams[0]!.aborted()).toBe(true)
  })

  it('judges a number announced during a run after the run has stored its cursor', async () => {
    const s = await setup({ cursor: 5 })
    const stream = s.streams[0]!
    stream.send(ready(5))
    await settle()
    const before = s.pulls.length
    const release = s.holdPulls()
    s.setPullCursor(6)
    const run = s.sync.syncNow()
    await settle()
    // The device's own push comes back as news while its run is still pulling.
    stream.send(change(6))
    await settle()
    release()
    await run
    await vi.advanceTimersByTimeAsync(1000)
    await settle()
    expect(s.pulls).toHaveLength(before + 1)

    // A number the run did not reach gets the re-run.
    const again = s.holdPulls()
    const second = s.sync.syncNow()
    await settle()
    stream.send(change(7))
    await settle()
    again()
    await second
    await vi.advanceTimersByTimeAsync(1000)
    await settle()
    expect(s.pulls).toHaveLength(before + 3)
    s.stop()
  })

  it('reconnects with back-off after losing the stream and runs once when it is back', async () => {
    const s = await setup({ cursor: 5 })
    s.streams[0]!.send(ready(5))
    await settle()
    const before = s.pulls.length
    s.streams[0]!.end()
    await settle()
    await vi.advanceTimersByTimeAsync(EVENTS_MIN_BACKOFF - 1)
    await settle()
    expect(s.streams).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    await settle()
    expect(s.streams).toHaveLength(2)
    s.streams[1]!.send(ready(5))
    await settle()
    await vi.advanceTimersByTimeAsync(0)
    await settle()
    expect(s.pulls.length).toBe(before + 1)

    // A stream that falls silent past its heartbeats counts as lost too.
    s.streams[1]!.send(ready(5, 2000))
    await settle()
    await vi.advanceTimersByTimeAsync(5000)
    await settle()
    expect(s.streams[1]!.aborted()).toBe(true)
    await vi.advanceTimersByTimeAsync(EVENTS_MIN_BACKOFF)
    await settle()
    expect(s.streams).toHaveLength(3)
    s.stop()
  })

  it('tells the console of a stream lost to an unreadable event, not of one the page closed', async () => {
    const s = await setup({ cursor: 5 })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    s.streams[0]!.send('event: ready\ndata: {not json\n\n')
    await settle()
    expect(warn).toHaveBeenCalledTimes(1)
    expect(warn.mock.calls[0]![0]).toBe('[tavo] the change stream was lost')
    expect(warn.mock.calls[0]![1]).toBeInstanceOf(SyntaxError)
    await vi.advanceTimersByTimeAsync(EVENTS_MIN_BACKOFF)
    await settle()
    expect(s.streams).toHaveLength(2)
    s.stop()
    await settle()
    expect(s.streams[1]!.aborted()).toBe(true)
    expect(warn).toHaveBeenCalledTimes(1)
  })

  it('leaves a service without the endpoint alone', async () => {
    const service = await setup({ signedIn: false })
    service.setEventsStatus(404)
    service.account.user = { id: 'u', email: 'u@x.io' }
    await settle()
    await vi.advanceTimersByTimeAsync(10 * 60_000)
    await settle()
    expect(service.streams).toHaveLength(0)
    service.stop()
  })

  it('stops reconnecting once the session ended, and signs out as any refused run', async () => {
    const s = await setup({ cursor: 5 })
    s.streams[0]!.send(ready(5))
    await settle()
    s.endSession()
    s.streams[0]!.end()
    await settle()
    await vi.advanceTimersByTimeAsync(EVENTS_MIN_BACKOFF * 2)
    await settle()
    expect(s.account.user).toBeNull()
    expect(useNoticeStore(s.pinia).notices.map((n) => n.message)).toEqual([REFUSED_SIGN_IN_MESSAGE])
    expect(s.eventRequests()).toBe(2)
    // No stream is tried again, neither by time nor by the network coming back.
    s.win.fire('online')
    await vi.advanceTimersByTimeAsync(10 * 60_000)
    await settle()
    expect(s.eventRequests()).toBe(2)
    s.stop()
  })

  it('follows sign-in, sign-out and the network', async () => {
    const s = await setup({ signedIn: false })
    expect(s.streams).toHaveLength(0)
    s.account.user = { id: 'u', email: 'u@x.io' }
    await settle()
    expect(s.streams).toHaveLength(1)
    s.account.user = null
    expect(s.streams[0]!.aborted()).toBe(true)
    s.account.user = { id: 'u', email: 'u@x.io' }
    await settle()
    expect(s.streams).toHaveLength(2)
    s.win.offline = true
    s.win.fire('offline')
    expect(s.streams[1]!.aborted()).toBe(true)
    await vi.advanceTimersByTimeAsync(120_000)
    await settle()
    expect(s.streams).toHaveLength(2)
    s.win.offline = false
    s.win.fire('online')
    await settle()
    expect(s.streams).toHaveLength(3)
    s.stop()
    expect(s.streams[2]!.aborted()).toBe(true)
  })
})
