// Figures for the local data core with 10,000 tasks and 20 categories: the view rules per view and
// sort mode, the backup text, and a merge import. Run by bench/10-core.sh.
import { performance } from 'node:perf_hooks'
import {
  backupText,
  exportBackup,
  importBackup,
  todayString,
  viewCounts,
  visibleTodos,
  type Category,
  type Todo,
} from '../core'
import { freshContext } from '../core/testing'
import { TASKS, hexId, makeData } from './core-data'

const today = todayString()
const { todos, categories } = makeData()
const live = todos.filter((t) => t.deletedAt === null)
const liveCats = categories.filter((c) => c.deletedAt === null)

// Wall times suffer when other work shares the cores, so the CPU time per run is printed too.
function measure(runs: number, work: () => unknown): { median: number; max: number; cpu: number } {
  for (let i = 0; i < 20; i++) work()
  const times: number[] = []
  const cpuStart = process.cpuUsage()
  for (let i = 0; i < runs; i++) {
    const start = performance.now()
    work()
    times.push(performance.now() - start)
  }
  const cpu = process.cpuUsage(cpuStart)
  times.sort((a, b) => a - b)
  return {
    median: times[Math.floor(runs / 2)]!,
    max: times[runs - 1]!,
    cpu: (cpu.user + cpu.system) / 1000 / runs,
  }
}

async function measureAsync(runs: number, work: () => Promise<unknown>): Promise<number[]> {
  const times: number[] = []
  for (let i = 0; i < runs; i++) {
    const start = performance.now()
    await work()
    times.push(performance.now() - start)
  }
  return times
}

const ms = (v: number) => `${v.toFixed(2)} ms`

if (new Set(todos.map((t) => t.id)).size !== TASKS) throw new Error('duplicate task ids')
console.log(`data: ${live.length} live tasks (${TASKS} in all), ${liveCats.length} categories`)
console.log('viewCounts + visibleTodos, showCompleted on (target < 5 ms each, Node):')
const views = ['today', 'upcoming', 'all', 'done', `cat:${liveCats[3]!.id}`]
for (const view of views) {
  for (const mode of ['manual', 'due', 'priority']) {
    const { median, max, cpu } = measure(30, () => {
      viewCounts(live, liveCats, today)
      visibleTodos(live, view, true, '', mode, today)
    })
    const label = view.startsWith('cat:') ? 'cat:<id>' : view
    console.log(
      `  ${label.padEnd(9)} ${mode.padEnd(9)} median ${ms(median)}  max ${ms(max)}  cpu ${ms(cpu)}`,
    )
  }
}
const searched = measure(30, () => {
  viewCounts(live, liveCats, today)
  visibleTodos(live, 'all', true, ' notes ', 'priority', today)
})
console.log(
  `  search "notes" in all, priority: median ${ms(searched.median)}  max ${ms(searched.max)}  cpu ${ms(searched.cpu)}`,
)

const ctx = freshContext()
await ctx.db.todos.bulkPut(todos)
await ctx.db.categories.bulkPut(categories)
await ctx.db.settings.bulkPut([
  { key: 'showCompleted', value: true },
  { key: 'sortMode', value: 'due' },
])
await ctx.db.metadata.put({ key: 'local_device_id', value: hexId() })

const document = await exportBackup(ctx)
const textOnly = measure(10, () => backupText(document))
let text = ''
const exportRuns = await measureAsync(5, async () => {
  text = backupText(await exportBackup(ctx))
})
console.log(`export (target < 300 ms), ${(text.length / 1e6).toFixed(1)} MB of text:`)
console.log(`  text form only:                         median ${ms(textOnly.median)}`)
console.log(`  read tables + text (fake-indexeddb):    best ${ms(Math.min(...exportRuns))}`)

const parseRuns = await measureAsync(3, async () => JSON.parse(text))
const importRuns = await measureAsync(3, () => importBackup(JSON.parse(text), ctx))
console.log('merge import into a database holding the same set (target < 1 s):')
console.log(`  JSON.parse:                             best ${ms(Math.min(...parseRuns))}`)
console.log(`  parse + merge (fake-indexeddb):         best ${ms(Math.min(...importRuns))}`)

// The worst case for the write side: every record of the file is newer than the local one.
const newer = JSON.parse(text) as { todos: Todo[]; categories: Category[] }
for (const t of newer.todos) t.updatedAt += 1
for (const c of newer.categories) c.updatedAt += 1
const newerText = JSON.stringify(newer)
const rewriteRuns = await measureAsync(1, () => importBackup(JSON.parse(newerText), ctx))
console.log(`  parse + merge, every record newer (fake-indexeddb): ${ms(rewriteRuns[0]!)}`)
