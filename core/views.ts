// The task views: filters, counts, ordering. Pure functions of the live records; records from a
// backup or the cloud may carry anything, so every field is read defensively (non-text as empty
// text, unknown values as none).

import { dueOf, todayString } from './dates'
import { textOf, trimText, type Category, type Todo } from './records'

export type ViewKey = 'today' | 'upcoming' | 'all' | 'done' | `cat:${string}`
export type SortMode = 'manual' | 'due' | 'priority'
export const SORT_MODES: readonly SortMode[] = ['manual', 'due', 'priority']

const CATEGORY_PREFIX = 'cat:'

export function categoryView(categoryId: string): ViewKey {
  return `${CATEGORY_PREFIX}${categoryId}`
}

const RANKS: Readonly<Record<string, number>> = { high: 0, medium: 1, low: 2, none: 3 }

/** Sort rank of a priority; anything unknown ranks as "none". */
export function priorityRank(priority: unknown): number {
  return typeof priority === 'string' && Object.hasOwn(RANKS, priority)
    ? (RANKS[priority] as number)
    : 3
}

function isDone(todo: Todo): boolean {
  return todo.completed === true
}

function orderOf(todo: Todo): number {
  return typeof todo.order === 'number' && !Number.isNaN(todo.order) ? todo.order : 0
}

function compare<T extends string | number>(a: T, b: T): number {
  return a < b ? -1 : a > b ? 1 : 0
}

/**
 * A stable sort by the mode; equal tasks keep their input order. Keys are read once per task,
 * not once per comparison (ten thousand tasks take some 140,000 comparisons), and due dates are
 * replaced by their rank among the distinct dates, which keeps the text order. Array.prototype.sort
 * is stable and stays a permutation even for the "priority" comparison, which is not a consistent
 * order when dated and undated tasks of one rank mix.
 */
export function sortTodos(list: readonly Todo[], mode: SortMode | string): Todo[] {
  const n = list.length
  const order = new Float64Array(n)
  for (let i = 0; i < n; i++) order[i] = orderOf(list[i] as Todo)
  const index = Array.from({ length: n }, (_, i) => i)
  const byOrder = (a: number, b: number) => compare(order[a] as number, order[b] as number)
  if (mode !== 'due' && mode !== 'priority') return index.sort(byOrder).map((i) => list[i] as Todo)

  const dues = list.map(dueOf)
  const distinct = [...new Set(dues)].filter((d): d is string => d !== null).sort()
  const rankOfDue = new Map(distinct.map((d, i) => [d, i]))
  const due = new Int32Array(n) // -1: no due date
  for (let i = 0; i < n; i++) {
    const d = dues[i]
    due[i] = d == null ? -1 : (rankOfDue.get(d) as number)
  }

  let cmp: (a: number, b: number) => number
  if (mode === 'due') {
    cmp = (a, b) => {
      const da = due[a] as number
      const db = due[b] as number
      if (da >= 0 && db >= 0) return da - db
      if (da >= 0) return -1
      if (db >= 0) return 1
      return byOrder(a, b)
    }
  } else {
    const rank = new Uint8Array(n)
    for (let i = 0; i < n; i++) rank[i] = priorityRank((list[i] as Todo).priority)
    cmp = (a, b) => {
      const r = (rank[a] as number) - (rank[b] as number)
      if (r !== 0) return r
      const da = due[a] as number
      const db = due[b] as number
      if (da >= 0 && db >= 0) return da - db
      return byOrder(a, b)
    }
  }
  return index.sort(cmp).map((i) => list[i] as Todo)
}

export type ViewCounts = Record<string, number>

/** Open tasks per view (completed ones only for "done"), and per live category. */
export function viewCounts(
  todos: readonly Todo[],
  categories: readonly Category[],
  today: string = todayString(),
): ViewCounts {
  let dueNow = 0
  let upcoming = 0
  let done = 0
  const perCategory = new Map<unknown, number>()
  for (const c of categories) {
    if (c.deletedAt === null) perCategory.set(c.id, 0)
  }
  for (const t of todos) {
    if (isDone(t)) {
      done++
      continue
    }
    const due = dueOf(t)
    if (due === null || due <= today) dueNow++
    else upcoming++
    const inCategory = perCategory.get(t.categoryId)
    if (inCategory !== undefined) perCategory.set(t.categoryId, inCategory + 1)
  }
  const counts: ViewCounts = { today: dueNow, upcoming, all: dueNow + upcoming, done }
  for (const [id, count] of perCategory) counts[`${CATEGORY_PREFIX}${String(id)}`] = count
  return counts
}

export interface VisibleTodos {
  /** Everything to show, sorted. */
  list: Todo[]
  /** The open tasks of `list`, in sorted order. */
  open: Todo[]
  /** The completed tasks of `list`, in sorted order. */
  completed: Todo[]
}

function viewFilter(view: string, today: string): ((t: Todo) => boolean) | undefined {
  switch (view) {
    case 'today':
      return (t) => {
        const due = dueOf(t)
        return due === null || due <= today
      }
    case 'upcoming':
      return (t) => {
        const due = dueOf(t)
        return !isDone(t) && due !== null && due > today
      }
    default:
      if (view.startsWith(CATEGORY_PREFIX)) {
        const id = view.slice(CATEGORY_PREFIX.length)
        return (t) => t.categoryId === id
      }
      return undefined
  }
}

interface Folded {
  title: unknown
  notes: unknown
  lowerTitle: string
  lowerNotes: string
}

// Lower-cased title and notes per record object, checked against the fields so that a record
// changed in place is folded again. Typing a search letter re-filters every task.
const folded = new WeakMap<Todo, Folded>()

function matches(todo: Todo, needle: string): boolean {
  let entry = folded.get(todo)
  if (!entry || entry.title !== todo.title || entry.notes !== todo.notes) {
    entry = {
      title: todo.title,
      notes: todo.notes,
      lowerTitle: textOf(todo.title).toLowerCase(),
      lowerNotes: textOf(todo.notes).toLowerCase(),
    }
    folded.set(todo, entry)
  }
  return entry.lowerTitle.includes(needle) || entry.lowerNotes.includes(needle)
}

/** Trimmed and lower-cased search text (full Unicode mapping, independent of locale). */
export function searchNeedle(search: unknown): string {
  return trimText(search).toLowerCase()
}

/** The tasks to show for a view, search text and sort mode, with the open and completed sections. */
export function visibleTodos(
  todos: readonly Todo[],
  view: ViewKey | string,
  showCompleted: boolean,
  search: string,
  sortMode: SortMode | string,
  today: string = todayString(),
): VisibleTodos {
  const key = textOf(view)
  let kept: Todo[]
  if (key === 'done') {
    kept = todos.filter(isDone)
  } else {
    const inView = viewFilter(key, today)
    kept = todos.filter((t) => (showCompleted || !isDone(t)) && (!inView || inView(t)))
  }
  const needle = searchNeedle(search)
  if (needle !== '') {
    kept = kept.filter((t) => matches(t, needle))
  }
  const list = sortTodos(kept, sortMode)
  const open: Todo[] = []
  const completed: Todo[] = []
  for (const t of list) (isDone(t) ? completed : open).push(t)
  return { list, open, completed }
}
