import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { CoreContext } from './context'
import {
  appendJournal,
  createCategory,
  createTodo,
  deleteCategory,
  deleteTodo,
  liveCategories,
  liveTodos,
  restoreTodo,
  updateCategory,
  updateTodo,
} from './operations'
import {
  CATEGORY_NAME_MAX_LENGTH,
  NOTES_MAX_LENGTH,
  TITLE_MAX_LENGTH,
  type Category,
  type SyncOperation,
  type Todo,
} from './records'
import { freshContext } from './testing'

let ctx: CoreContext
let notified: number
// Journal entries in the order they were appended (ids are random, so the table order is not).
let appended: SyncOperation[]

function at(ms: number) {
  vi.setSystemTime(ms)
}

async function journal(): Promise<SyncOperation[]> {
  const stored = new Map((await ctx.db.syncQueue.toArray()).map((o) => [o.id, o]))
  expect(stored.size).toBe(appended.length)
  return appended.map((o) => stored.get(o.id)!)
}

function summary(ops: SyncOperation[]) {
  return ops.map((o) => `${o.entity}/${o.action}/${o.entityId}`)
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] })
  at(1_000)
  ctx = freshContext()
  notified = 0
  ctx.notifier.subscribe(() => notified++)
  appended = []
  ctx.db.syncQueue.hook('creating', (_key, op) => {
    appended.push(op)
  })
})

afterEach(() => {
  vi.useRealTimers()
})

describe('createTodo', () => {
  it('builds the record in member order, journals it whole and notifies once', async () => {
    const todo = await createTodo({ title: '\u3000 买 牛奶  ', dueDate: '2025-03-07' }, ctx)
    expect(Object.keys(todo)).toEqual([
      'id',
      'title',
      'notes',
      'completed',
      'categoryId',
      'priority',
      'dueDate',
      'createdAt',
      'updatedAt',
      'completedAt',
      'order',
      'deletedAt',
      'version',
    ])
    expect(todo).toMatchObject({
      title: '买 牛奶',
      notes: '',
      completed: false,
      categoryId: null,
      priority: 'none',
      dueDate: '2025-03-07',
      createdAt: 1_000,
      updatedAt: 1_000,
      completedAt: null,
      order: 0,
      deletedAt: null,
      version: 1,
    })
    expect(await ctx.db.todos.get(todo.id)).toEqual(todo)
    const [entry, ...rest] = await journal()
    expect(rest).toEqual([])
    expect(entry).toMatchObject({
      entity: 'todo',
      entityId: todo.id,
      action: 'create',
      createdAt: 1_000,
      syncedAt: null,
    })
    expect(entry!.payload).toEqual(todo)
    expect(Object.keys(entry!.payload)).toEqual(Object.keys(todo))
    expect(notified).toBe(1)
  })

  it('takes null inputs as defaults and does not trim notes', async () => {
    const todo = await createTodo(
      { title: 'x', notes: ' n ', categoryId: null, priority: null, dueDate: null },
      ctx,
    )
    expect(todo).toMatchObject({ notes: ' n ', categoryId: null, priority: 'none', dueDate: null })
  })

  it('numbers order above the largest live task, reusing a freed top value', async () => {
    const a = await createTodo({ title: 'a' }, ctx)
    const b = await createTodo({ title: 'b' }, ctx)
    expect([a.order, b.order]).toEqual([0, 1])
    await deleteTodo(b.id, ctx)
    expect((await createTodo({ title: 'c' }, ctx)).order).toBe(1)
    // Records from elsewhere may carry odd orders; they neither break nor win the count.
    await ctx.db.todos.put({ ...a, id: 'zz-odd', order: 'x' as unknown as number })
    expect((await createTodo({ title: 'd' }, ctx)).order).toBe(2)
  })
})

