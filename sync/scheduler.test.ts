import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createTodo } from '../core/operations'
import { useAccountStore } from './account'
import {
  LOCAL_CHANGE_DELAY,
  RERUN_DELAY,
  TRIGGER_SPACING,
  startAutoSync,
  type TriggerKind,
} from './scheduler'
import { useSyncStore } from './store'
import { TEST_BASE, fakeFetch, testDevice, type FakeReply, type RecordedRequest } from './testing'

/** A window that the test drives: fire(kind) and the offline switch. */
function fakeEnvironment() {
  const handlers = new Map<TriggerKind, Set<() => void>>()
  const env = {
    offline: false,
    listen(kind: TriggerKind, handler: () => void) {
      if (!handlers.has(kind)) handlers.set(kind, new Set())
      handlers.get(kind)!.add(handler)
      return () => handlers.get(kind)!.delete(handler)
    },
    isOffline: () => env.offline,
    fire(kind: TriggerKind) {
      for (const handler of handlers.get(kind) ?? []) handler()
    },
    listeners: () => [...handlers.values()].reduce((n, set) => n + set.size, 0),
  }
  return env
}

type Answer = (r: RecordedRequest) => FakeReply | Promise<FakeReply>

function setup(options: { signedIn?: boolean; answer?: Answer } = {}) {
  const answer: Answer =
    options.answer ?? (() => ({ body: { changes: [], cursor: 0, hasMore: false } }))
  const fake = fakeFetch(answer)
  const dev = testDevice(fake.fetch)
  const account = useAccountStore(dev.pinia)
  const sync = useSyncStore(dev.pinia)
  if (options.signedIn !== false) account.user = { id: 'u', email: 'u@x.io' }
  const env = fakeEnvironment()
  const onSynced = vi.fn()
  const onConflicts = vi.fn()
  const runs = () => fake.requests.filter((r) => r.path.startsWith('/sync/pull')).length
  const start = () => startAutoSync({ onSynced, onConflicts, pinia: dev.pinia, environment: env })
  return { ...dev, account, sync, env, onSynced, onConflicts, runs, start, requests: fake.requests }
}

beforeEach(() => {
  // Only the scheduler's own clock is faked: IndexedDB and fetch settle on real immediates.
  vi.useFakeTimers({ now: 1_000_000, toFake: ['setTimeout', 'clearTimeout', 'Date'] })
})
afterEach(() => {
  vi.useRealTimers()
})

async function settle(): Promise<void> {
  for (let i = 0; i < 30; i++) await new Promise((resolve) => setImmediate(resolve))
}

describe('AutoSyncScheduler', () => {
  it('runs once at start-up for a signed-in user, and a focus right after is spaced out', async () => {
    const s = setup()
    const stop = s.start()
    await vi.advanceTimersByTimeAsync(0)
    await settle()
    expect(s.runs()).toBe(1)
    s.env.fire('focus')
    await vi.advanceTimersByTimeAsync(10)
    await settle()
    expect(s.runs()).toBe(1)
    stop()
  })

  it('runs two seconds after the last of several local changes', async () => {
    const s = setup({ signedIn: false })
    const stop = s.start()
    s.account.user = { id: 'u', email: 'u@x.io' }
    for (let i = 0; i < 3; i++) {
      s.ctx.notifier.notify()
      await vi.advanceTimersByTimeAsync(1000)
    }
    expect(s.runs()).toBe(0)
    await vi.advanceTimersByTimeAsync(LOCAL_CHANGE_DELAY - 1000 - 1)
    expect(s.runs()).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    await settle()
    expect(s.runs()).toBe(1)
    stop()
  })

  it('spaces focus, visibility and online triggers by five seconds and ignores them offline', async () => {
    const s = setup({ signedIn: false })
    const stop = s.start()
    s.account.user = { id: 'u', email: 'u@x.io' }
    const step = async (wait: number, kind: TriggerKind) => {
      await vi.advanceTimersByTimeAsync(wait)
      s.env.fire(kind)
      await vi.advanceTimersByTimeAsync(0)
      await settle()
      return s.runs()
    }
    expect(await step(0, 'focus')).toBe(1)
    expect(await step(TRIGGER_SPACING - 1, 'visible')).toBe(1)
    expect(await step(1, 'online')).toBe(2)
    s.env.offline = true
    expect(await step(TRIGGER_SPACING, 'focus')).toBe(2)
    expect(await step(0, 'visible')).toBe(2)
    s.env.offline = false
    expect(await step(0, 'online')).toBe(3)
    stop()
  })

  it('never syncs while nobody is signed in', async () => {
    const s = setup({ signedIn: false })
    const stop = s.start()
    s.ctx.notifier.notify()
    s.env.fire('focus')
    s.env.fire('online')
    await vi.advanceTimersByTimeAsync(10_000)
    await settle()
    expect(s.requests).toHaveLength(0)
    stop()
  })

  it('runs again 300 ms after a busy run has ended', async () => {
    let release: () => void = () => {}
    const s = setup({
      signedIn: false,
      answer: () =>
        new Promise((resolve) => {
          release = () => resolve({ body: { changes: [], cursor: 0, hasMore: false } })
        }),
    })
    const stop = s.start()
    s.account.user = { id: 'u', email: 'u@x.io' }
    const manual = s.sync.syncNow()
    await settle()
    expect(s.runs()).toBe(1)
    s.ctx.notifier.notify()
    await vi.advanceTimersByTimeAsync(LOCAL_CHANGE_DELAY)
    await settle()
    expect(s.runs()).toBe(1)
    release()
    await manual
    await vi.advanceTimersByTimeAsync(RERUN_DELAY - 1)
    expect(s.runs()).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    await settle()
    expect(s.runs()).toBe(2)
    release()
    stop()
  })

  it('calls onSynced only when a run pulled something', async () => {
    let changes: unknown[] = []
    const s = setup({
      answer: (r) =>
        r.path === '/sync/push'
          ? {
              body: {
                results: JSON.parse(r.body!).operations.map((o: { id: string }) => ({
                  opId: o.id,
                  status: 'applied',
                })),
              },
            }
          : { body: { changes, cursor: 1, hasMore: false } },
    })
    await createTodo({ title: 'pushed' }, s.ctx)
    const stop = s.start()
    await vi.advanceTimersByTimeAsync(0)
    await settle()
    expect(s.runs()).toBe(1)
    expect(s.onSynced).not.toHaveBeenCalled()
    changes = [{ entity: 'todo', payload: { id: 'n', title: 'new', dueDate: null, updatedAt: 1 } }]
    s.ctx.notifier.notify()
    await vi.advanceTimersByTimeAsync(LOCAL_CHANGE_DELAY)
    await settle()
    expect(s.onSynced).toHaveBeenCalledTimes(1)
    stop()
  })

  it('announces each new set of conflicts once', async () => {
    const s = setup()
    const stop = s.start()
    const set = (...ids: string[]) => {
      s.sync.conflicts = []
      s.sync.conflicts = ids.map((opId) => ({ opId }) as never)
    }
    set('b', 'a')
    set('a', 'b')
    expect(s.onConflicts).toHaveBeenCalledTimes(1)
    set('a', 'b', 'c')
    expect(s.onConflicts).toHaveBeenCalledTimes(2)
    set('a', 'b')
    expect(s.onConflicts).toHaveBeenCalledTimes(3)
    set('a', 'b')
    expect(s.onConflicts).toHaveBeenCalledTimes(3)
    stop()
  })

  it('stops everything at teardown', async () => {
    const s = setup()
    const stop = s.start()
    stop()
    expect(s.env.listeners()).toBe(0)
    s.ctx.notifier.notify()
    s.sync.conflicts = [{ opId: 'x' } as never]
    await vi.advanceTimersByTimeAsync(10_000)
    expect(s.requests).toHaveLength(0)
    expect(s.onConflicts).not.toHaveBeenCalled()
  })
})

