// The rules a record, an e-mail address and a sign-in code must meet before they leave the
// device. The sync service checks the same rules; both sides test them against one table of
// cases (tests/vectors/sync-rules.json), so a record the page lets travel is one the service takes.
import { TEXT_LIMITS, type EntityKind } from './records'
import { isObject } from './values'

/** Why a record cannot travel, in the order the checks run. */
export type RecordRuleCode =
  | 'INVALID_RECORD'
  | 'INVALID_ID'
  | 'ID_MISMATCH'
  | 'INVALID_VERSION'
  | 'INVALID_TEXT'
  | 'INVALID_NUMBER'
  | 'RECORD_TOO_LARGE'

export const RULE_MESSAGES: Readonly<Record<RecordRuleCode, string>> = {
  INVALID_RECORD: '记录格式不正确',
  INVALID_ID: '记录的标识无效',
  ID_MISMATCH: '记录的标识与操作不一致',
  INVALID_VERSION: '记录的版本或更新时间无效',
  INVALID_TEXT: '记录包含无效的文字编码',
  INVALID_NUMBER: '记录包含无效的数字',
  RECORD_TOO_LARGE: '单条记录过大',
}

export const MAX_ID_BYTES = 256
/** The largest record, as compact JSON in UTF-8; the service refuses larger ones. */
export const MAX_RECORD_BYTES = 1024 * 1024
export const MAX_EMAIL_BYTES = 254

const REPLACEMENT = '\uFFFD'

function isHigh(unit: number): boolean {
  return unit >= 0xd800 && unit <= 0xdbff
}

function isLow(unit: number): boolean {
  return unit >= 0xdc00 && unit <= 0xdfff
}

/** True when the text holds no lone surrogate. */
export function isWellFormed(text: string): boolean {
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i)
    if (unit < 0xd800 || unit > 0xdfff) continue
    if (isHigh(unit) && i + 1 < text.length && isLow(text.charCodeAt(i + 1))) i++
    else return false
  }
  return true
}

/** The text with every lone surrogate replaced by U+FFFD; the same string when there is none. */
export function wellFormed(text: string): string {
  if (isWellFormed(text)) return text
  let out = ''
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i)
    if (isHigh(unit) && i + 1 < text.length && isLow(text.charCodeAt(i + 1))) {
      out += text[i]! + text[i + 1]!
      i++
    } else if (unit >= 0xd800 && unit <= 0xdfff) {
      out += REPLACEMENT
    } else {
      out += text[i]!
    }
  }
  return out
}

/**
 * A JSON value with every string and member name made well-formed. Parts that need no change
 * are returned as they are, so a clean record costs one walk and no copy.
 */
export function wellFormedValue<T>(value: T): T {
  if (typeof value === 'string') return wellFormed(value) as T
  if (Array.isArray(value)) {
    let copy: unknown[] | undefined
    value.forEach((item, at) => {
      const next = wellFormedValue(item)
      if (next !== item) (copy ??= value.slice())[at] = next
    })
    return (copy ?? value) as T
  }
  if (value !== null && typeof value === 'object') {
    const entries = Object.entries(value)
    let changed = false
    const next = entries.map(([key, item]) => {
      const k = wellFormed(key)
      const v = wellFormedValue(item)
      if (k !== key || v !== item) changed = true
      return [k, v] as const
    })
    return (changed ? Object.fromEntries(next) : value) as T
  }
  return value
}

/** Bytes of the text in UTF-8, a lone surrogate counted as the replacement it would become. */
export function utf8Length(text: string): number {
  let bytes = 0
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i)
    if (unit < 0x80) bytes += 1
    else if (unit < 0x800) bytes += 2
    else if (isHigh(unit) && i + 1 < text.length && isLow(text.charCodeAt(i + 1))) {
      bytes += 4
      i++
    } else bytes += 3
  }
  return bytes
}

/**
 * The text cut to at most `limit` UTF-16 code units without splitting a surrogate pair: a pair
 * that would straddle the cut is left out whole.
 */
export function cutText(text: string, limit: number): string {
  if (text.length <= limit) return text
  const end = limit > 0 && isHigh(text.charCodeAt(limit - 1)) ? limit - 1 : limit
  return text.slice(0, Math.max(0, end))
}

