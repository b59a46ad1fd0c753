import { afterEach, describe, expect, it } from 'vitest'
import { addDays, dueLabel, greeting, headerDate, parseDate, todayString } from './dates'
import type { Todo } from './records'
import { category, todo } from './testing'
import { priorityRank, sortTodos, viewCounts, visibleTodos } from './views'

const ids = (list: Todo[]) => list.map((t) => t.id)
const TODAY = '2025-03-09'

describe('date helpers', () => {
  const savedTz = process.env.TZ
  afterEach(() => {
    process.env.TZ = savedTz
  })

  it.each([
    [new Date(2025, 2, 7, 0, 0), '2025-03-07'],
    [new Date(2025, 11, 31, 23, 59, 59), '2025-12-31'],
    [new Date(987, 0, 1, 12), '987-01-01'],
  ])('todayString(%s) is %s', (moment, expected) => {
    expect(todayString(moment)).toBe(expected)
  })

  it('parseDate gives local midnight', () => {
    expect(parseDate('2025-03-07').getTime()).toBe(new Date(2025, 2, 7).getTime())
    expect(Number.isNaN(parseDate('nonsense').getTime())).toBe(true)
  })

  it.each([
    ['2025-12-31', 1, '2026-01-01'],
    ['2024-02-28', 1, '2024-02-29'],
    ['2025-03-01', -1, '2025-02-28'],
    ['2025-03-09', 30, '2025-04-08'],
    ['junk', 1, ''],
  ])('addDays(%s, %i) is %s', (date, n, expected) => {
    expect(addDays(date, n)).toBe(expected)
  })

  it('addDays is calendar arithmetic across a daylight-saving change', () => {
    process.env.TZ = 'America/New_York'
    expect(addDays('2025-03-08', 1)).toBe('2025-03-09')
    expect(addDays('2025-03-09', 1)).toBe('2025-03-10')
    expect(addDays('2025-11-02', 1)).toBe('2025-11-03')
  })

  it.each([
    [null, null],
    ['', null],
    [20250309, null],
    ['2025-03-09', { text: '今天', tone: 'today' }],
    ['2025-03-10', { text: '明天', tone: 'tomorrow' }],
    ['2025-03-08', { text: '已逾期', tone: 'overdue' }],
    ['2024-12-31', { text: '已逾期', tone: 'overdue' }],
    ['2025-03-11', { text: '3月11日', tone: 'normal' }],
    ['2026-10-07', { text: '10月7日', tone: 'normal' }],
    ['someday', null],
  ])('dueLabel(%j) on 9 March', (due, expected) => {
    expect(dueLabel(due, new Date(2025, 2, 9, 15))).toEqual(expected)
  })

  it.each([
    ['2026-01-01', { text: '明天', tone: 'tomorrow' }],
    ['2026-01-02', { text: '1月2日', tone: 'normal' }],
  ])('dueLabel(%s) on 31 December', (due, expected) => {
    expect(dueLabel(due, new Date(2025, 11, 31, 23, 30))).toEqual(expected)
  })

  it.each([
    [0, 0, '夜深了'],
    [5, 59, '夜深了'],
    [6, 0, '早上好'],
    [10, 59, '早上好'],
    [11, 0, '中午好'],
    [13, 59, '中午好'],
    [14, 0, '下午好'],
    [17, 59, '下午好'],
    [18, 0, '晚上好'],
    [22, 59, '晚上好'],
    [23, 0, '夜深了'],
  ])('greeting at %i:%i is %s', (h, m, expected) => {
    expect(greeting(new Date(2025, 2, 9, h, m))).toBe(expected)
  })

  it.each([
    [new Date(2025, 2, 9), '3月9日 · 周日'],
    [new Date(2025, 9, 10), '10月10日 · 周五'],
    [new Date(2025, 10, 1), '11月1日 · 周六'],
  ])('headerDate(%s) is %s', (moment, expected) => {
    expect(headerDate(moment)).toBe(expected)
  })
})

