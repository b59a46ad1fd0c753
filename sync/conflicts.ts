// Refused pushes: the conflict record, its two settlements, and the texts the dialog shows.
import { defaultContext, type CoreContext } from '../core/context'
import { nextJournalTime, nextStamp } from '../core/operations'
import { newId, type EntityKind, type SyncOperation } from '../core/records'
import type { PushResult } from './replies'
import { isObject } from './replies'

export interface SyncConflict {
  opId: string
  entity: EntityKind
  entityId: string
  title: string
  local: Record<string, unknown>
  remote: Record<string, unknown> | null
  localVersion: number
  remoteVersion: number
  localUpdatedAt: number
  remoteUpdatedAt: number
}

/** The user's pick per conflict, by `opId`. Absent means "local". */
export type ConflictChoice = 'local' | 'remote'
export type ConflictChoices = Record<string, ConflictChoice>

function numberOr(value: unknown, fallback: number): number {
  const n = typeof value === 'number' ? value : Number(value ?? NaN)
  return Number.isFinite(n) ? n : fallback
}

/** The record's title or name as the user knows it. */
export function headingOf(entity: EntityKind, payload: Record<string, unknown>): string {
  const value = entity === 'todo' ? payload.title : payload.name
  if (value === undefined || value === null) return entity === 'todo' ? '未命名任务' : '未命名分类'
  return String(value)
}

/** The conflict for one refused entry, from the push result that refused it. */
export function buildConflict(result: PushResult, entry: SyncOperation): SyncConflict {
  const local: Record<string, unknown> = isObject(entry.payload) ? { ...entry.payload } : {}
  const remote = isObject(result.server) ? result.server : null
  const localVersion = numberOr(local.version, 1)
  return {
    opId: result.opId,
    entity: entry.entity,
    entityId: entry.entityId,
    title: headingOf(entry.entity, local),
    local,
    remote,
    localVersion,
    remoteVersion: numberOr(result.version, localVersion),
    localUpdatedAt: numberOr(local.updatedAt, 0),
    remoteUpdatedAt: remote ? numberOr(remote.updatedAt, 0) : 0,
  }
}

/** The same conflict showing a newer cloud copy (one pulled after the push reported it). */
export function withRemote(conflict: SyncConflict, remote: Record<string, unknown>): SyncConflict {
  return {
    ...conflict,
    remote,
    remoteVersion: numberOr(remote.version, conflict.remoteVersion),
    remoteUpdatedAt: numberOr(remote.updatedAt, 0),
  }
}

function tableFor(entity: string): 'todos' | 'categories' {
  return entity === 'todo' ? 'todos' : 'categories'
}

/** Takes the cloud's copy: stores it whole and drops the refused entry, in one transaction. */
export async function acceptRemote(
  entity: string,
  record: Record<string, unknown>,
  opId: string,
  ctx: CoreContext = defaultContext(),
): Promise<void> {
  const { db } = ctx
  const table = db.table(tableFor(entity))
  await db.transaction('rw', table, db.syncQueue, async () => {
    // An entry no longer pending was carried by a migration meanwhile: the record has moved on
    // past this copy, and storing it would put back a version the cloud has already replaced.
    const entry = await db.syncQueue.get(opId)
    if (!entry || entry.syncedAt !== null) return
    await table.put(record)
    await db.syncQueue.delete(opId)
  })
}

/**
 * Keeps this device's copy: sends it again above the cloud's version. The device's copy is its
 * latest journaled form of the record, which becomes the stored record too, so that what is sent
 * and what is kept here are the same; the fresh entry replaces every pending entry of the record
 * (each carried the whole record, so nothing is lost, and none is left to be refused again).
 */
