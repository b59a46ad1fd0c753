// The only operations that change tasks and categories for the user. Each one writes the whole
// record, appends one journal entry per changed record, and then tells the notifier.
//
// A record write and its journal entry share one transaction, so a change is never stored without
// the entry that carries it to the sync service; the notification follows the commit.

import type { Table } from 'dexie'
import { defaultContext, type CoreContext } from './context'
import {
  isLive,
  newId,
  trimText,
  type Category,
  type CategoryPatch,
  type EntityKind,
  type JournalAction,
  type NewCategory,
  type NewTodo,
  type SyncOperation,
  type Todo,
  type TodoPatch,
} from './records'
import { wellFormedValue, withinTextLimits } from './rules'

type AnyRecord = Todo | Category

function tableOf(ctx: CoreContext, entity: EntityKind): Table<AnyRecord, string> {
  return (entity === 'todo' ? ctx.db.todos : ctx.db.categories) as Table<AnyRecord, string>
}

/**
 * The time of the next journal entry: the clock, but always above the device's latest entry, so
 * entries sort in the order they were written even within one millisecond or when the clock
 * steps back. Called inside the transaction that adds the entry.
 */
export async function nextJournalTime(ctx: CoreContext): Promise<number> {
  const last = await ctx.db.syncQueue.orderBy('createdAt').last()
  const lastTime = typeof last?.createdAt === 'number' ? last.createdAt : -Infinity
  return Math.max(Date.now(), lastTime + 1)
}

async function journalEntry(
  ctx: CoreContext,
  entity: EntityKind,
  entityId: string,
  action: JournalAction,
  record: AnyRecord,
): Promise<SyncOperation> {
  return {
    id: newId(),
    entity,
    entityId,
    action,
    payload: structuredClone(record),
    createdAt: await nextJournalTime(ctx),
    syncedAt: null,
  }
}

/**
 * Appends one journal entry for a record as just written and notifies. The operations below
 * journal inside their own transaction; this stand-alone form serves callers that write a record
 * themselves.
 */
export async function appendJournal(
  entity: EntityKind,
  entityId: string,
  action: JournalAction,
  record: AnyRecord,
  ctx: CoreContext = defaultContext(),
): Promise<void> {
  await ctx.db.transaction('rw', ctx.db.syncQueue, async () => {
    await ctx.db.syncQueue.add(await journalEntry(ctx, entity, entityId, action, record))
  })
  ctx.notifier.notify()
}

/** Every live task, in ascending id order. */
export async function liveTodos(ctx: CoreContext = defaultContext()): Promise<Todo[]> {
  return (await ctx.db.todos.toArray()).filter(isLive)
}

/** Every live category, in ascending id order. */
export async function liveCategories(ctx: CoreContext = defaultContext()): Promise<Category[]> {
  return (await ctx.db.categories.toArray()).filter(isLive)
}

/** One above the largest `order` among live records; 0 when there is none. */
async function nextOrder(table: Table<AnyRecord, string>): Promise<number> {
  // Walk the order index from the top: the first live record with a numeric order holds the
  // largest one. Records from outside may carry other key types, which sort above numbers.
  const top = await table
    .orderBy('order')
    .reverse()
    .filter((r) => isLive(r) && typeof r.order === 'number' && Number.isFinite(r.order))
    .first()
  return top ? top.order + 1 : 0
}

/**
 * The `updatedAt` of a record's next version: the clock, but always above the version it
 * replaces, so a new version is newer than the old one even within one millisecond or when this
 * device's clock is behind the time the stored version came with (from the service, say).
 * Every operation that writes a new version takes its time from here.
 */
export function nextStamp(stored: { updatedAt?: unknown } | undefined, now: number): number {
  const held = stored?.updatedAt
  return typeof held === 'number' && Number.isFinite(held) ? Math.max(now, held + 1) : now
}

function versionOf(record: { version?: unknown }): number {
  // A record from outside without a usable version counts as version 1, as the service does.
  return typeof record.version === 'number' && Number.isFinite(record.version) ? record.version : 1
}

/** The stored record with every carried patch field laid over it; member order stays. */
function overlay<T extends AnyRecord>(stored: T, patch: object): T {
  const next: Record<string, unknown> = { ...stored }
  for (const [key, value] of Object.entries(patch)) {
    if (key === 'id' || value === undefined) continue
    next[key] = value
  }
  return next as T
}

function carries(patch: object, key: string): boolean {
  return (patch as Record<string, unknown>)[key] !== undefined
}

/**
 * The next state of a live record under a patch: its title or name trimmed when carried, and
 * carried texts over their limits cut, whoever the caller; its time from `nextStamp`. Texts the
 * patch does not carry stay as stored: a record from elsewhere may hold longer ones, and a tick
 * must not cut its title.
 */
function patched<T extends AnyRecord>(
  stored: T,
  patch: object,
  entity: EntityKind,
  now: number,
): T {
  const textField = entity === 'todo' ? 'title' : 'name'
  const next = overlay(stored, patch) as T & Record<string, unknown>
  if (carries(patch, textField)) {
    next[textField] = trimText((patch as Record<string, unknown>)[textField])
  }
  next.updatedAt = nextStamp(stored, now)
  next.version = versionOf(stored) + 1
  return withinTextLimits(entity, next, Object.keys(patch))
}

async function insertRecord<T extends AnyRecord>(
  ctx: CoreContext,
  entity: EntityKind,
  build: (order: number) => T,
): Promise<T> {
  const table = tableOf(ctx, entity)
  const record = await ctx.db.transaction('rw', table, ctx.db.syncQueue, async () => {
    const created = wellFormedValue(build(await nextOrder(table)))
    await table.add(created)
    await ctx.db.syncQueue.add(await journalEntry(ctx, entity, created.id, 'create', created))
    return created
  })
  ctx.notifier.notify()
  return record
}

