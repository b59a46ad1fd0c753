// Checks of the service's replies. A reply that lacks a member the engine reads fails the run
// with a clear message before anything is applied or marked.
import type { AccountUser } from './client'

export class MalformedReplyError extends Error {
  constructor(what: string) {
    super(`同步服务的回复无法识别（${what}），请稍后重试`)
    this.name = 'MalformedReplyError'
  }
}

import { isObject, type JsonObject } from '../core/values'

export { isObject, type JsonObject }

/** A record that can be stored locally: an object with a non-empty text id. */
export function isStorableRecord(value: unknown): value is JsonObject & { id: string } {
  return isObject(value) && typeof value.id === 'string' && value.id !== ''
}

function isCursor(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0
}

export interface PushResult {
  opId: string
  status: string
  server?: unknown
  version?: unknown
  /** An "applied" operation stored under a later time than it was pushed with: that time. */
  updatedAt?: number
  /** Why a "rejected" operation was refused: the rule's code and its message for the user. */
  code?: string
  message?: string
}

export interface RemoteChange {
  entity: unknown
  payload: unknown
}

export interface PullPage {
  changes: RemoteChange[]
  cursor: number
  hasMore: boolean
  /** The generation of the service's data; a restore from a backup gives it a new one. */
  generation?: string
}

/** A reply's `generation`, when it is a usable one. */
export function readGeneration(body: unknown): string | undefined {
  const g = isObject(body) ? body.generation : undefined
  return typeof g === 'string' && g !== '' && g.length <= 100 ? g : undefined
}

export interface CloudSnapshot {
  todos: unknown[]
  categories: unknown[]
  /** The pull position matching this snapshot; 0 when the reply had none. */
  cursor: number
  /** Only recovery reads it; absent when the reply had none. */
  settings?: JsonObject
}

/**
 * The push reply's `results`; elements that name no operation are left out. A stored record
 * travels once per reply: a later result for the same stored form names the earlier one by its
 * index (`sameAs`), and is read with that result's record.
 */
export function readPushResults(body: unknown): PushResult[] {
  const results = isObject(body) ? body.results : undefined
  if (!Array.isArray(results)) throw new MalformedReplyError('缺少 results')
  const out: PushResult[] = []
  results.forEach((item: unknown, index) => {
    if (!isObject(item) || typeof item.opId !== 'string') return
    const result: PushResult = { opId: item.opId, status: String(item.status) }
    if ('sameAs' in item) {
      const at = item.sameAs
      const earlier: unknown =
        typeof at === 'number' && Number.isSafeInteger(at) && at >= 0 && at < index
          ? results[at]
          : undefined
      if (!isObject(earlier) || !('server' in earlier)) throw new MalformedReplyError('sameAs 无效')
      result.server = earlier.server
    } else if ('server' in item) result.server = item.server
    if ('version' in item) result.version = item.version
    if ('updatedAt' in item) {
      // The time this device's copy takes: anything but a time would put a broken one there.
      const t = item.updatedAt
      if (typeof t !== 'number' || !Number.isSafeInteger(t)) {
        throw new MalformedReplyError('updatedAt 无效')
      }
      result.updatedAt = t
    }
    if (typeof item.code === 'string') result.code = item.code
    if (typeof item.message === 'string') result.message = item.message
    out.push(result)
  })
  return out
}

export function readPullPage(body: unknown): PullPage {
  if (!isObject(body)) throw new MalformedReplyError('拉取结果为空')
  if (!Array.isArray(body.changes)) throw new MalformedReplyError('缺少 changes')
  if (!isCursor(body.cursor)) throw new MalformedReplyError('缺少 cursor')
  if (typeof body.hasMore !== 'boolean') throw new MalformedReplyError('缺少 hasMore')
  const changes = body.changes
    .filter(isObject)
    .map((change) => ({ entity: change.entity, payload: change.payload }))
  const page: PullPage = { changes, cursor: body.cursor, hasMore: body.hasMore }
  const generation = readGeneration(body)
  if (generation !== undefined) page.generation = generation
  return page
}

export function readSnapshot(body: unknown): CloudSnapshot {
  if (!isObject(body)) throw new MalformedReplyError('快照为空')
  if (!Array.isArray(body.todos)) throw new MalformedReplyError('缺少 todos')
  if (!Array.isArray(body.categories)) throw new MalformedReplyError('缺少 categories')
  const cursor = body.cursor === undefined || body.cursor === null ? 0 : body.cursor
  if (!isCursor(cursor)) throw new MalformedReplyError('cursor 无效')
  const snapshot: CloudSnapshot = { todos: body.todos, categories: body.categories, cursor }
  if (isObject(body.settings)) snapshot.settings = body.settings
  return snapshot
}

/** The `user` member of a reply, when it is a usable user object. */
export function readUser(body: unknown): AccountUser | undefined {
  const user = isObject(body) ? body.user : undefined
  if (!isObject(user) || typeof user.id !== 'string') return undefined
  return { ...user, id: user.id, email: typeof user.email === 'string' ? user.email : '' }
}