export async function requeueWithVersion(
  opId: string,
  remoteVersion: number,
  ctx: CoreContext = defaultContext(),
  remoteUpdatedAt = 0,
): Promise<void> {
  const { db } = ctx
  await db.transaction('rw', db.todos, db.categories, db.syncQueue, async () => {
    const entry = await db.syncQueue.get(opId)
    // Settled or carried by a migration meanwhile: sending its copy again would replace newer data.
    if (!entry || entry.syncedAt !== null) return
    const pending = await db.syncQueue
      .where('entityId')
      .equals(entry.entityId)
      .filter((other) => other.syncedAt === null && other.entity === entry.entity)
      .sortBy('createdAt')
    const latest = pending.at(-1) ?? entry
    const version = remoteVersion + 1
    const table = db.table(tableFor(entry.entity))
    const stored = (await table.get(entry.entityId)) as { updatedAt?: unknown } | undefined
    // A new version: newer than the copy kept here, than the one it is made from and than the
    // cloud's (an encrypted account's service cannot restamp a sealed record to make it so).
    const updatedAt = Math.max(
      nextStamp(stored, nextStamp(latest.payload, Date.now())),
      remoteUpdatedAt + 1,
    )
    const payload = { ...latest.payload, version, updatedAt }
    if (stored !== undefined) await table.put(payload)
    await db.syncQueue.bulkDelete([...new Set([opId, ...pending.map((other) => other.id)])])
    await db.syncQueue.add({
      id: newId(),
      entity: entry.entity,
      entityId: entry.entityId,
      action: entry.action,
      payload,
      createdAt: await nextJournalTime(ctx),
      syncedAt: null,
    })
  })
}

/** "刚刚", "5 分钟前", "2 小时前", "3 天前"; "—" for no time. */
export function relativeTimeLabel(
  time: number | null | undefined,
  now: number = Date.now(),
): string {
  if (time === undefined || time === null || time === 0 || !Number.isFinite(time)) return '—'
  const d = now - time
  if (d < 60_000) return '刚刚'
  if (d < 3_600_000) return `${Math.floor(d / 60_000)} 分钟前`
  if (d < 86_400_000) return `${Math.floor(d / 3_600_000)} 小时前`
  return `${Math.floor(d / 86_400_000)} 天前`
}

export const PRIORITY_NAMES: Readonly<Record<string, string>> = {
  none: '无',
  low: '低',
  medium: '中',
  high: '高',
}

export const COLOR_NAMES: Readonly<Record<string, string>> = {
  mint: '薄荷绿',
  peach: '蜜桃粉',
  butter: '奶油黄',
  lilac: '丁香紫',
  sky: '天空蓝',
}

export interface ComparisonRow {
  label: string
  value: string
  changed: boolean
}

function text(value: unknown): string {
  if (value === undefined || value === null) return ''
  return typeof value === 'string' ? value : String(value)
}

function isSet(value: unknown): boolean {
  return value !== undefined && value !== null
}

function ownName(table: Readonly<Record<string, string>>, key: unknown): string | undefined {
  return typeof key === 'string' && Object.hasOwn(table, key) ? table[key] : undefined
}

type Row = [label: string, value: string]

/** A row of a conflict card: its label, the members of the record it reads, and its text. */
export interface RowRule {
  label: string
  reads: readonly string[]
  value: (record: Record<string, unknown>) => string
}

function taskStatus(record: Record<string, unknown>): string {
  if (isSet(record.deletedAt)) return '已删除'
  return record.completed === true ? '已完成' : '进行中'
}

/** The rows a task's card lists, in order. */
export const TODO_ROWS: readonly RowRule[] = [
  { label: '标题', reads: ['title'], value: (r) => text(r.title) || '—' },
  { label: '备注', reads: ['notes'], value: (r) => text(r.notes) || '—' },
  { label: '状态', reads: ['completed', 'deletedAt'], value: taskStatus },
  {
    label: '优先级',
    reads: ['priority'],
    value: (r) => ownName(PRIORITY_NAMES, r.priority) ?? '无',
  },
  { label: '截止', reads: ['dueDate'], value: (r) => text(r.dueDate) || '无' },
]