it('after the same refusal twice, waits for a trigger instead of every local change', async () => {
  let refusing = true
  const s = setup({
    signedIn: false,
    answer: (r) =>
      refusing && r.path === '/sync/push'
        ? { status: 413, body: { error: '请求内容过大', code: 'TOO_LARGE' } }
        : r.path === '/sync/push'
          ? { body: { results: [] } }
          : { body: { changes: [], cursor: 0, hasMore: false } },
  })
  const stop = s.start()
  s.account.user = { id: 'u', email: 'u@x.io' }
  const pushes = () => s.requests.filter((r) => r.path === '/sync/push').length
  const change = async () => {
    await createTodo({ title: 'x' }, s.ctx)
    await vi.advanceTimersByTimeAsync(LOCAL_CHANGE_DELAY)
    await settle()
  }
  await change()
  await change()
  expect(pushes()).toBe(2)
  expect(s.sync.repeatedFailure).toBe(true)
  expect(s.sync.lastError).toBe('请求内容过大')
  await change()
  await change()
  expect(pushes()).toBe(2)
  // A trigger still tries; once the service takes it, local changes run again.
  refusing = false
  s.env.fire('focus')
  await vi.advanceTimersByTimeAsync(0)
  await settle()
  expect(pushes()).toBe(3)
  expect(s.sync.repeatedFailure).toBe(false)
  await change()
  expect(pushes()).toBe(4)
  stop()
})

describe('a sign-in its service has not confirmed', () => {
  it('checks a sign-in kept out of reach as soon as the network is back, then syncs', async () => {
    let online = false
    const s = setup({
      signedIn: false,
      answer: (r) => {
        if (!online) return 'network'
        if (r.path === '/auth/me') return { body: { user: { id: 'u', email: 'u@x.io' } } }
        return { body: { changes: [], cursor: 0, hasMore: false } }
      },
    })
    await s.client.storeToken('tok', TEST_BASE)
    await s.account.init()
    expect([s.account.user, s.account.unconfirmed]).toEqual([null, true])
    const stop = s.start()
    await vi.advanceTimersByTimeAsync(0)
    await settle()
    expect(s.runs()).toBe(0)
    // Back within the five seconds of the start-up run: not spaced out.
    online = true
    s.env.fire('online')
    await vi.advanceTimersByTimeAsync(0)
    await settle()
    expect([s.account.user?.id, s.account.unconfirmed]).toEqual(['u', false])
    expect(s.runs()).toBe(1)
    stop()
  })

  it('signs out when a run is refused and the service says the token is gone', async () => {
    const s = setup({
      answer: () => ({ status: 401, body: { error: '登录已失效', code: 'UNAUTHORIZED' } }),
    })
    await s.client.storeToken('tok', TEST_BASE)
    const stop = s.start()
    await vi.advanceTimersByTimeAsync(0)
    await settle()
    const asked = s.requests.map((r) => r.path.split('?')[0]).filter((p) => p !== '/sync/events')
    expect(asked).toEqual(['/sync/pull', '/auth/me'])
    expect(s.account.user).toBeNull()
    expect(await s.tokens.read()).toBeNull()
    stop()
  })
})
