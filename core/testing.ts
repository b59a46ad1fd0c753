// Helpers for tests that play one or more devices in one process.
import { IDBFactory, IDBKeyRange } from 'fake-indexeddb'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { createApp } from 'vue'
import { attachContext, createContext, type CoreContext } from './context'
import { newCategory, newTodo } from './operations'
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
 * A live open task as `createTodo` builds it at time 0 with order 0, `fields` laid over it.
 * Without an id, ids count up (t001, t002, ...) so that tasks made later sort after earlier
 * ones; the title is the id.
 */
export function todo(fields: Partial<Todo> = {}): Todo {
  seq++
  const id = fields.id ?? `t${String(seq).padStart(3, '0')}`
  return { ...newTodo({ title: id }, id, 0, 0), ...fields }
}

/** A live mint category named after its id, as `createCategory` builds it, `fields` laid over it. */
export function category(id: string, fields: Partial<Category> = {}): Category {
  return { ...newCategory({ name: id }, id, 0, 0), ...fields }
}