/** The rows a category's card lists, in order. */
export const CATEGORY_ROWS: readonly RowRule[] = [
  { label: '名称', reads: ['name'], value: (r) => text(r.name) || '—' },
  {
    label: '颜色',
    reads: ['color'],
    value: (r) => ownName(COLOR_NAMES, r.color) ?? text(r.color),
  },
  {
    label: '状态',
    reads: ['deletedAt'],
    value: (r) => (isSet(r.deletedAt) ? '已删除' : '正常'),
  },
]

/**
 * The members the cards leave out on purpose: bookkeeping nobody edits, and the task's category,
 * which the cards do not list. A record member in neither these nor a row's `reads` fails a test.
 */
export const UNLISTED_MEMBERS: Readonly<Record<EntityKind, readonly string[]>> = {
  todo: ['id', 'categoryId', 'createdAt', 'updatedAt', 'completedAt', 'order', 'version'],
  category: ['id', 'order', 'createdAt', 'updatedAt', 'version'],
}

/** The label and value text of each row of one record, as the conflict cards list them. */
export function recordRows(entity: string, record: Record<string, unknown>): Row[] {
  const rules = entity === 'category' ? CATEGORY_ROWS : TODO_ROWS
  return rules.map((rule) => [rule.label, rule.value(record)])
}

/**
 * The rows of one side of a conflict. A row is marked changed when the other side has a record
 * whose row of the same label reads differently; with either side missing nothing is marked.
 */
export function comparisonRows(
  entity: string,
  side: Record<string, unknown> | null | undefined,
  other: Record<string, unknown> | null | undefined,
): ComparisonRow[] {
  if (!side) return []
  const theirs = other ? new Map(recordRows(entity, other)) : undefined
  return recordRows(entity, side).map(([label, value]) => ({
    label,
    value,
    changed: theirs !== undefined && theirs.get(label) !== value,
  }))
}

/** The two sample conflicts of the dialog's preview, built around the time `now`. */
export function previewConflicts(now: number = Date.now()): SyncConflict[] {
  const minutes = (n: number) => now - n * 60_000
  const baseTodo = {
    id: 'preview-todo',
    notes: '',
    completed: false,
    categoryId: null,
    createdAt: now - 86_400_000,
    completedAt: null,
    order: 0,
    deletedAt: null,
  }
  const baseCategory = {
    id: 'preview-cat',
    order: 0,
    createdAt: now - 172_800_000,
    deletedAt: null,
  }
  return [
    {
      opId: 'preview-op-1',
      entity: 'todo',
      entityId: 'preview-todo',
      title: '整理季度复盘材料',
      local: {
        ...baseTodo,
        title: '整理季度复盘材料',
        notes: '补充上周的客户反馈数据',
        priority: 'high',
        dueDate: '2026-12-12',
        version: 3,
        updatedAt: minutes(12),
      },
      remote: {
        ...baseTodo,
        title: '整理季度复盘会议材料',
        notes: '等设计稿确认后再开始',
        priority: 'medium',
        dueDate: '2026-12-15',
        version: 4,
        updatedAt: minutes(5),
      },
      localVersion: 3,
      remoteVersion: 4,
      localUpdatedAt: minutes(12),
      remoteUpdatedAt: minutes(5),
    },
    {
      opId: 'preview-op-2',
      entity: 'category',
      entityId: 'preview-cat',
      title: '工作',
      local: { ...baseCategory, name: '工作', color: 'mint', version: 2, updatedAt: minutes(60) },
      remote: {
        ...baseCategory,
        name: '工作与项目',
        color: 'sky',
        version: 3,
        updatedAt: minutes(30),
      },
      localVersion: 2,
      remoteVersion: 3,
      localUpdatedAt: minutes(60),
      remoteUpdatedAt: minutes(30),
    },
  ]
}
