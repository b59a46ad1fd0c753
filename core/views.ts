// The task views: filters, counts, ordering. Pure functions of the live records; records from a
// backup or the cloud may carry anything, so every field is read defensively (non-text as empty
// text, unknown values as none).

import { dueOf, todayString } from './dates'
import { textOf, trimText, type Category, type Todo } from './records'

export type ViewKey = 'today' | 'upcoming' | 'all' | 'done' | `cat:${string}`
export type SortMode = 'manual' | 'due' | 'priority'
export const SORT_MODES: readonly SortMode[] = ['manual', 'due', 'priority']

export const CATEGORY_PREFIX = 'cat:'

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

/** 0, 1, ..., n - 1 (a plain loop: Array.from over an array-like is several times slower). */
function range(n: number): number[] {
  const out = new Array<number>(n)
  for (let i = 0; i < n; i++) out[i] = i
  return out
}

const KEY_OFFSET = 2 ** 31
const POSITIONS = 2 ** 21

/**
 * `items` ordered by an integer key each, equal keys keeping their order in `items`. Keys and
 * positions are packed into one float so that a numeric typed-array sort does the work without a
 * comparison call; keys or lists too large to pack fall back to a comparison sort.
 */
function byKey(items: readonly number[], key: (item: number) => number): number[] {
  const n = items.length
  const packed = new Float64Array(n)
  let packable = n <= POSITIONS
  for (let pos = 0; pos < n && packable; pos++) {
    const k = key(items[pos] as number)
    packable = Number.isInteger(k) && Math.abs(k) < KEY_OFFSET
    packed[pos] = (k + KEY_OFFSET) * POSITIONS + pos
  }
  const result = new Array<number>(n)
  if (packable) {
    packed.sort()
    for (let i = 0; i < n; i++) {
      const p = packed[i] as number
      result[i] = items[p - Math.floor(p / POSITIONS) * POSITIONS] as number
    }
    return result
  }
  const keys = items.map(key)
  const positions = range(n)
  positions.sort((a, b) => compare(keys[a] as number, keys[b] as number) || a - b)
  return positions.map((pos) => items[pos] as number)
}

/**
 * A stable sort by the mode; equal tasks keep their input order (ascending id).
 *
 * "due": dated tasks by date (equal dates compare equal), then undated ones by `order`.
 * "priority": by rank; within a rank, dated tasks by date and undated ones by `order`, the two runs
 * merged by `order`. That comparison is no consistent order when dated and undated tasks mix, so
 * this is one arrangement that keeps each run sorted and agrees with the comparison wherever it is
 * consistent; it always terminates and keeps every task once.
 */
export function sortTodos(list: readonly Todo[], mode: SortMode | string): Todo[] {
  const order = list.map(orderOf)
  const byOrder = (items: number[]) => byKey(items, (i) => order[i] as number)
  const all = range(list.length)
  const pick = (items: number[]) => items.map((i) => list[i] as Todo)
  if (mode !== 'due' && mode !== 'priority') return pick(byOrder(all))

  // Dates as their rank among the distinct dates, which keeps the text order.
  const dues = list.map(dueOf)
  const distinct = [...new Set(dues)].filter((d): d is string => d !== null).sort()
  const rankOf = new Map(distinct.map((d, i) => [d, i]))
  const dueRank = Int32Array.from(dues, (d) => (d === null ? -1 : (rankOf.get(d) as number)))
  const byDate = (items: number[]) => byKey(items, (i) => dueRank[i] as number)
  const isDated = (i: number) => (dueRank[i] as number) >= 0

  if (mode === 'due') {
    return pick([...byDate(all.filter(isDated)), ...byOrder(all.filter((i) => !isDated(i)))])
  }

  const buckets: number[][] = [[], [], [], []]
  for (const i of all) buckets[priorityRank((list[i] as Todo).priority)]!.push(i)
  const result: number[] = []
  for (const bucket of buckets) {
    const dated = byDate(bucket.filter(isDated))
    const undated = byOrder(bucket.filter((i) => !isDated(i)))
    let d = 0
    let u = 0
    while (d < dated.length && u < undated.length) {
      const a = dated[d] as number
      const b = undated[u] as number
      const first = compare(order[a] as number, order[b] as number) || a - b
      if (first < 0) {
        result.push(a)
        d++
      } else {
        result.push(b)
        u++
      }
    }
    for (; d < dated.length; d++) result.push(dated[d] as number)
    for (; u < undated.length; u++) result.push(undated[u] as number)
  }
  return pick(result)
}

/** A fixed view and the rule of the tasks it lists, completion aside. */
export interface ViewRule {
  key: FixedViewKey
  matches: (todo: Todo, today: string) => boolean
}

export type FixedViewKey = Exclude<ViewKey, `cat:${string}`>

/**
 * The fixed views, defined once: the view's list and its count both come from `matches`. Every
 * view but "done" hides completed tasks unless they are shown, and counts only open ones.
 */
export const VIEW_RULES: readonly ViewRule[] = [
  {
    key: 'today',
    matches: (t, today) => {
      const due = dueOf(t)
      return due === null || due <= today
    },
  },
  {
    key: 'upcoming',
    matches: (t, today) => {
      const due = dueOf(t)
      return !isDone(t) && due !== null && due > today
    },
  },
  { key: 'all', matches: () => true },
  { key: 'done', matches: isDone },
]

const RULES_BY_KEY = new Map<string, ViewRule>(VIEW_RULES.map((rule) => [rule.key, rule]))

/** The rule of a view key: a fixed view's own, a category's, or none (all tasks) for others. */
function viewRule(view: string): ViewRule['matches'] | undefined {
  const fixed = RULES_BY_KEY.get(view)
  if (fixed) return fixed.matches
  if (view.startsWith(CATEGORY_PREFIX)) {
    const id = view.slice(CATEGORY_PREFIX.length)
    return (t) => t.categoryId === id
  }
  return undefined
}

/**
 * Whether a view lists completed tasks whatever `showCompleted` says: the done view, which lists
 * nothing else, so its open section is always empty and the page draws no open list for it.
 */
function keepsCompleted(view: string): boolean {
  return view === 'done'
}

export type ViewCounts = Partial<Record<ViewKey, number>>

/**
 * Per fixed view and per live category, the number of tasks the view lists with completed tasks
 * hidden: open ones, completed ones for "done".
 */
export function viewCounts(
  todos: readonly Todo[],
  categories: readonly Category[],
  today: string = todayString(),
): ViewCounts {
  const counts: ViewCounts = {}
  const perCategory = new Map<unknown, number>()
  for (const c of categories) {
    if (c.deletedAt === null) perCategory.set(c.id, 0)
  }
  // Plain loops: this runs over every task whenever the list changes.
  const rules = VIEW_RULES
  const keeps = rules.map((rule) => keepsCompleted(rule.key))
  const totals = rules.map(() => 0)
  for (const t of todos) {
    const done = isDone(t)
    for (let i = 0; i < rules.length; i++) {
      if ((!done || keeps[i]) && (rules[i] as ViewRule).matches(t, today)) totals[i]!++
    }
    const inCategory = done ? undefined : perCategory.get(t.categoryId)
    if (inCategory !== undefined) perCategory.set(t.categoryId, inCategory + 1)
  }
  rules.forEach((rule, i) => (counts[rule.key] = totals[i]))
  for (const [id, count] of perCategory) counts[categoryView(String(id))] = count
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
  const inView = viewRule(key)
  const hideDone = !showCompleted && !keepsCompleted(key)
  let kept = todos.filter((t) => !(hideDone && isDone(t)) && (!inView || inView(t, today)))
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
