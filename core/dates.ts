// Local calendar dates ("YYYY-MM-DD", compared as text) and the date texts of the main screen.

import { textOf } from './records'

function pad2(n: number): string {
  return String(n).padStart(2, '0')
}

/** The local calendar date of `moment`. */
export function todayString(moment: Date | number = new Date()): string {
  const d = new Date(moment)
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`
}

function dateParts(date: string): [number, number, number] {
  const [y, m, d] = date.split('-').map(Number)
  return [y ?? NaN, m ?? NaN, d ?? NaN]
}

/** Local midnight at the start of `date`; an invalid Date when the text is not a date. */
export function parseDate(date: string): Date {
  const [y, m, d] = dateParts(textOf(date))
  const moment = new Date(2000, 0, 1)
  moment.setFullYear(y, m - 1, d)
  moment.setHours(0, 0, 0, 0)
  return moment
}

/** The date `days` calendar days after `date` (UTC arithmetic, so daylight saving cannot shift it). */
export function addDays(date: string, days: number): string {
  const [y, m, d] = dateParts(textOf(date))
  const moment = new Date(Date.UTC(2000, 0, 1))
  moment.setUTCFullYear(y, m - 1, d + days)
  if (Number.isNaN(moment.getTime())) return ''
  return `${moment.getUTCFullYear()}-${pad2(moment.getUTCMonth() + 1)}-${pad2(moment.getUTCDate())}`
}

export type DueTone = 'today' | 'tomorrow' | 'overdue' | 'normal'

export interface DueLabel {
  text: string
  tone: DueTone
}

const DATE_TEXT = /^\d{4,}-(\d{2})-(\d{2})$/

/** The due date of a record, or null when it has none (or something that is not text). */
export function dueOf(todo: { dueDate?: unknown }): string | null {
  const due = todo.dueDate
  return typeof due === 'string' && due !== '' ? due : null
}

/** The short label of a due date, or null for none. */
export function dueLabel(dueDate: unknown, now: Date | number = new Date()): DueLabel | null {
  const due = dueOf({ dueDate })
  if (due === null) return null
  const today = todayString(now)
  if (due === today) return { text: '今天', tone: 'today' }
  if (due === addDays(today, 1)) return { text: '明天', tone: 'tomorrow' }
  if (due < today) return { text: '已逾期', tone: 'overdue' }
  const match = DATE_TEXT.exec(due)
  // Text that is no date (from a foreign record) gets no label rather than a broken one.
  if (!match) return null
  return { text: `${Number(match[1])}月${Number(match[2])}日`, tone: 'normal' }
}

/** A greeting for the local hour of `now`. */
export function greeting(now: Date | number = new Date()): string {
  const h = new Date(now).getHours()
  if (h < 6) return '夜深了'
  if (h <= 10) return '早上好'
  if (h <= 13) return '中午好'
  if (h <= 17) return '下午好'
  if (h <= 22) return '晚上好'
  return '夜深了'
}

const WEEKDAYS = ['周日', '周一', '周二', '周三', '周四', '周五', '周六']

/** Today's date line, such as 3月9日 · 周日. */
export function headerDate(now: Date | number = new Date()): string {
  const d = new Date(now)
  return `${d.getMonth() + 1}月${d.getDate()}日 · ${WEEKDAYS[d.getDay()]}`
}