/**
 * Reads the record, lets `change` build its next state (undefined: leave it alone), and writes it
 * with its journal entry. Unknown ids and records in the wrong state are not errors.
 */
async function rewriteRecord<T extends AnyRecord>(
  ctx: CoreContext,
  entity: EntityKind,
  id: string,
  action: JournalAction,
  change: (stored: T, now: number) => T | undefined,
): Promise<void> {
  const table = tableOf(ctx, entity)
  const written = await ctx.db.transaction('rw', table, ctx.db.syncQueue, async () => {
    const stored = (await table.get(id)) as T | undefined
    if (!stored) return false
    const changed = change(stored, Date.now())
    if (!changed) return false
    // Text typed, pasted or brought in from elsewhere never goes out with a lone surrogate.
    const next = wellFormedValue(changed)
    await table.put(next)
    await ctx.db.syncQueue.add(await journalEntry(ctx, entity, id, action, next))
    return true
  })
  if (written) ctx.notifier.notify()
}

/** A new task as `createTodo` writes it; texts over their limits are cut. */
export function newTodo(input: NewTodo, id: string, order: number, now: number): Todo {
  return withinTextLimits('todo', {
    id,
    title: trimText(input.title),
    notes: input.notes ?? '',
    completed: false,
    categoryId: input.categoryId ?? null,
    priority: input.priority ?? 'none',
    dueDate: input.dueDate ?? null,
    createdAt: now,
    updatedAt: now,
    completedAt: null,
    order,
    deletedAt: null,
    version: 1,
  })
}

/**
 * Adds a task. A caller that shows the task before it is written passes the `id` and time it
 * showed, so that the written task is the one on screen.
 */
export async function createTodo(
  input: NewTodo,
  ctx: CoreContext = defaultContext(),
  { id = newId(), now = Date.now() }: { id?: string; now?: number } = {},
): Promise<Todo> {
  return insertRecord<Todo>(ctx, 'todo', (order) => newTodo(input, id, order, now))
}

/** A task's next state under a patch at `now`; undefined for a deleted task, which stays as it is. */
export function updatedTodo(stored: Todo, patch: TodoPatch, now: number): Todo | undefined {
  if (!isLive(stored)) return undefined
  const next = patched(stored, patch, 'todo', now)
  if (carries(patch, 'completed') && patch.completed !== stored.completed) {
    next.completedAt = patch.completed ? next.updatedAt : null
  }
  return next
}

/** Changes a task; `now` as for `createTodo`. */
export async function updateTodo(
  id: string,
  patch: TodoPatch,
  ctx: CoreContext = defaultContext(),
  now: number = Date.now(),
): Promise<void> {
  await rewriteRecord<Todo>(ctx, 'todo', id, 'update', (stored) => updatedTodo(stored, patch, now))
}

/** The soft-deleted next version: deleted at the moment of its new time. */
function deleted<T extends AnyRecord>(stored: T, now: number): T {
  const stamp = nextStamp(stored, now)
  return { ...stored, deletedAt: stamp, updatedAt: stamp, version: versionOf(stored) + 1 }
}

export async function deleteTodo(id: string, ctx: CoreContext = defaultContext()): Promise<void> {
  await rewriteRecord<Todo>(ctx, 'todo', id, 'delete', (stored, now) =>
    isLive(stored) ? deleted(stored, now) : undefined,
  )
}

/** Undo of a delete; journaled as an update. A record without `deletedAt` counts as deleted. */
export async function restoreTodo(id: string, ctx: CoreContext = defaultContext()): Promise<void> {
  await rewriteRecord<Todo>(ctx, 'todo', id, 'update', (stored, now) =>
    isLive(stored)
      ? undefined
      : {
          ...stored,
          deletedAt: null,
          updatedAt: nextStamp(stored, now),
          version: versionOf(stored) + 1,
        },
  )
}

/** A new category as `createCategory` writes it; a name over its limit is cut. */
export function newCategory(input: NewCategory, id: string, order: number, now: number): Category {
  return withinTextLimits('category', {
    id,
    name: trimText(input.name),
    color: input.color ?? 'mint',
    order,
    createdAt: now,
    updatedAt: now,
    deletedAt: null,
    version: 1,
  })
}

export async function createCategory(
  input: NewCategory,
  ctx: CoreContext = defaultContext(),
): Promise<Category> {
  const id = newId()
  const now = Date.now()
  return insertRecord<Category>(ctx, 'category', (order) => newCategory(input, id, order, now))
}

export async function updateCategory(
  id: string,
  patch: CategoryPatch,
  ctx: CoreContext = defaultContext(),
): Promise<void> {
  await rewriteRecord<Category>(ctx, 'category', id, 'update', (stored, now) =>
    isLive(stored) ? patched(stored, patch, 'category', now) : undefined,
  )
}

/**
 * Soft-deletes the category, then detaches its live tasks, each with an update of its own.
 * Deleted tasks keep the category id.
 */
export async function deleteCategory(
  id: string,
  ctx: CoreContext = defaultContext(),
): Promise<void> {
  let found = false
  await rewriteRecord<Category>(ctx, 'category', id, 'delete', (stored, now) => {
    if (!isLive(stored)) return undefined
    found = true
    return deleted(stored, now)
  })
  if (!found) return
  const members = (await liveTodos(ctx)).filter((t) => t.categoryId === id)
  await Promise.all(members.map((t) => updateTodo(t.id, { categoryId: null }, ctx)))
}
