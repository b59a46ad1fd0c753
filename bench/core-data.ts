// The benchmark data set: 10,000 tasks (some deleted, some completed, dates around today) and 20
// categories, the same on every run.
import { addDays, todayString, type Category, type Priority, type Todo } from '../core'

export const TASKS = 10_000
const CATEGORIES = 20
const PRIORITIES: Priority[] = ['none', 'low', 'medium', 'high']
const COLORS = ['mint', 'peach', 'butter', 'lilac', 'sky'] as const

// A small deterministic generator, so every run measures the same data.
let seed = 42
function rand(n: number): number {
  // mulberry32
  seed = (seed + 0x6d2b79f5) | 0
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed)
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
  return Math.floor((((t ^ (t >>> 14)) >>> 0) / 4294967296) * n)
}
export function hexId(): string {
  const hex = Array.from({ length: 32 }, () => rand(16).toString(16)).join('')
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-4${hex.slice(13, 16)}-a${hex.slice(17, 20)}-${hex.slice(20)}`
}

/** The data set in ascending id order, as the database would list it. */
export function makeData(): { todos: Todo[]; categories: Category[] } {
  seed = 42
  const today = todayString()
  const now = Date.now()
  const categories: Category[] = Array.from({ length: CATEGORIES }, (_, i) => ({
    id: hexId(),
    name: `分类 ${i}`,
    color: COLORS[i % COLORS.length]!,
    order: i,
    createdAt: now - 1e9,
    updatedAt: now - 1e8,
    deletedAt: null,
    version: 1,
  }))
  categories.sort((a, b) => (a.id < b.id ? -1 : 1))

  const todos: Todo[] = Array.from({ length: TASKS }, (_, i) => {
    const completed = rand(10) < 3
    const dueRoll = rand(4)
    return {
      id: hexId(),
      title: `任务 ${i}：整理 Notes 与 计划 ${rand(1000)}`,
      notes: rand(3) === 0 ? `第一行\n第二行 "引用" ${i}` : '',
      completed,
      categoryId: rand(5) === 0 ? null : categories[rand(CATEGORIES)]!.id,
      priority: PRIORITIES[rand(4)]!,
      dueDate: dueRoll === 0 ? null : addDays(today, rand(60) - 20),
      createdAt: now - 1e9 + i,
      updatedAt: now - 1e8 + i,
      completedAt: completed ? now - 1e7 : null,
      order: i,
      deletedAt: rand(20) === 0 ? now - 1e6 : null,
      version: 1 + rand(5),
    }
  })
  todos.sort((a, b) => (a.id < b.id ? -1 : 1))
  return { todos, categories }
}