/**
 * The record with each text of `TEXT_LIMITS` (of those named in `only`, when given) that is
 * longer cut to its limit, no surrogate pair split; the same object when none is, other members
 * and their order as they were.
 */
export function withinTextLimits<T extends object>(
  entity: EntityKind,
  record: T,
  only?: readonly string[],
): T {
  let cut: Record<string, unknown> | undefined
  for (const [member, limit] of Object.entries(TEXT_LIMITS[entity])) {
    if (only && !only.includes(member)) continue
    const value: unknown = (record as Record<string, unknown>)[member]
    if (typeof value !== 'string' || value.length <= limit) continue
    cut ??= { ...record } as Record<string, unknown>
    cut[member] = cutText(value, limit)
  }
  return (cut ?? record) as T
}

/** C0 controls and DEL; with `c1`, the C1 controls too. */
function hasControl(text: string, c1 = false): boolean {
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i)
    if (unit < 0x20 || unit === 0x7f || (c1 && unit >= 0x80 && unit <= 0x9f)) return true
  }
  return false
}

function validId(id: unknown): boolean {
  return (
    typeof id === 'string' &&
    id !== '' &&
    !hasControl(id) &&
    isWellFormed(id) &&
    utf8Length(id) <= MAX_ID_BYTES
  )
}

function validStamp(record: Record<string, unknown>, name: string): boolean {
  if (!(name in record)) return true
  const value = record[name]
  return value === null || Number.isSafeInteger(value)
}

function someText(value: unknown, test: (text: string) => boolean): boolean {
  if (typeof value === 'string') return test(value)
  if (Array.isArray(value)) return value.some((item) => someText(item, test))
  if (isObject(value)) {
    for (const [key, item] of Object.entries(value)) {
      if (test(key) || someText(item, test)) return true
    }
  }
  return false
}

function someBadNumber(value: unknown): boolean {
  if (typeof value === 'number') return !Number.isFinite(value)
  if (Array.isArray(value)) return value.some(someBadNumber)
  if (isObject(value)) return Object.values(value).some(someBadNumber)
  return false
}

/** The compact JSON size of a record in UTF-8 bytes. */
export function recordBytes(record: unknown): number {
  return utf8Length(JSON.stringify(record) ?? '')
}

/**
 * The first rule a record breaks when it travels as the payload of an operation on `entityId`,
 * or null when it may travel.
 */
export function recordProblem(entityId: unknown, payload: unknown): RecordRuleCode | null {
  if (!isObject(payload)) return 'INVALID_RECORD'
  if (!validId(payload.id)) return 'INVALID_ID'
  if (entityId !== payload.id) return 'ID_MISMATCH'
  if (!validStamp(payload, 'version') || !validStamp(payload, 'updatedAt')) return 'INVALID_VERSION'
  if (someText(payload, (text) => !isWellFormed(text))) return 'INVALID_TEXT'
  if (someBadNumber(payload)) return 'INVALID_NUMBER'
  if (recordBytes(payload) > MAX_RECORD_BYTES) return 'RECORD_TOO_LARGE'
  return null
}

// Besides white space and control characters, these never appear in an address.
const EMAIL_FORBIDDEN = /[\s<>()[\]\\,;:"]/

/**
 * Typed text read as an account's address: the address as the service keys accounts (trimmed,
 * lower case exactly as JavaScript's `toLowerCase`), or null when it is not an address.
 */
export function parseAccountEmail(text: string): string | null {
  const address = text.trim().toLowerCase()
  if (address === '' || !isWellFormed(address) || utf8Length(address) > MAX_EMAIL_BYTES) return null
  if (EMAIL_FORBIDDEN.test(address) || hasControl(address, true)) return null
  const at = address.indexOf('@')
  if (at <= 0 || address.indexOf('@', at + 1) >= 0) return null
  const domain = address.slice(at + 1)
  // A dot with a character on each side.
  return domain.slice(1, -1).includes('.') ? address : null
}

/** Exactly six ASCII digits; nothing is trimmed. */
export function isValidCode(text: string): boolean {
  return /^[0-9]{6}$/.test(text)
}
