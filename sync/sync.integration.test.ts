import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { execFileSync } from 'node:child_process'
import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join as joinPath } from 'node:path'
import {
  newDevice,
  serviceBinary,
  signIn,
  startService,
  type Device,
  type RunningService,
} from '../tests/shared/sync-harness'
import {
  createCategory,
  createTodo,
  deleteCategory,
  deleteTodo,
  updateTodo,
} from '../core/operations'
import { getMetadata, setSetting } from '../core/settings'
import { importBackup } from '../core/backup'
import { category, todo } from '../core/testing'
import { pendingCount } from './journal'
import type { Todo } from '../core/records'
import { IMPORT_MERGE_WANTED, useSyncStore } from './store'

let service: RunningService

beforeAll(async () => {
  service = await startService()
})
afterAll(async () => {
  await service?.stop()
})

const syncOf = (d: Device) => useSyncStore(d.pinia)
const titles = async (d: Device) =>
  Object.fromEntries((await d.ctx.db.todos.toArray()).map((t) => [t.id, t.title]))

async function snapshot(d: Device) {
  return (await d.client.fetchSnapshot()) as {
    todos: Todo[]
    categories: unknown[]
    cursor: number
  }
}

/** Signs in and migrates, as the sign-in dialog does. */
async function join(d: Device, email: string) {
  await signIn(d, email)
  await syncOf(d).migrateAndSync()
}

describe('sign-in and migration', () => {
  it('uploads what the device held before, and a new page finds the user by its token', async () => {
    const a = newDevice(service, 'a')
    const kept = await createTodo({ title: '买牛奶' }, a.ctx)
    const gone = await createTodo({ title: 'gone' }, a.ctx)
    await deleteTodo(gone.id, a.ctx)
    await createCategory({ name: '家' }, a.ctx)
    await setSetting('sortMode', 'due', a.ctx)

    await join(a, '  Migrate@Example.COM ')
    expect(a.account.user?.email).toBe('migrate@example.com')
    expect(await getMetadata('account_user_id', a.ctx)).toBe(a.account.user?.id)
    expect(await syncOf(a).pendingCount()).toBe(0)

    const cloud = await snapshot(a)
    expect(cloud.todos.map((t) => t.id).sort()).toEqual([kept.id, gone.id].sort())
    expect(cloud.todos.find((t) => t.id === gone.id)?.deletedAt).not.toBeNull()
    expect(cloud.categories).toHaveLength(1)
    expect(await getMetadata('sync_cursor', a.ctx)).toBe(String(cloud.cursor))

    // A later page life: same token, fresh stores.
    const again = newDevice(service, 'a-again')
    await again.tokens.store((await a.tokens.read())!)
    await again.account.init()
    expect(again.account.user?.id).toBe(a.account.user?.id)
  })
})