describe('views', () => {
  const undated = todo({ id: 'a-undated' })
  const overdue = todo({ id: 'b-overdue', dueDate: '2025-03-01', categoryId: 'work' })
  const dueToday = todo({ id: 'c-today', dueDate: TODAY, categoryId: 'work' })
  const tomorrow = todo({ id: 'd-tomorrow', dueDate: '2025-03-10' })
  const doneUndated = todo({ id: 'e-done', completed: true, categoryId: 'work' })
  const doneLater = todo({ id: 'f-done-later', completed: true, dueDate: '2025-04-01' })
  const all = [undated, overdue, dueToday, tomorrow, doneUndated, doneLater]

  it.each<[string, boolean, string[], string[]]>([
    ['today', true, ['a-undated', 'b-overdue', 'c-today'], ['e-done']],
    ['today', false, ['a-undated', 'b-overdue', 'c-today'], []],
    ['upcoming', true, ['d-tomorrow'], []],
    ['all', true, ['a-undated', 'b-overdue', 'c-today', 'd-tomorrow'], ['e-done', 'f-done-later']],
    ['all', false, ['a-undated', 'b-overdue', 'c-today', 'd-tomorrow'], []],
    ['done', false, [], ['e-done', 'f-done-later']],
    ['done', true, [], ['e-done', 'f-done-later']],
    ['cat:work', true, ['b-overdue', 'c-today'], ['e-done']],
    ['cat:work', false, ['b-overdue', 'c-today'], []],
    ['cat:none', true, [], []],
    ['mystery', false, ['a-undated', 'b-overdue', 'c-today', 'd-tomorrow'], []],
  ])('view %s with showCompleted %s', (view, shown, open, completed) => {
    const result = visibleTodos(all, view, shown, '', 'manual', TODAY)
    expect(ids(result.open)).toEqual(open)
    expect(ids(result.completed)).toEqual(completed)
    expect(ids(result.list)).toEqual([...open, ...completed])
  })

  it('counts open tasks per view and live category, done counts completed ones', () => {
    const cats = [category('work'), category('idle'), category('gone', { deletedAt: 5 })]
    expect(viewCounts(all, cats, TODAY)).toEqual({
      today: 3,
      upcoming: 1,
      all: 4,
      done: 2,
      'cat:work': 2,
      'cat:idle': 0,
    })
  })

  it('gives each view the count of the list it shows with completed tasks hidden', () => {
    const counts = viewCounts(all, [category('work'), category('idle')], TODAY)
    for (const [view, count] of Object.entries(counts)) {
      expect([view, visibleTodos(all, view, false, '', 'manual', TODAY).list.length]).toEqual([
        view,
        count,
      ])
    }
    expect(Object.keys(counts)).toEqual([
      'today',
      'upcoming',
      'all',
      'done',
      'cat:work',
      'cat:idle',
    ])
  })

  it.each<[string, string[]]>([
    ['  MILK ', ['n-notes', 't-title']],
    ['牛奶', ['u-unicode']],
    ['straße', ['s-sharp']],
    ['   ', ['n-notes', 's-sharp', 't-title', 'u-unicode', 'x-other']],
    ['zzz', []],
  ])('search %j', (search, expected) => {
    const list = [
      todo({ id: 'n-notes', title: 'buy', notes: 'fresh milk' }),
      todo({ id: 's-sharp', title: 'STRASSE', notes: 'Straße' }),
      todo({ id: 't-title', title: 'Milk run' }),
      todo({ id: 'u-unicode', title: '买牛奶' }),
      todo({ id: 'x-other', title: 'other' }),
    ]
    expect(ids(visibleTodos(list, 'all', true, search, 'manual', TODAY).list)).toEqual(expected)
  })

  it('reads foreign records without throwing: odd types count as none', () => {
    const odd = [
      todo({
        id: 'o1',
        title: 42 as never,
        notes: undefined as never,
        priority: 'urgent' as never,
      }),
      todo({
        id: 'o2',
        dueDate: 20250309 as never,
        completed: 'yes' as never,
        order: 'x' as never,
      }),
      todo({ id: 'o3', categoryId: 7 as never, updatedAt: undefined as never }),
    ]
    for (const mode of ['manual', 'due', 'priority']) {
      expect(ids(visibleTodos(odd, 'today', true, 'x', mode, TODAY).list)).toEqual([])
      expect(ids(visibleTodos(odd, 'today', true, '', mode, TODAY).list)).toHaveLength(3)
    }
    expect(viewCounts(odd, [category('7')], TODAY)).toMatchObject({ today: 3, done: 0, 'cat:7': 0 })
  })
})

