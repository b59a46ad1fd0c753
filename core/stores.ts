// The shared state containers the screens read. Each store works on the context attached to the
// Pinia instance it is created for, so tests can run several devices side by side.

import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import { contextFor } from './context'
import { storageRefused } from './db'
import { takeEarlyCategories, takeEarlySettings, takeEarlyTodos } from './earlyRead'
import { insideShell, setKeepOnTop } from './host'
import {
  createCategory,
  createTodo,
  deleteCategory,
  deleteTodo,
  liveCategories,
  liveTodos,
  newTodo,
  restoreTodo,
  updateCategory,
  updateTodo,
  updatedTodo,
} from './operations'
import {
  isLive,
  newId,
  type Category,
  type CategoryPatch,
  type NewCategory,
  type NewTodo,
  type Todo,
  type TodoPatch,
} from './records'
import {
  ALWAYS_ON_TOP,
  SHOW_COMPLETED,
  SORT_MODE,
  ensureDeviceId,
  getSettings,
  setSetting,
} from './settings'
import { wellFormedValue } from './rules'
import { SORT_MODES, type SortMode } from './views'

/**
 * Reloads a list without letting an older read overwrite a newer one: reads start in call order,
 * and a result is applied only when no later read has been applied already.
 */
export function latestWins<T>(
  load: () => Promise<T>,
  apply: (value: T) => void,
): () => Promise<void> {
  let issued = 0
  let applied = 0
  return async () => {
    const ticket = ++issued
    const value = await load()
    if (ticket > applied) {
      applied = ticket
      apply(value)
    }
  }
}

/** Where `id` is or would go in a list kept in ascending id order. */
function indexById<T extends { id: string }>(list: readonly T[], id: string): number {
  let low = 0
  let high = list.length
  while (low < high) {
    const mid = (low + high) >> 1
    if ((list[mid] as T).id < id) low = mid + 1
    else high = mid
  }
  return low
}

/** The record with `id` in a list kept in ascending id order. */
export function findById<T extends { id: string }>(list: readonly T[], id: string): T | undefined {
  const at = list[indexById(list, id)]
  return at && at.id === id ? at : undefined
}

/** Whether two records have the same members with the same values (nested values by identity). */
function sameFields(a: object, b: object): boolean {
  const keys = Object.keys(a)
  if (keys.length !== Object.keys(b).length) return false
  for (const key of keys) {
    if (!Object.hasOwn(b, key) || !Object.is(a[key as never], b[key as never])) return false
  }
  return true
}

/** One above the largest numeric `order` in a list of live records; 0 when there is none. */
function orderAfter(list: readonly { order: unknown }[]): number {
  let top = -Infinity
  for (const r of list) {
    if (typeof r.order === 'number' && Number.isFinite(r.order) && r.order > top) top = r.order
  }
  return top === -Infinity ? 0 : top + 1
}

/** Inserts, replaces or (with `record` null) drops one record in a list kept in ascending id order. */
export function placeById<T extends { id: string }>(list: T[], id: string, record: T | null): T[] {
  const low = indexById(list, id)
  const found = low < list.length && (list[low] as T).id === id
  if (!found && record === null) return list
  const next = list.slice()
  next.splice(low, found ? 1 : 0, ...(record === null ? [] : [record]))
  return next
}

export const LOAD_FAILED_MESSAGE = '无法读取本地数据，任务暂时无法显示。请关闭后重新打开 Tavo'
export const STORAGE_REFUSED_MESSAGE =
  '此浏览器窗口不允许网页保存数据（无痕或隐私窗口常会这样），Tavo 无法在这里保存任务。请在普通窗口中打开 Tavo'