describe('two devices on one account', () => {
  let a: Device
  let b: Device

  beforeAll(async () => {
    a = newDevice(service, 'a')
    b = newDevice(service, 'b')
    await createTodo({ title: 'from b before sign-in' }, b.ctx)
    await join(a, 'pair@example.com')
    await join(b, 'pair@example.com')
    await syncOf(a).syncNow()
  })

  it('carries creates, edits, deletions and category detaching both ways', async () => {
    expect(Object.values(await titles(a))).toContain('from b before sign-in')
    const cat = await createCategory({ name: '工作' }, a.ctx)
    const t = await createTodo({ title: 'report', categoryId: cat.id }, a.ctx)
    const u = await createTodo({ title: 'draft' }, a.ctx)
    await updateTodo(u.id, { completed: true, notes: 'done' }, a.ctx)
    expect(await syncOf(a).syncNow()).toEqual({ pushed: 4, pulled: 0 })
    expect((await syncOf(b).syncNow()).pulled).toBe(3)
    expect(await b.ctx.db.todos.get(u.id)).toEqual(await a.ctx.db.todos.get(u.id))

    await deleteCategory(cat.id, b.ctx)
    expect((await syncOf(b).syncNow()).pushed).toBe(2)
    expect((await syncOf(a).syncNow()).pulled).toBe(2)
    expect((await a.ctx.db.todos.get(t.id))?.categoryId).toBeNull()
    expect((await a.ctx.db.categories.get(cat.id))?.deletedAt).not.toBeNull()

    // Both now hold exactly the cloud's copy.
    const cloud = await snapshot(a)
    for (const d of [a, b]) {
      expect(await d.ctx.db.todos.toArray()).toEqual(
        [...cloud.todos].sort((x, y) => (x.id < y.id ? -1 : 1)),
      )
    }
  })

  it('turns a real collision into a conflict and settles it both ways', async () => {
    const x = await createTodo({ title: 'x' }, a.ctx)
    const y = await createTodo({ title: 'y' }, a.ctx)
    await syncOf(a).syncNow()
    await syncOf(b).syncNow()
    await updateTodo(x.id, { title: 'x by a' }, a.ctx)
    await updateTodo(y.id, { title: 'y by a' }, a.ctx)
    await syncOf(a).syncNow()
    await updateTodo(x.id, { title: 'x by b' }, b.ctx)
    await updateTodo(y.id, { title: 'y by b' }, b.ctx)

    const run = await syncOf(b).syncNow()
    expect(run.pushed).toBe(0)
    const conflicts = syncOf(b).conflicts
    expect(conflicts.map((c) => c.entityId).sort()).toEqual([x.id, y.id].sort())
    expect(conflicts.every((c) => c.remoteVersion === 2 && c.localVersion === 2)).toBe(true)
    expect(conflicts.find((c) => c.entityId === x.id)?.remote?.title).toBe('x by a')

    // The same refusal comes back until it is settled.
    await syncOf(b).syncNow()
    expect(syncOf(b).conflicts).toHaveLength(2)

    const choices = Object.fromEntries(
      syncOf(b).conflicts.map((c) => [c.opId, c.entityId === x.id ? 'remote' : 'local'] as const),
    )
    expect(await syncOf(b).resolveConflicts(choices)).toBe(2)
    expect(await syncOf(b).syncNow()).toMatchObject({ pushed: 1 })
    expect(syncOf(b).conflicts).toEqual([])
    await syncOf(a).syncNow()

    for (const d of [a, b]) {
      const mine = await titles(d)
      expect([mine[x.id], mine[y.id]]).toEqual(['x by a', 'y by b'])
      expect(await syncOf(d).pendingCount()).toBe(0)
    }
    expect((await a.ctx.db.todos.get(y.id))?.version).toBe(3)
  })

  it('recovers a device from the cloud, dropping its local state', async () => {
    const lost = await createTodo({ title: 'never sent' }, b.ctx)
    const counts = await syncOf(b).recoverFromCloud()
    const cloud = await snapshot(b)
    expect(counts.todos).toBe(cloud.todos.filter((t) => t.deletedAt === null).length)
    expect(await b.ctx.db.todos.get(lost.id)).toBeUndefined()
    expect(await syncOf(b).pendingCount()).toBe(0)
    expect(await getMetadata('sync_cursor', b.ctx)).toBe(String(cloud.cursor))
    expect(await syncOf(b).syncNow()).toEqual({ pushed: 0, pulled: 0 })
  })

  it('signs out: the token stops working, and a later sign-in pulls from the start', async () => {
    const token = await a.tokens.read()
    await a.account.signOut()
    await syncOf(a).reset()
    expect(a.account.user).toBeNull()
    expect(await a.tokens.read()).toBeNull()
    expect(await getMetadata('sync_cursor', a.ctx)).toBe('0')

    const stale = newDevice(service, 'stale')
    await stale.tokens.store(token!)
    await stale.account.init()
    expect(stale.account.isLoggedIn).toBe(false)
    await expect(stale.client.fetchSnapshot()).rejects.toMatchObject({ status: 401 })

    await signIn(a, 'pair@example.com')
    const before = (await a.ctx.db.todos.toArray()).length
    await a.ctx.db.todos.clear()
    const { pulled } = await syncOf(a).syncNow()
    expect(pulled).toBe(before)
  })
})

