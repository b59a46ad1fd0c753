import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import {
  MAX_EMAIL_BYTES,
  MAX_ID_BYTES,
  MAX_RECORD_BYTES,
  RULE_MESSAGES,
  cutText,
  isValidCode,
  parseAccountEmail,
  recordProblem,
  utf8Length,
  wellFormed,
  wellFormedValue,
} from './rules'

// The table the service's tests read too.
interface Table {
  checkOrder: string[]
  messages: Record<string, string>
  limits: { maxIdBytes: number; maxRecordBytes: number; maxEmailBytes: number }
  records: {
    name: string
    entity: string
    entityId?: string
    payload: string
    pad?: { member: string; bytes: number }
    ok: boolean
    code?: string
  }[]
  emails: { input: string; normalized: string | null }[]
  codes: { input: string; ok: boolean }[]
}

const table = JSON.parse(
  readFileSync(new URL('../tests/vectors/sync-rules.json', import.meta.url), 'utf8'),
) as Table

describe('the shared rule table', () => {
  it('has the limits and messages the page uses', () => {
    expect(table.limits).toEqual({
      maxIdBytes: MAX_ID_BYTES,
      maxRecordBytes: MAX_RECORD_BYTES,
      maxEmailBytes: MAX_EMAIL_BYTES,
    })
    expect(RULE_MESSAGES).toEqual(table.messages)
    expect(Object.keys(RULE_MESSAGES)).toEqual(table.checkOrder)
  })

  it.each(table.records.map((c) => [c.name, c] as const))('record: %s', (_, c) => {
    const payload = JSON.parse(c.payload) as unknown
    if (c.pad) (payload as Record<string, unknown>)[c.pad.member] = 'x'.repeat(c.pad.bytes)
    expect(recordProblem(c.entityId, payload)).toBe(c.ok ? null : c.code)
  })

  it.each(table.emails.map((c) => [JSON.stringify(c.input).slice(0, 60), c] as const))(
    'e-mail: %s',
    (_, c) => {
      expect(parseAccountEmail(c.input)).toBe(c.normalized)
    },
  )

  it.each(table.codes.map((c) => [JSON.stringify(c.input), c] as const))('code: %s', (_, c) => {
    expect(isValidCode(c.input)).toBe(c.ok)
  })
})

describe('well-formed text', () => {
  it.each([
    ['plain', 'abc', 'abc'],
    ['a pair', 'a\ud83d\ude00b', 'a\ud83d\ude00b'],
    ['lone high at the end', 'ab\ud83d', 'ab\ufffd'],
    ['lone low', 'a\ude00b', 'a\ufffdb'],
    ['reversed pair', '\ude00\ud83d', '\ufffd\ufffd'],
    ['two highs then a low', '\ud83d\ud83d\ude00', '\ufffd\ud83d\ude00'],
  ])('%s', (_, input, output) => {
    expect(wellFormed(input)).toBe(output)
    expect(utf8Length(input)).toBe(Buffer.byteLength(output))
  })

  it('repairs strings and member names deep inside, and leaves clean values untouched', () => {
    const clean = { id: 't', list: [1, { k: 'v' }] }
    expect(wellFormedValue(clean)).toBe(clean)
    const dirty = { id: 't', title: 'x\ud83d', deep: [{ '\udc00': ['\ud800'] }], n: 1 }
    expect(wellFormedValue(dirty)).toEqual({
      id: 't',
      title: 'x\ufffd',
      deep: [{ '\ufffd': ['\ufffd'] }],
      n: 1,
    })
    expect(dirty.title).toBe('x\ud83d')
    expect(recordProblem('t', wellFormedValue(dirty))).toBeNull()
  })
})

describe('cutText', () => {
  it.each([
    ['short text stays', 'abc', 5, 'abc'],
    ['cut between units', 'abcdef', 4, 'abcd'],
    ['a pair at the cut is left out whole', 'abc\ud83d\ude00', 4, 'abc'],
    ['a pair just inside stays', 'ab\ud83d\ude00c', 4, 'ab\ud83d\ude00'],
    ['limit zero', '\ud83d\ude00', 0, ''],
  ])('%s', (_, text, limit, expected) => {
    expect(cutText(text, limit)).toBe(expected)
  })
})