describe('sortTodos', () => {
  it.each<[string, string, Todo[], string[]]>([
    [
      'manual keeps id order at equal order',
      'manual',
      [todo({ id: 'a', order: 2 }), todo({ id: 'b', order: 1 }), todo({ id: 'c', order: 1 })],
      ['b', 'c', 'a'],
    ],
    [
      'unknown modes sort manually',
      'bogus',
      [todo({ id: 'a', order: 1 }), todo({ id: 'b', order: 0 })],
      ['b', 'a'],
    ],
    [
      'due: earlier first, equal dates keep id order, undated last by order',
      'due',
      [
        todo({ id: 'a', order: 0 }),
        todo({ id: 'b', dueDate: '2025-03-10', order: 9 }),
        todo({ id: 'c', dueDate: '2025-03-01', order: 5 }),
        todo({ id: 'd', dueDate: '2025-03-10', order: 1 }),
        todo({ id: 'e', order: -1 }),
      ],
      ['c', 'b', 'd', 'e', 'a'],
    ],
    [
      'priority: rank first, then date when both dated',
      'priority',
      [
        todo({ id: 'a', priority: 'medium', dueDate: TODAY }),
        todo({ id: 'b', priority: 'high', order: 7 }),
        todo({ id: 'c', priority: 'low', dueDate: '2025-01-01' }),
        todo({ id: 'd', priority: 'medium', dueDate: '2025-03-01' }),
        todo({ id: 'e', priority: 'none', order: 0 }),
      ],
      ['b', 'd', 'a', 'c', 'e'],
    ],
    [
      'priority: undated ties compare by order, also against a dated one',
      'priority',
      [
        todo({ id: 'a', priority: 'high', order: 3 }),
        todo({ id: 'b', priority: 'high', order: 1, dueDate: '2025-05-05' }),
      ],
      ['b', 'a'],
    ],
  ])('%s', (_name, mode, list, expected) => {
    const before = ids(list)
    expect(ids(sortTodos(list, mode))).toEqual(expected)
    expect(ids(list)).toEqual(before)
  })

  // The comparison rules as written, applied by a plain stable sort: the oracle for the fast path.
  function reference(a: Todo, b: Todo, mode: string): number {
    const cmp = (x: string | number, y: string | number) => (x < y ? -1 : x > y ? 1 : 0)
    const byOrder = cmp(a.order, b.order)
    if (mode === 'priority') {
      const rank = priorityRank(a.priority) - priorityRank(b.priority)
      if (rank !== 0) return rank
      if (a.dueDate && b.dueDate) return cmp(a.dueDate, b.dueDate)
      return byOrder
    }
    if (mode === 'due') {
      if (a.dueDate && b.dueDate) return cmp(a.dueDate, b.dueDate)
      if (a.dueDate) return -1
      if (b.dueDate) return 1
    }
    return byOrder
  }

  function randomList(
    seed: number,
    orders: (i: number, r: () => number) => number,
    consistent: boolean,
  ) {
    let s = seed
    const r = () => (s = (s * 16807) % 2147483647) / 2147483647
    return Array.from({ length: 300 }, (_, i) => {
      const order = orders(i, r)
      const due = consistent ? addDays('2025-01-01', order) : `2025-03-1${Math.floor(r() * 5)}`
      return todo({
        id: `r${String(i).padStart(4, '0')}`,
        order,
        priority: (['none', 'low', 'medium', 'high', 'odd'] as Todo['priority'][])[
          Math.floor(r() * 5)
        ],
        dueDate: r() < 0.3 ? null : due,
      })
    })
  }

  it.each([
    ['small integer orders', (_i: number, r: () => number) => Math.floor(r() * 50)],
    [
      'negative and huge orders',
      (_i: number, r: () => number) => Math.floor((r() - 0.5) * 2 ** 40),
    ],
    ['fractional orders', (_i: number, r: () => number) => Math.floor(r() * 40) / 4],
  ])('matches the plain comparison sort with %s', (_name, orders) => {
    for (const seed of [1, 2, 3]) {
      for (const mode of ['manual', 'due']) {
        const list = randomList(seed, orders, false)
        const expected = list.slice().sort((a, b) => reference(a, b, mode))
        expect(ids(sortTodos(list, mode))).toEqual(ids(expected))
      }
      // Where dates follow the order, the priority comparison is consistent too.
      const list = randomList(seed, (i) => i % 97, true)
      const expected = list.slice().sort((a, b) => reference(a, b, 'priority'))
      expect(ids(sortTodos(list, 'priority'))).toEqual(ids(expected))
    }
  })

  it('stays a permutation on circular priority mixes', () => {
    // x < y by order, y < z by date, z < x by order: no consistent order exists.
    const list = Array.from({ length: 60 }, (_, i) =>
      todo({
        id: `m${String(i).padStart(2, '0')}`,
        priority: 'high',
        order: (i * 7) % 11,
        dueDate: i % 3 === 0 ? null : `2025-03-${String((i % 28) + 1).padStart(2, '0')}`,
      }),
    )
    const sorted = sortTodos(list, 'priority')
    expect(ids(sorted).sort()).toEqual(ids(list).sort())
    // Dated tasks keep date order among themselves, undated ones order.
    const dated = sorted.filter((t) => t.dueDate).map((t) => t.dueDate)
    const undated = sorted.filter((t) => !t.dueDate).map((t) => t.order)
    expect(dated).toEqual([...dated].sort())
    expect(undated).toEqual([...undated].sort((a, b) => a - b))
  })

  it.each([
    ['high', 0],
    ['medium', 1],
    ['low', 2],
    ['none', 3],
    ['urgent', 3],
    [undefined, 3],
    ['toString', 3],
  ])('priorityRank(%j) is %i', (priority, rank) => {
    expect(priorityRank(priority)).toBe(rank)
  })
})