describe('a backup imported while signed in', () => {
  it('reaches the account and the other device, nothing doubled, the newer copy winning', async () => {
    const a = newDevice(service, 'a')
    const b = newDevice(service, 'b')
    await join(a, 'import@example.com')
    await join(b, 'import@example.com')
    const shared = await createTodo({ title: 'shared, edited on b later' }, b.ctx)
    await syncOf(b).syncNow()
    await syncOf(a).syncNow()
    await updateTodo(shared.id, { title: 'newer on b' }, b.ctx)
    await syncOf(b).syncNow()

    const file = {
      app: 'tavo',
      version: 1,
      todos: [
        ...Array.from({ length: 50 }, (_, i) =>
          todo({ id: `imported-${i}`, title: `imported ${i}`, updatedAt: 1000 + i }),
        ),
        // Older than the account's copy: the cloud keeps its own.
        { ...(await a.ctx.db.todos.get(shared.id)), title: 'old copy from the file', updatedAt: 5 },
      ],
      categories: [category('cat-imported', { name: '导入', color: 'sky', updatedAt: 1 })],
      settings: [],
    }
    await importBackup(file, a.ctx)
    expect(await pendingCount(a.ctx)).toBe(0)
    expect((await syncOf(a).mergeImported()).pulled).toBeGreaterThan(0)
    expect(await getMetadata(IMPORT_MERGE_WANTED, a.ctx)).toBe('')

    await syncOf(b).syncNow()
    const onB = await titles(b)
    expect(Object.keys(onB).filter((id) => id.startsWith('imported-'))).toHaveLength(50)
    expect(onB[shared.id]).toBe('newer on b')
    expect((await b.ctx.db.categories.get('cat-imported'))?.name).toBe('导入')
    expect((await titles(a))[shared.id]).toBe('newer on b')
    // Once in the cloud, each record once.
    const cloud = await snapshot(a)
    expect(cloud.todos.filter((t) => t.id.startsWith('imported-'))).toHaveLength(50)
    expect(new Set(cloud.todos.map((t) => t.id)).size).toBe(cloud.todos.length)
  })

  it('waits for the network: the merge runs with the next sync when the first could not', async () => {
    let online = true
    const a = newDevice(service, 'a', (input, init) =>
      online ? fetch(input, init) : Promise.reject(new TypeError('offline')),
    )
    const b = newDevice(service, 'b')
    await join(a, 'import-later@example.com')
    await join(b, 'import-later@example.com')
    const file = {
      app: 'tavo',
      todos: [todo({ id: 'later-1', title: 'later', updatedAt: 9 })],
      categories: [],
    }
    await importBackup(file, a.ctx)
    online = false
    await expect(syncOf(a).mergeImported()).rejects.toMatchObject({ code: 'NETWORK' })
    expect(await getMetadata(IMPORT_MERGE_WANTED, a.ctx)).toBe('1')
    online = true
    await syncOf(a).syncNow()
    await syncOf(b).syncNow()
    expect((await titles(b))['later-1']).toBe('later')
  })
})

describe('a version has one time on the device and on the service', () => {
  let a: Device
  let b: Device
  // Run by device a's fetch before its next request to a path (a push or a pull): an edit made
  // while that request is under way, or a throw that stands for the network failing.
  const during = new Map<string, () => Promise<void>>()

  beforeAll(async () => {
    a = newDevice(service, 'a', async (input, init) => {
      for (const [path, run] of during) {
        if (!String(input).includes(path)) continue
        during.delete(path)
        await run()
      }
      return fetch(input, init)
    })
    b = newDevice(service, 'b')
    await join(a, 'stamps@example.com')
    await join(b, 'stamps@example.com')
  })
  afterEach(() => {
    during.clear()
    vi.useRealTimers()
  })

  async function cloudCopy(id: string) {
    return (await snapshot(a)).todos.find((t) => t.id === id)
  }

  it('a create and an edit in one millisecond push and pull back nothing', async () => {
    vi.useFakeTimers({ now: Date.now(), toFake: ['Date'] })
    const t = await createTodo({ title: 'one moment' }, a.ctx)
    await updateTodo(t.id, { title: 'one moment, edited', completed: true }, a.ctx)
    expect(await syncOf(a).syncNow()).toEqual({ pushed: 2, pulled: 0 })
    expect(await a.ctx.db.todos.get(t.id)).toEqual(await cloudCopy(t.id))
  })

  it('an edit on a device whose clock is behind the stored time pulls back nothing', async () => {
    const now = Date.now()
    vi.useFakeTimers({ now: now + 60_000, toFake: ['Date'] })
    const t = await createTodo({ title: 'from a clock ahead' }, b.ctx)
    await syncOf(b).syncNow()
    vi.setSystemTime(now)
    await syncOf(a).syncNow()
    await updateTodo(t.id, { title: 'edited behind' }, a.ctx)
    await deleteTodo(t.id, a.ctx)
    expect(await syncOf(a).syncNow()).toEqual({ pushed: 2, pulled: 0 })
    expect(await a.ctx.db.todos.get(t.id)).toEqual(await cloudCopy(t.id))
    expect(await b.ctx.db.todos.get(t.id)).toMatchObject({ updatedAt: now + 60_000 })
    expect(await syncOf(b).syncNow()).toEqual({ pushed: 0, pulled: 1 })
    expect(await b.ctx.db.todos.get(t.id)).toEqual(await cloudCopy(t.id))
  })

  // The service restamps a version it stores when the version is not newer than its copy: here
  // a version kept in the conflict dialog by a device that never saw the cloud's copy, since
  // the pull after the refusal failed, and whose clock is a minute behind the other device's.
  async function keptVersionTheServiceRestamps(title: string) {
    const now = Date.now()
    vi.useFakeTimers({ now, toFake: ['Date'] })
    const t = await createTodo({ title: 'shared' }, a.ctx)
    await syncOf(a).syncNow()
    await syncOf(b).syncNow()
    vi.setSystemTime(now + 60_000)
    await updateTodo(t.id, { title: 'by b' }, b.ctx)
    await syncOf(b).syncNow()
    vi.setSystemTime(now + 1_000)
    await updateTodo(t.id, { title }, a.ctx)
    during.set('/sync/pull', () => Promise.reject(new TypeError('fetch failed')))
    await expect(syncOf(a).syncNow()).rejects.toThrow()
    expect(syncOf(a).conflicts).toHaveLength(1)
    await syncOf(a).resolveConflicts({})
    return { t, cloudTime: now + 60_000 }
  }

  it.each(['/sync/push', '/sync/pull'])(
    "a restamped version is taken at the service's time; an edit during the %s survives",
    async (path) => {
      const { t, cloudTime } = await keptVersionTheServiceRestamps(`kept, edit during ${path}`)
      during.set(path, () => updateTodo(t.id, { notes: 'typed meanwhile' }, a.ctx))
      expect(await syncOf(a).syncNow()).toEqual({ pushed: 1, pulled: 0 })
      const edited = { title: `kept, edit during ${path}`, notes: 'typed meanwhile', version: 4 }
      expect(await a.ctx.db.todos.get(t.id)).toMatchObject(edited)
      // The edit goes up next, above the time the service gave the kept version.
      expect(await syncOf(a).syncNow()).toEqual({ pushed: 1, pulled: 0 })
      const cloud = await cloudCopy(t.id)
      expect(cloud).toMatchObject({ ...edited, updatedAt: cloudTime + 2 })
      expect(await a.ctx.db.todos.get(t.id)).toEqual(cloud)
      expect(syncOf(a).conflicts).toEqual([])
      expect(await syncOf(a).syncNow()).toEqual({ pushed: 0, pulled: 0 })
      await syncOf(b).syncNow()
      expect(await b.ctx.db.todos.get(t.id)).toEqual(cloud)
    },
  )

  it("a restamped version with no edit after it is held at the service's time", async () => {
    const { t, cloudTime } = await keptVersionTheServiceRestamps('kept')
    expect(await syncOf(a).syncNow()).toEqual({ pushed: 1, pulled: 0 })
    const cloud = await cloudCopy(t.id)
    expect(cloud).toMatchObject({ title: 'kept', version: 3, updatedAt: cloudTime + 1 })
    expect(await a.ctx.db.todos.get(t.id)).toEqual(cloud)
    const entries = await a.ctx.db.syncQueue.where('entityId').equals(t.id).sortBy('createdAt')
    expect(entries.at(-1)!.payload).toEqual(cloud)
  })
})