describe('updateTodo', () => {
  it('raises version, sets updatedAt and journals even an empty change', async () => {
    const todo = await createTodo({ title: 'a' }, ctx)
    at(2_000)
    await updateTodo(todo.id, { title: 'a', updatedAt: 5, version: 99 } as never, ctx)
    const stored = await ctx.db.todos.get(todo.id)
    expect(stored).toEqual({ ...todo, updatedAt: 2_000, version: 2 })
    expect(summary(await journal())).toEqual([`todo/create/${todo.id}`, `todo/update/${todo.id}`])
    expect((await journal())[1]!.payload).toEqual(stored)
    expect(notified).toBe(2)
  })

  it.each<[string, Partial<Todo>, Partial<Todo>]>([
    ['ticking stamps completedAt', { completed: true }, { completed: true, completedAt: 2_000 }],
    ['trims a carried title', { title: '  新 标题 ' }, { title: '新 标题' }],
    ['keeps notes as passed', { notes: '  n\n' }, { notes: '  n\n' }],
    ['ignores a carried id', { id: 'other' } as Partial<Todo>, {}],
  ])('%s', async (_name, patch, expected) => {
    const todo = await createTodo({ title: 'a' }, ctx)
    at(2_000)
    await updateTodo(todo.id, patch, ctx)
    expect(await ctx.db.todos.get(todo.id)).toEqual({
      ...todo,
      ...expected,
      updatedAt: 2_000,
      version: 2,
    })
  })

  it('clears completedAt on untick and keeps it on an edit without completed', async () => {
    const todo = await createTodo({ title: 'a' }, ctx)
    at(2_000)
    await updateTodo(todo.id, { completed: true }, ctx)
    at(3_000)
    await updateTodo(todo.id, { title: 'b', completed: true }, ctx)
    expect((await ctx.db.todos.get(todo.id))!.completedAt).toBe(2_000)
    await updateTodo(todo.id, { priority: 'high' }, ctx)
    expect((await ctx.db.todos.get(todo.id))!.completedAt).toBe(2_000)
    await updateTodo(todo.id, { completed: false }, ctx)
    expect(await ctx.db.todos.get(todo.id)).toMatchObject({
      completed: false,
      completedAt: null,
      version: 5,
    })
  })
})

describe('deleteTodo and restoreTodo', () => {
  it('soft-deletes once and restores as an update', async () => {
    const todo = await createTodo({ title: 'a', categoryId: 'c1' }, ctx)
    at(2_000)
    await deleteTodo(todo.id, ctx)
    await deleteTodo(todo.id, ctx)
    expect(await ctx.db.todos.get(todo.id)).toEqual({
      ...todo,
      deletedAt: 2_000,
      updatedAt: 2_000,
      version: 2,
    })
    expect(await liveTodos(ctx)).toEqual([])
    at(3_000)
    await restoreTodo(todo.id, ctx)
    await restoreTodo(todo.id, ctx)
    const restored = await ctx.db.todos.get(todo.id)
    expect(restored).toEqual({ ...todo, updatedAt: 3_000, version: 3 })
    const ops = await journal()
    expect(ops.map((o) => o.action)).toEqual(['create', 'delete', 'update'])
    expect(ops[2]!.payload).toEqual(restored)
    expect(notified).toBe(3)
  })

  it('treats a record without deletedAt as deleted: no update or delete, but restore', async () => {
    const todo = await createTodo({ title: 'a' }, ctx)
    const bare: Partial<Todo> = { ...todo }
    delete bare.deletedAt
    await ctx.db.todos.put(bare as Todo)
    notified = 0
    await updateTodo(todo.id, { title: 'b' }, ctx)
    await deleteTodo(todo.id, ctx)
    expect(notified).toBe(0)
    expect(await liveTodos(ctx)).toEqual([])
    await restoreTodo(todo.id, ctx)
    expect(await liveTodos(ctx)).toMatchObject([{ id: todo.id, deletedAt: null, version: 2 }])
  })

  it('does nothing for unknown ids', async () => {
    await updateTodo('missing', { title: 'x' }, ctx)
    await deleteTodo('missing', ctx)
    await restoreTodo('missing', ctx)
    await updateCategory('missing', { name: 'x' }, ctx)
    await deleteCategory('missing', ctx)
    expect(await ctx.db.syncQueue.count()).toBe(0)
    expect(await ctx.db.todos.count()).toBe(0)
    expect(notified).toBe(0)
  })
})

