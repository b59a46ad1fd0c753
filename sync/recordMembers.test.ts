// The members of a task, a category and a setting: docs/api.md's "Records" tables against the
// records the page builds, and the conflict cards' rows against both. A field added to a record
// and left out of either fails here.
import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import { newCategory, newTodo } from '../core/operations'
import * as records from '../core/records'
import { ALWAYS_ON_TOP, SERVICE_URL, SHOW_COMPLETED, SORT_MODE, setSetting } from '../core/settings'
import { freshContext } from '../core/testing'
import { SORT_MODES } from '../core/views'
import { CATEGORY_ROWS, TODO_ROWS, UNLISTED_MEMBERS, comparisonRows } from './conflicts'

const api = readFileSync(new URL('../docs/api.md', import.meta.url), 'utf8')

/** The rows of the table that follows `caption` in the "Records" section. */
function docTable(caption: string): string[][] {
  const section = api.slice(api.indexOf('## Records\n'))
  const from = section.indexOf(`${caption}\n`)
  expect(from, `docs/api.md, "Records": "${caption}"`).toBeGreaterThanOrEqual(0)
  const rows: string[][] = []
  for (const line of section.slice(from).split('\n').slice(2)) {
    if (!line.startsWith('|')) break
    rows.push(
      line
        .split('|')
        .slice(1, -1)
        .map((cell) => cell.trim()),
    )
  }
  return rows.slice(2)
}

function members(table: string[][]): string[] {
  return table.map(([name]) => (name ?? '').replace(/`/g, ''))
}

/** Every quoted value of a cell, such as `"none"`. */
function quoted(cell: string | undefined): string[] {
  return [...(cell ?? '').matchAll(/`"([^"]*)"`/g)].map((m) => m[1] as string)
}

function cellOf(table: string[][], member: string, column: number): string {
  return table.find(([name]) => name === `\`${member}\``)?.[column] ?? ''
}

const builtTodo = newTodo({ title: 'x' }, 'id', 0, 1)
const builtCategory = newCategory({ name: 'x' }, 'id', 0, 1)
const todoTable = docTable('A task (`todos`):')
const categoryTable = docTable('A category (`categories`):')
const settingTable = docTable(
  'A setting (`settings`; sent as the members of `settings` in `POST /sync/migrate` and `GET /todos`):',
)

describe('the records as docs/api.md lists them', () => {
  it('names every member of a task and a category, in the order the page builds them', () => {
    expect(members(todoTable)).toEqual(Object.keys(builtTodo))
    expect(members(categoryTable)).toEqual(Object.keys(builtCategory))
  })

  it('names the members of a setting and the keys the page writes', async () => {
    const ctx = freshContext()
    await setSetting('k', true, ctx)
    expect(members(settingTable)).toEqual(Object.keys((await ctx.db.settings.get('k')) ?? {}))
    const keys = [...cellOf(settingTable, 'key', 2).matchAll(/`(\w+)` \(/g)].map((m) => m[1])
    expect(keys).toEqual([SHOW_COMPLETED, SORT_MODE, ALWAYS_ON_TOP, SERVICE_URL])
    expect(quoted(cellOf(settingTable, 'key', 2))).toEqual(SORT_MODES)
  })

  it('gives the limits and the lists of values the page holds', () => {
    const limits = [...api.matchAll(/(\d+) \(`(\w+_MAX_LENGTH)`\)/g)]
    expect(limits.map((m) => m[2]).sort()).toEqual(
      Object.keys(records)
        .filter((name) => name.endsWith('_MAX_LENGTH'))
        .sort(),
    )
    for (const [, value, name] of limits) {
      expect(Number(value), name).toBe(records[name as keyof typeof records])
    }
    expect(quoted(cellOf(todoTable, 'priority', 3))).toEqual(records.PRIORITIES)
    expect(quoted(cellOf(categoryTable, 'color', 3))).toEqual(records.COLOR_KEYS)
  })
})

// A value other than the built record's, per member a card lists.
const OTHER_VALUES: Record<string, unknown> = {
  title: 'y',
  notes: 'n',
  completed: true,
  deletedAt: 5,
  priority: 'high',
  dueDate: '2027-01-01',
  name: 'y',
  color: 'sky',
}

describe.each([
  ['todo', builtTodo, TODO_ROWS],
  ['category', builtCategory, CATEGORY_ROWS],
] as const)('the conflict card of a %s', (entity, record, rows) => {
  const built: Record<string, unknown> = { ...record }
  const listed = rows.flatMap((row) => row.reads)
  const unlisted = UNLISTED_MEMBERS[entity]

  it('lists each member, or leaves it out by name', () => {
    expect([...listed, ...unlisted].sort()).toEqual(Object.keys(built).sort())
    expect(new Set(listed).size + unlisted.length).toBe(Object.keys(built).length)
  })

  it.each(listed)('marks the rows that read %s, and only those, when it differs', (member) => {
    expect(Object.hasOwn(OTHER_VALUES, member), `a value for ${member} in OTHER_VALUES`).toBe(true)
    const other = { ...built, [member]: OTHER_VALUES[member] }
    const changed = comparisonRows(entity, built, other)
      .filter((row) => row.changed)
      .map((row) => row.label)
    expect(changed).toEqual(rows.filter((row) => row.reads.includes(member)).map((r) => r.label))
  })

  it.each(unlisted)('shows no difference in %s', (member) => {
    const other = { ...built, [member]: 'different' }
    expect(comparisonRows(entity, built, other).some((row) => row.changed)).toBe(false)
  })
})