describe('a service restored from an older backup', () => {
  it('gets back every task the devices sent after the backup, none twice', async () => {
    const own = await startService()
    const folder = await mkdtemp(joinPath(tmpdir(), 'tavo-restore-'))
    try {
      const a = newDevice(own, 'a')
      const b = newDevice(own, 'b')
      const email = `restore-${Date.now()}@example.com`
      const early = await createTodo({ title: '早' }, a.ctx)
      await join(a, email)
      await join(b, email)
      const backup = joinPath(folder, 'backup.db')
      execFileSync(serviceBinary(), ['backup', backup, '--db', `sqlite:${own.dbPath}`])

      // After the backup both devices send more, and each has marked it sent.
      const fromA = await createTodo({ title: 'A 之后' }, a.ctx)
      await syncOf(a).syncNow()
      const fromB = await createTodo({ title: 'B 之后' }, b.ctx)
      await syncOf(b).syncNow()
      await updateTodo(early.id, { title: '早，改过' }, a.ctx)
      await syncOf(a).syncNow()
      await syncOf(b).syncNow()
      expect(await syncOf(a).pendingCount()).toBe(0)
      expect(await syncOf(b).pendingCount()).toBe(0)

      await own.restoreFrom(backup)
      expect((await snapshot(a)).todos.map((t) => t.title)).toEqual(['早'])

      // Each device sees the new generation at its next sync and merges what it holds back in.
      await syncOf(a).syncNow()
      await syncOf(b).syncNow()
      const cloud = await snapshot(a)
      const ids = cloud.todos.map((t) => t.id)
      expect(ids.length).toBe(new Set(ids).size)
      expect(ids.sort()).toEqual([early.id, fromA.id, fromB.id].sort())
      expect(cloud.todos.find((t) => t.id === early.id)?.title).toBe('早，改过')
      await syncOf(a).syncNow()
      expect(await titles(a)).toEqual(await titles(b))
      // Once merged, syncs are ordinary again: nothing more goes up.
      expect((await syncOf(b).syncNow()).pushed).toBe(0)
    } finally {
      await own.stop()
      await rm(folder, { recursive: true, force: true })
    }
  })
})