describe('categories', () => {
  it('creates mint categories in member order, listed by id', async () => {
    const first = await createCategory({ name: ' 工作 ' }, ctx)
    const second = await createCategory({ name: '工作', color: 'sky' }, ctx)
    expect(Object.keys(first)).toEqual([
      'id',
      'name',
      'color',
      'order',
      'createdAt',
      'updatedAt',
      'deletedAt',
      'version',
    ])
    expect(first).toMatchObject({
      name: '工作',
      color: 'mint',
      order: 0,
      version: 1,
      deletedAt: null,
    })
    expect(second).toMatchObject({ color: 'sky', order: 1 })
    expect((await liveCategories(ctx)).map((c) => c.id)).toEqual([first.id, second.id].sort())
  })

  it.each<[string, Partial<Category>, Partial<Category>]>([
    ['trims the name', { name: '  家 ' }, { name: '家' }],
    ['leaves the name for a colour patch', { color: 'peach' }, { color: 'peach' }],
  ])('update %s', async (_name, patch, expected) => {
    const cat = await createCategory({ name: 'x' }, ctx)
    at(2_000)
    await updateCategory(cat.id, patch, ctx)
    expect(await ctx.db.categories.get(cat.id)).toEqual({
      ...cat,
      ...expected,
      updatedAt: 2_000,
      version: 2,
    })
    expect((await journal()).map((o) => o.action)).toEqual(['create', 'update'])
  })

  it('deleting detaches live tasks one update each and leaves deleted tasks alone', async () => {
    const cat = await createCategory({ name: 'c' }, ctx)
    const other = await createCategory({ name: 'o' }, ctx)
    const open = await createTodo({ title: 'open', categoryId: cat.id }, ctx)
    const done = await createTodo({ title: 'done', categoryId: cat.id }, ctx)
    await updateTodo(done.id, { completed: true }, ctx)
    const gone = await createTodo({ title: 'gone', categoryId: cat.id }, ctx)
    await deleteTodo(gone.id, ctx)
    const elsewhere = await createTodo({ title: 'x', categoryId: other.id }, ctx)
    const before = await ctx.db.syncQueue.count()
    notified = 0
    at(5_000)

    await deleteCategory(cat.id, ctx)
    await deleteCategory(cat.id, ctx)

    const ops = (await journal()).slice(before)
    expect(ops[0]).toMatchObject({ entity: 'category', action: 'delete', entityId: cat.id })
    expect(summary(ops.slice(1)).sort()).toEqual(
      [`todo/update/${open.id}`, `todo/update/${done.id}`].sort(),
    )
    expect(notified).toBe(3)
    expect(await ctx.db.categories.get(cat.id)).toMatchObject({
      deletedAt: 5_000,
      updatedAt: 5_000,
      version: 2,
    })
    expect(await ctx.db.todos.get(open.id)).toMatchObject({ categoryId: null, version: 2 })
    expect(await ctx.db.todos.get(done.id)).toMatchObject({
      categoryId: null,
      version: 3,
      completed: true,
    })
    expect(await ctx.db.todos.get(gone.id)).toMatchObject({ categoryId: cat.id, version: 2 })
    expect(await ctx.db.todos.get(elsewhere.id)).toMatchObject({ categoryId: other.id, version: 1 })
    expect((await liveCategories(ctx)).map((c) => c.id)).toEqual([other.id])
  })
})

describe('text limits', () => {
  const over = (limit: number) => 'x'.repeat(limit + 5)
  const at = (limit: number) => 'x'.repeat(limit)
  // An emoji across the limit is left out whole rather than cut in two.
  const straddling = (limit: number) => `${'x'.repeat(limit - 1)}😀`

  it.each([
    ['a title', { title: over(TITLE_MAX_LENGTH) }, { title: at(TITLE_MAX_LENGTH) }],
    ['notes', { notes: over(NOTES_MAX_LENGTH) }, { notes: at(NOTES_MAX_LENGTH) }],
    [
      'an emoji at the title limit',
      { title: straddling(TITLE_MAX_LENGTH) },
      { title: 'x'.repeat(TITLE_MAX_LENGTH - 1) },
    ],
    ['texts at the limit', { title: at(TITLE_MAX_LENGTH) }, { title: at(TITLE_MAX_LENGTH) }],
  ])('cut %s on creation and on update, and journal it cut', async (_name, input, expected) => {
    const created = await createTodo({ title: 'a', ...input }, ctx)
    expect(created).toMatchObject(expected)
    const other = await createTodo({ title: 'b' }, ctx)
    await updateTodo(other.id, input, ctx)
    expect(await ctx.db.todos.get(other.id)).toMatchObject(expected)
    expect((await journal()).map((o) => o.payload)).toMatchObject([expected, {}, expected])
  })

  it('leave a longer text from elsewhere alone until a change carries it', async () => {
    const long = over(TITLE_MAX_LENGTH)
    await ctx.db.todos.add({
      ...(await createTodo({ title: 'a' }, ctx)),
      id: 'pulled',
      title: long,
    })
    await updateTodo('pulled', { completed: true }, ctx)
    expect((await ctx.db.todos.get('pulled'))?.title).toBe(long)
    await updateTodo('pulled', { title: long }, ctx)
    expect((await ctx.db.todos.get('pulled'))?.title).toBe(at(TITLE_MAX_LENGTH))
  })

  it('cut a category name on creation and on update', async () => {
    const name = over(CATEGORY_NAME_MAX_LENGTH)
    const cat = await createCategory({ name }, ctx)
    expect(cat.name).toBe(at(CATEGORY_NAME_MAX_LENGTH))
    await updateCategory(cat.id, { name: `${name}y` }, ctx)
    expect((await ctx.db.categories.get(cat.id))?.name).toBe(at(CATEGORY_NAME_MAX_LENGTH))
  })
})

