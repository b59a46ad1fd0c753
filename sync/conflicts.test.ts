import { describe, expect, it, vi } from 'vitest'
import { createTodo, updateTodo } from '../core/operations'
import type { SyncOperation, Todo } from '../core/records'
import {
  acceptRemote,
  comparisonRows,
  previewConflicts,
  relativeTimeLabel,
  requeueWithVersion,
  type SyncConflict,
} from './conflicts'
import { markSynced } from './journal'
import { useSyncStore } from './store'
import { fakeFetch, testDevice } from './testing'

function device() {
  const dev = testDevice(fakeFetch(() => 'network').fetch)
  return { ...dev, sync: useSyncStore(dev.pinia) }
}

async function pendingOf(d: ReturnType<typeof device>): Promise<SyncOperation[]> {
  return (await d.ctx.db.syncQueue.orderBy('createdAt').toArray()).filter(
    (e) => e.syncedAt === null,
  )
}

describe('relativeTimeLabel', () => {
  const now = 1_700_000_000_000
  it.each([
    [0, '—'],
    [undefined, '—'],
    [now - 59_999, '刚刚'],
    [now + 60_000, '刚刚'],
    [now - 60_000, '1 分钟前'],
    [now - 3_599_999, '59 分钟前'],
    [now - 3_600_000, '1 小时前'],
    [now - 86_399_999, '23 小时前'],
    [now - 86_400_000, '1 天前'],
    [now - 10 * 86_400_000, '10 天前'],
  ])('%s gives %s', (time, label) => {
    expect(relativeTimeLabel(time, now)).toBe(label)
  })
})

describe('comparison rows', () => {
  it.each([
    [
      { title: '', notes: '', priority: 'none', dueDate: null, completed: false, deletedAt: null },
      ['—', '—', '进行中', '无', '无'],
    ],
    [
      {
        title: 'a',
        notes: 'n',
        priority: 'high',
        dueDate: '2026-01-02',
        completed: true,
        deletedAt: null,
      },
      ['a', 'n', '已完成', '高', '2026-01-02'],
    ],
    [
      { title: 7, priority: 'urgent', completed: true, deletedAt: 9 },
      ['7', '—', '已删除', '无', '无'],
    ],
    [{ priority: 'toString' }, ['—', '—', '进行中', '无', '无']],
  ])('task %j', (record, values) => {
    const rows = comparisonRows('todo', record, null)
    expect(rows.map((r) => r.label)).toEqual(['标题', '备注', '状态', '优先级', '截止'])
    expect(rows.map((r) => r.value)).toEqual(values)
    expect(rows.some((r) => r.changed)).toBe(false)
  })

  it.each([
    [{ name: '工作', color: 'lilac', deletedAt: null }, ['工作', '丁香紫', '正常']],
    [{ name: '', color: 'teal', deletedAt: 3 }, ['—', 'teal', '已删除']],
  ])('category %j', (record, values) => {
    expect(comparisonRows('category', record, undefined).map((r) => r.value)).toEqual(values)
  })

  it('marks the rows that read differently, and none when a side is missing', () => {
    const [task, category] = previewConflicts(Date.now())
    const changed = (c: SyncConflict, side: 'local' | 'remote') =>
      comparisonRows(c.entity, c[side], c[side === 'local' ? 'remote' : 'local'])
        .filter((r) => r.changed)
        .map((r) => r.label)
    expect(changed(task!, 'local')).toEqual(['标题', '备注', '优先级', '截止'])
    expect(changed(task!, 'remote')).toEqual(['标题', '备注', '优先级', '截止'])
    expect(changed(category!, 'local')).toEqual(['名称', '颜色'])
    expect(comparisonRows('todo', null, task!.local)).toEqual([])
  })

  it('dates the preview samples relative to now', () => {
    const now = Date.now()
    const labels = previewConflicts(now).flatMap((c) => [
      relativeTimeLabel(c.localUpdatedAt, now),
      relativeTimeLabel(c.remoteUpdatedAt, now),
    ])
    expect(labels).toEqual(['12 分钟前', '5 分钟前', '1 小时前', '30 分钟前'])
  })
})

