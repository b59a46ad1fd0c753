// Helpers for tests that play one or more devices in one process.
import { IDBFactory, IDBKeyRange } from 'fake-indexeddb'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { createApp } from 'vue'
import { attachContext, createContext, type CoreContext } from './context'
import type { Category, Todo } from './records'

/** A context on its own, empty in-memory IndexedDB. */
export function freshContext(): CoreContext {
  return createContext({ indexedDB: new IDBFactory(), IDBKeyRange })
}

/**
 * One simulated device: its own database, notifier and Pinia, made the active one. The Pinia is
 * installed in an app so stores resolve it by injection, as they do in the page.
 */
export function freshDevice(): { pinia: Pinia; ctx: CoreContext } {
  const pinia = createPinia()
  createApp({}).use(pinia)
  const ctx = freshContext()
  attachContext(pinia, ctx)
  setActivePinia(pinia)
  return { pinia, ctx }
}

let seq = 0

/**
 * A live open task with every field set, `fields` laid over it. Without an id, ids count up
 * (t001, t002, ...) so that tasks made later sort after earlier ones; the title is the id.
 */
export function todo(fields: Partial<Todo> = {}): Todo {
  seq++
  const id = fields.id ?? `t${String(seq).padStart(3, '0')}`
  return {
    id,
    title: id,
    notes: '',
    completed: false,
    categoryId: null,
    priority: 'none',
    dueDate: null,
    createdAt: 0,
    updatedAt: 0,
    completedAt: null,
    order: 0,
    deletedAt: null,
    version: 1,
    ...fields,
  }
}

/** A live mint category named after its id, `fields` laid over it. */
export function category(id: string, fields: Partial<Category> = {}): Category {
  return {
    id,
    name: id,
    color: 'mint',
    order: 0,
    createdAt: 0,
    updatedAt: 0,
    deletedAt: null,
    version: 1,
    ...fields,
  }
}