describe('a new version is always newer than the one it replaces', () => {
  // The stored version's time is 5_000: written at this moment, or brought by another device
  // whose clock is ahead of this one's (at 3_000). Either way the new version stamps 5_001.
  const ops: [string, (id: string) => Promise<void>, Partial<Todo>][] = [
    ['an edit', (id) => updateTodo(id, { title: 'b' }, ctx), {}],
    ['a tick', (id) => updateTodo(id, { completed: true }, ctx), { completedAt: 5_001 }],
    ['a delete', (id) => deleteTodo(id, ctx), { deletedAt: 5_001 }],
    [
      'a restore',
      async (id) => {
        await ctx.db.todos.update(id, { deletedAt: 4_000 })
        await restoreTodo(id, ctx)
      },
      { deletedAt: null },
    ],
  ]
  it.each(
    ops.flatMap(([name, op, fields]) =>
      [5_000, 3_000].map((now) => [name, now, op, fields] as const),
    ),
  )('%s at %d', async (_name, now, op, fields) => {
    at(5_000)
    const todo = await createTodo({ title: 'a' }, ctx)
    at(now)
    await op(todo.id)
    const stored = await ctx.db.todos.get(todo.id)
    expect(stored).toMatchObject({ ...fields, updatedAt: 5_001, version: 2 })
    expect((await journal()).at(-1)!.payload).toEqual(stored)
  })

  it('a category edit and delete, and a detached task', async () => {
    at(5_000)
    const cat = await createCategory({ name: 'c' }, ctx)
    const todo = await createTodo({ title: 't', categoryId: cat.id }, ctx)
    await updateCategory(cat.id, { name: 'd' }, ctx)
    expect(await ctx.db.categories.get(cat.id)).toMatchObject({ updatedAt: 5_001, version: 2 })
    at(4_000)
    await deleteCategory(cat.id, ctx)
    expect(await ctx.db.categories.get(cat.id)).toMatchObject({
      deletedAt: 5_002,
      updatedAt: 5_002,
      version: 3,
    })
    expect(await ctx.db.todos.get(todo.id)).toMatchObject({
      categoryId: null,
      updatedAt: 5_001,
      version: 2,
    })
  })
})

describe('storage failure', () => {
  it('fails the operation with the storage error and journals nothing', async () => {
    ctx.db.close()
    await expect(createTodo({ title: 'a' }, ctx)).rejects.toThrow(/closed/i)
    expect(notified).toBe(0)
  })
})

describe('appendJournal', () => {
  it('appends a pending copy of the record and notifies', async () => {
    const todo = await createTodo({ title: 'a' }, ctx)
    notified = 0
    await appendJournal('todo', todo.id, 'update', todo, ctx)
    todo.title = 'changed after the append'
    const last = (await journal()).at(-1)!
    expect(last).toMatchObject({
      entity: 'todo',
      entityId: todo.id,
      action: 'update',
      syncedAt: null,
    })
    expect(last.payload).toMatchObject({ title: 'a' })
    expect(notified).toBe(1)
  })
})
