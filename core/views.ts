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

const byOrder = (a: Todo, b: Todo) => compare(orderOf(a), orderOf(b))

function byDue(a: Todo, b: Todo): number {
  const da = dueOf(a)
  const db = dueOf(b)
  if (da !== null && db !== null) return compare(da, db)
  if (da !== null) return -1
  if (db !== null) return 1
  return byOrder(a, b)
}

function byPriority(a: Todo, b: Todo): number {
  const rank = priorityRank(a.priority) - priorityRank(b.priority)
  if (rank !== 0) return rank
  const da = dueOf(a)
  const db = dueOf(b)
  if (da !== null && db !== null) return compare(da, db)
  return byOrder(a, b)
}

/**
 * A stable sort by the mode; equal tasks keep their input order. Array.prototype.sort is stable
 * and stays a permutation even for the "priority" comparison, which is not a consistent order
 * when dated and undated tasks of one rank mix.
 */
export function sortTodos(list: readonly Todo[], mode: SortMode | string): Todo[] {
  const cmp = mode === 'due' ? byDue : mode === 'priority' ? byPriority : byOrder
  return list.slice().sort(cmp)
}

export type ViewCounts = Record<string, number>

/** Open tasks per view (completed ones only for "done"), and per live category. */
export function viewCounts(
  todos: readonly Todo[],
  categories: readonly Category[],
  today: string = todayString(),
): ViewCounts {
  const counts: ViewCounts = { today: 0, upcoming: 0, all: 0, done: 0 }
  const perCategory = new Map<unknown, number>()
  for (const c of categories) {
    if (c.deletedAt === null) perCategory.set(c.id, 0)
  }
  for (const t of todos) {
    if (isDone(t)) {
      counts.done!++
      continue
    }
    counts.all!++
    const due = dueOf(t)
    if (due === null || due <= today) counts.today!++
    else counts.upcoming!++
    const inCategory = perCategory.get(t.categoryId)
    if (inCategory !== undefined) perCategory.set(t.categoryId, inCategory + 1)
  }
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
    kept = kept.filter(
      (t) =>
        textOf(t.title).toLowerCase().includes(needle) ||
        textOf(t.notes).toLowerCase().includes(needle),
    )
  }
  const list = sortTodos(kept, sortMode)
  const open: Todo[] = []
  const completed: Todo[] = []
  for (const t of list) (isDone(t) ? completed : open).push(t)
  return { list, open, completed }
}