export const useTodoStore = defineStore('todos', () => {
  const ctx = contextFor()
  // Lists are replaced whole and records never edited in place, so a shallow ref suffices and
  // keeps ten thousand records free of proxies.
  const todos = shallowRef<Todo[]>([])
  const loading = ref(true)

  // A local change re-reads only the record it wrote and places it in the list: re-reading
  // every task after each tick costs hundreds of milliseconds with thousands of tasks. Reads of
  // the whole list that were already under way when a change was placed get the changes placed
  // since they started laid over them, so they cannot bring an older copy back.
  let placed: { id: string; record: Todo | null }[] = []
  let reading = 0

  const reload = latestWins(
    async () => {
      reading++
      const since = placed.length
      try {
        const early = await takeEarlyTodos(ctx.db)
        return { list: early ? early.filter(isLive) : await liveTodos(ctx), since }
      } finally {
        reading--
      }
    },
    ({ list, since }) => {
      for (const change of placed.slice(since)) list = placeById(list, change.id, change.record)
      todos.value = list
    },
  )

  async function refresh(): Promise<void> {
    await reload()
    if (reading === 0) placed = []
  }

  function show(id: string, record: Todo | null): void {
    const current = findById(todos.value, id)
    // The written record of a change shown beforehand is usually the one on screen: keeping the
    // shown object spares the lists and rows a second pass.
    const kept = current && record && sameFields(current, record) ? current : record
    if (reading > 0) placed.push({ id, record: kept })
    if (kept !== current) todos.value = placeById(todos.value, id, kept)
  }

  async function place(id: string): Promise<void> {
    const stored = await ctx.db.todos.get(id)
    show(id, stored && isLive(stored) ? stored : null)
  }

  // Changes of a task whose writes have not ended yet: only the last one to end puts the stored
  // record on screen, so quick changes in a row never flicker back to an earlier state.
  const writing = new Map<string, number>()

  function settled(id: string): boolean {
    const left = (writing.get(id) ?? 1) - 1
    if (left > 0) writing.set(id, left)
    else writing.delete(id)
    return left === 0
  }

  /**
   * Runs a change of one task with its outcome on screen at once: `preview` (the task as the
   * change will leave it, null when it leaves the list) is shown before the write, then the
   * stored record takes its place. After a failed write the stored record is shown again (the
   * task as it was shown before, if even reading fails); the write's error is passed on.
   */
  async function change<T>(
    id: string,
    preview: (shown: Todo | undefined) => Todo | null | undefined,
    write: () => Promise<T>,
  ): Promise<T> {
    const shown = findById(todos.value, id)
    const next = preview(shown)
    if (next !== undefined) show(id, next)
    writing.set(id, (writing.get(id) ?? 0) + 1)
    let written: T
    try {
      written = await write()
    } catch (error) {
      if (settled(id)) {
        // The failed write is what the caller reports; a database that cannot even be read back
        // leaves the task as it was before this change.
        await place(id).catch(() => show(id, shown ?? null))
      }
      throw error
    }
    if (settled(id)) await place(id)
    return written
  }

  /** Set when the tasks could not be loaded at start; the screen shows it in place of the list. */
  const loadError = ref('')

  async function init(): Promise<void> {
    loading.value = true
    loadError.value = ''
    try {
      // The first list does not wait for the device id; a failure of either still shows the error
      // in place of the list.
      await refresh()
      loading.value = false
      await ensureDeviceId(ctx)
    } catch (error) {
      loadError.value = storageRefused(error)
        ? STORAGE_REFUSED_MESSAGE
        : `${LOAD_FAILED_MESSAGE}${error instanceof Error && error.message ? `（${error.message}）` : ''}`
      throw error
    }
  }

  async function add(input: NewTodo): Promise<Todo> {
    const id = newId()
    const now = Date.now()
    return change(
      id,
      () => wellFormedValue(newTodo(input, id, orderAfter(todos.value), now)),
      () => createTodo(input, ctx, { id, now }),
    )
  }

  async function update(id: string, patch: TodoPatch): Promise<void> {
    const now = Date.now()
    await change(
      id,
      (shown) => {
        const next = shown && updatedTodo(shown, patch, now)
        return next ? wellFormedValue(next) : undefined
      },
      () => updateTodo(id, patch, ctx, now),
    )
  }

  async function remove(id: string): Promise<void> {
    await change(
      id,
      (shown) => (shown ? null : undefined),
      () => deleteTodo(id, ctx),
    )
  }

  async function restore(id: string): Promise<void> {
    await restoreTodo(id, ctx)
    await place(id)
  }

  return { todos, loading, loadError, init, refresh, add, update, remove, restore }
})

export const useCategoryStore = defineStore('categories', () => {
  const ctx = contextFor()
  const categories = shallowRef<Category[]>([])

  const refresh = latestWins(
    async () => (await takeEarlyCategories(ctx.db))?.filter(isLive) ?? (await liveCategories(ctx)),
    (list) => {
      categories.value = list
    },
  )

  async function add(input: NewCategory): Promise<Category> {
    const category = await createCategory(input, ctx)
    await refresh()
    return category
  }

  async function update(id: string, patch: CategoryPatch): Promise<void> {
    await updateCategory(id, patch, ctx)
    await refresh()
  }

  /** Reloads only the categories; detached tasks show their old category until a task refresh. */
  async function remove(id: string): Promise<void> {
    await deleteCategory(id, ctx)
    await refresh()
  }

  return { categories, refresh, add, update, remove }
})

/** Applies always-on-top inside the shell; failures are ignored, outside it nothing happens. */
async function applyKeepOnTop(value: boolean): Promise<void> {
  if (!insideShell) return
  try {
    await setKeepOnTop(value)
  } catch {
    // The window state is a comfort; the preference is stored either way.
  }
}

export const usePreferencesStore = defineStore('preferences', () => {
  const ctx = contextFor()
  const showCompleted = ref(true)
  const sortMode = ref<SortMode>('manual')
  const alwaysOnTop = ref(false)
  /** The stored values have been read (or could not be): lists drawn from now on are in order. */
  const loaded = ref(false)

  // Values restored from a backup or the cloud may be of any type; unusable ones read as default.
  // One read for all: the task list waits for the order and the completed setting before it is
  // first drawn.
  async function load(): Promise<void> {
    try {
      const keys = [SHOW_COMPLETED, SORT_MODE, ALWAYS_ON_TOP]
      const [shown, mode, onTop] =
        (await takeEarlySettings(ctx.db, keys)) ?? (await getSettings(keys, ctx))
      showCompleted.value = typeof shown === 'boolean' ? shown : true
      sortMode.value = SORT_MODES.includes(mode as SortMode) ? (mode as SortMode) : 'manual'
      alwaysOnTop.value = typeof onTop === 'boolean' ? onTop : false
    } finally {
      loaded.value = true
    }
    await applyKeepOnTop(alwaysOnTop.value)
  }

  async function setShowCompleted(value: boolean): Promise<void> {
    showCompleted.value = value
    await setSetting(SHOW_COMPLETED, value, ctx)
  }

  async function setSortMode(mode: SortMode): Promise<void> {
    sortMode.value = mode
    await setSetting(SORT_MODE, mode, ctx)
  }

  async function setAlwaysOnTop(value: boolean): Promise<void> {
    alwaysOnTop.value = value
    await setSetting(ALWAYS_ON_TOP, value, ctx)
    await applyKeepOnTop(value)
  }

  return {
    showCompleted,
    sortMode,
    alwaysOnTop,
    loaded,
    load,
    setShowCompleted,
    setSortMode,
    setAlwaysOnTop,
  }
})

export type TodoStore = ReturnType<typeof useTodoStore>
export type CategoryStore = ReturnType<typeof useCategoryStore>
export type PreferencesStore = ReturnType<typeof usePreferencesStore>