describe('settling conflicts', () => {
  it('keeping this device sends it again above the cloud version', async () => {
    const d = device()
    const t = await createTodo({ title: 'mine' }, d.ctx)
    await updateTodo(t.id, { title: 'mine again' }, d.ctx)
    const [first] = await pendingOf(d)
    vi.useFakeTimers({ now: 2_000_000_000_000, toFake: ['Date'] })
    try {
      await requeueWithVersion(first!.id, 4, d.ctx)
    } finally {
      vi.useRealTimers()
    }
    const pending = await pendingOf(d)
    // One fresh entry, carrying this device's latest form of the record, replaces both.
    expect(pending).toHaveLength(1)
    expect(pending[0]).toMatchObject({
      entity: 'todo',
      entityId: t.id,
      createdAt: 2_000_000_000_000,
    })
    expect(pending[0]!.payload).toMatchObject({
      title: 'mine again',
      version: 5,
      updatedAt: 2_000_000_000_000,
    })
    expect(await d.ctx.db.todos.get(t.id)).toEqual(pending[0]!.payload)
    expect(Object.keys(pending[0]!.payload)).toEqual(Object.keys(t))
  })

  it('the kept version is newer than the copy it replaces, whatever the clock says', async () => {
    // The version kept was written in this millisecond (or the clock has stepped back since).
    vi.useFakeTimers({ now: 2_000_000_000_000, toFake: ['Date'] })
    try {
      const d = device()
      const t = await createTodo({ title: 'mine' }, d.ctx)
      const [entry] = await pendingOf(d)
      vi.setSystemTime(1_999_999_999_000)
      await requeueWithVersion(entry!.id, 4, d.ctx)
      const [fresh] = await pendingOf(d)
      expect(fresh!.payload).toMatchObject({ version: 5, updatedAt: 2_000_000_000_001 })
      expect(await d.ctx.db.todos.get(t.id)).toEqual(fresh!.payload)
    } finally {
      vi.useRealTimers()
    }
  })

  it('the kept version is also newer than the cloud copy a clock ahead wrote', async () => {
    // On an encrypted account the service cannot restamp a sealed record to make it newer.
    const d = device()
    const t = await createTodo({ title: 'mine' }, d.ctx)
    const [entry] = await pendingOf(d)
    const ahead = Date.now() + 3_600_000
    await requeueWithVersion(entry!.id, 4, d.ctx, ahead)
    const [fresh] = await pendingOf(d)
    expect(fresh!.payload).toMatchObject({ version: 5, updatedAt: ahead + 1 })
    expect(await d.ctx.db.todos.get(t.id)).toEqual(fresh!.payload)
  })

  it('keeping this device for an entry that is gone does nothing', async () => {
    const d = device()
    await createTodo({ title: 'x' }, d.ctx)
    const before = await d.ctx.db.syncQueue.toArray()
    await requeueWithVersion('gone', 3, d.ctx)
    expect(await d.ctx.db.syncQueue.toArray()).toEqual(before)
  })

  it('taking the cloud stores its copy whole and drops only the refused entry', async () => {
    const d = device()
    const t = await createTodo({ title: 'mine' }, d.ctx)
    await updateTodo(t.id, { notes: 'later' }, d.ctx)
    const [first, second] = await pendingOf(d)
    const cloud = {
      id: t.id,
      title: 'cloud',
      dueDate: null,
      version: 9,
      updatedAt: 1,
    } as unknown as Todo
    await acceptRemote('todo', cloud as never, first!.id, d.ctx)
    expect(await d.ctx.db.todos.get(t.id)).toEqual(cloud)
    expect((await pendingOf(d)).map((e) => e.id)).toEqual([second!.id])
  })

  it.each(['remote', 'local'] as const)(
    'settling "%s" after a migration carried the entry leaves the record and journal alone',
    async (choice) => {
      const d = device()
      const t = await createTodo({ title: 'mine' }, d.ctx)
      const [entry] = await pendingOf(d)
      // The migration uploaded the record and marked its entry sent; then it moved on.
      await markSynced([entry!.id], d.ctx)
      await d.ctx.db.todos.put({ ...t, notes: 'uploaded', version: 11, updatedAt: t.updatedAt + 9 })
      const record = await d.ctx.db.todos.get(t.id)
      const journal = await d.ctx.db.syncQueue.toArray()
      const stale = { ...t, title: 'cloud, outdated', version: 10, updatedAt: t.updatedAt + 1 }
      if (choice === 'remote') await acceptRemote('todo', stale, entry!.id, d.ctx)
      else await requeueWithVersion(entry!.id, 10, d.ctx)
      expect(await d.ctx.db.todos.get(t.id)).toEqual(record)
      expect(await d.ctx.db.syncQueue.toArray()).toEqual(journal)
    },
  )

  it('resolveConflicts follows the choices, "local" by default', async () => {
    const d = device()
    const a = await createTodo({ title: 'a' }, d.ctx)
    const b = await createTodo({ title: 'b' }, d.ctx)
    const c = await createTodo({ title: 'c' }, d.ctx)
    const entries = await pendingOf(d)
    const conflict = (
      entry: SyncOperation,
      remote: Record<string, unknown> | null,
    ): SyncConflict => ({
      opId: entry.id,
      entity: 'todo',
      entityId: entry.entityId,
      title: '',
      local: entry.payload as never,
      remote,
      localVersion: 1,
      remoteVersion: 6,
      localUpdatedAt: 0,
      remoteUpdatedAt: 0,
    })
    const remoteB = { ...b, title: 'cloud b', version: 6 }
    d.sync.conflicts = [
      conflict(entries[0]!, { ...a, title: 'cloud a' }),
      conflict(entries[1]!, remoteB),
      conflict(entries[2]!, null),
    ]
    expect(
      await d.sync.resolveConflicts({ [entries[1]!.id]: 'remote', [entries[2]!.id]: 'remote' }),
    ).toBe(3)
    expect(d.sync.conflicts).toEqual([])
    expect((await d.ctx.db.todos.get(b.id))?.title).toBe('cloud b')
    const pending = await pendingOf(d)
    expect(pending.map((e) => [e.entityId, (e.payload as Todo).version])).toEqual(
      expect.arrayContaining([
        [a.id, 7],
        [c.id, 7],
      ]),
    )
    expect(pending).toHaveLength(2)
  })
})
