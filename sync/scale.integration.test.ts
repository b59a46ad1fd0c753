// Accounts larger than one request or one page, against the real service.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { newDevice, signIn, startService, type RunningService } from '../tests/shared/sync-harness'
import { createTodo } from '../core/operations'
import { getMetadata, setSetting } from '../core/settings'
import { useSyncStore } from './store'

const MAX_BODY = 64 * 1024
const NOTES = '这是一条较长的备注，'.repeat(20)

let service: RunningService

beforeAll(async () => {
  service = await startService(['--max-body', String(MAX_BODY)])
})
afterAll(async () => {
  await service?.stop()
})

interface Sent {
  path: string
  status: number
  bytes: number
  ids: string[]
}

/** A fetch that notes every request and fails on the call `drop` says to (no reply at all). */
function watchedFetch(drop: (path: string, nth: number) => boolean = () => false) {
  const sent: Sent[] = []
  const counts = new Map<string, number>()
  const fetcher: typeof fetch = async (input, init) => {
    const path = new URL(String(input)).pathname.replace(/^\/api/, '')
    const nth = (counts.get(path) ?? 0) + 1
    counts.set(path, nth)
    if (drop(path, nth)) throw new TypeError('fetch failed')
    const reply = await fetch(input, init)
    const body = typeof init?.body === 'string' ? init.body : ''
    const parsed = body ? (JSON.parse(body) as { todos?: { id: string }[] }) : {}
    sent.push({
      path,
      status: reply.status,
      bytes: new TextEncoder().encode(body).length,
      ids: (parsed.todos ?? []).map((t) => t.id),
    })
    return reply
  }
  return { fetcher, sent }
}

async function fillDevice(ctx: Parameters<typeof createTodo>[1], count: number) {
  const ids: string[] = []
  for (let i = 0; i < count; i++)
    ids.push((await createTodo({ title: `任务 ${i}`, notes: NOTES }, ctx)).id)
  return ids.sort()
}

/** What the account holds, read by a fresh device page by page. */
async function cloudIds(email: string): Promise<string[]> {
  const reader = newDevice(service, 'reader')
  await signIn(reader, email)
  await useSyncStore(reader.pinia).syncNow()
  return (await reader.ctx.db.todos.toArray()).map((t) => t.id).sort()
}

describe('migration larger than one request', () => {
  it('goes in parts within the body limit, and all of it arrives', async () => {
    const watch = watchedFetch()
    const a = newDevice(service, 'a', watch.fetcher)
    const ids = await fillDevice(a.ctx, 400)
    await setSetting('sortMode', 'due', a.ctx)
    await signIn(a, 'parts@example.com')
    await useSyncStore(a.pinia).migrateAndSync()

    const migrates = watch.sent.filter((s) => s.path === '/sync/migrate')
    const taken = migrates.filter((s) => s.status === 200)
    expect(migrates.reduce((n, s) => n + s.bytes, 0)).toBeGreaterThan(MAX_BODY * 2)
    expect(Math.max(...taken.map((s) => s.bytes))).toBeLessThanOrEqual(MAX_BODY)
    expect(taken.flatMap((s) => s.ids).sort()).toEqual(ids)
    expect(await useSyncStore(a.pinia).pendingCount()).toBe(0)
    expect(await cloudIds('parts@example.com')).toEqual(ids)
  })

  it('cut short, goes on at the next sign-in without sending anything twice', async () => {
    // The fourth migrate request gets no reply.
    const watch = watchedFetch((path, nth) => path === '/sync/migrate' && nth === 4)
    const a = newDevice(service, 'a', watch.fetcher)
    const ids = await fillDevice(a.ctx, 300)
    await signIn(a, 'resume@example.com')
    await expect(useSyncStore(a.pinia).migrateAndSync()).rejects.toMatchObject({ code: 'NETWORK' })
    const first = watch.sent.filter((s) => s.path === '/sync/migrate' && s.status === 200)
    expect(first.length).toBeGreaterThan(0)
    expect(await getMetadata('migration_progress', a.ctx)).not.toBe('')
    expect(await useSyncStore(a.pinia).pendingCount()).toBe(300)

    await signIn(a, 'resume@example.com')
    await useSyncStore(a.pinia).migrateAndSync()
    const all = watch.sent.filter((s) => s.path === '/sync/migrate' && s.status === 200)
    const sent = all.flatMap((s) => s.ids)
    expect(sent.sort()).toEqual(ids)
    expect(await useSyncStore(a.pinia).pendingCount()).toBe(0)
    expect(await getMetadata('migration_progress', a.ctx)).toBe('')
    expect(await cloudIds('resume@example.com')).toEqual(ids)
  })
})

describe('recovery of an account larger than two pages', () => {
  it('installs every record, and a failure on the way leaves the device as it was', async () => {
    const a = newDevice(service, 'a')
    // A recovery takes pages of 1,000 changes: this account needs three.
    const ids = await fillDevice(a.ctx, 2_100)
    await setSetting('sortMode', 'due', a.ctx)
    await signIn(a, 'recover@example.com')
    await useSyncStore(a.pinia).migrateAndSync()

    // The second page gets no reply: nothing changes here.
    const broken = watchedFetch((path, nth) => path === '/sync/pull' && nth === 2)
    const b = newDevice(service, 'b', broken.fetcher)
    const mine = await createTodo({ title: 'only here' }, b.ctx)
    await signIn(b, 'recover@example.com')
    await expect(useSyncStore(b.pinia).recoverFromCloud()).rejects.toMatchObject({
      code: 'NETWORK',
    })
    expect((await b.ctx.db.todos.toArray()).map((t) => t.id)).toEqual([mine.id])
    expect(await useSyncStore(b.pinia).pendingCount()).toBe(1)

    // Again, with the network back.
    expect(await useSyncStore(b.pinia).recoverFromCloud()).toEqual({ todos: 2_100, categories: 0 })
    const pulls = broken.sent.filter((s) => s.path === '/sync/pull' && s.status === 200)
    expect(pulls.length).toBeGreaterThanOrEqual(1 + 3)
    expect((await b.ctx.db.todos.toArray()).map((t) => t.id)).toEqual(ids)
    expect(await useSyncStore(b.pinia).pendingCount()).toBe(0)
    expect((await b.ctx.db.settings.get('sortMode'))?.value).toBe('due')
    // The next sync goes on from where the recovery ended.
    expect(await useSyncStore(b.pinia).syncNow()).toEqual({ pushed: 0, pulled: 0 })
  })
})
