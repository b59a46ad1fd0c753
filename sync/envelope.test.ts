import { describe, expect, it } from 'vitest'
import vectors from '../tests/vectors/envelopes.json'
import {
  deriveKeys,
  fromHex,
  isSizeStep,
  openRecord,
  openSetting,
  paddedLength,
  sealRecord,
  sealSetting,
  type SealedEntity,
} from './envelope'

const keys = deriveKeys(fromHex(vectors.accountKey))

describe('envelopes from the shared table', () => {
  it('derive the table key id from the account key', () => {
    expect(keys.keyId).toBe(vectors.keyId)
  })

  it.each(vectors.cases.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    const opened = openRecord(keys, c.entity as SealedEntity, c.envelope)
    if (c.page === 'refuse') {
      expect(opened).toEqual({ ok: false, problem: c.problem })
      return
    }
    expect(opened.ok).toBe(true)
    if (!opened.ok) return
    // Member order is part of the record: compare the text, not only the values.
    expect(JSON.stringify(opened.value)).toBe(JSON.stringify(c.plaintext))
    if (c.page === 'stale') expect(opened.value.updatedAt).toBeLessThan(c.after!.updatedAt)
  })

  it('open the sealed setting only under its own name', () => {
    const { name, value, sealed } = vectors.setting
    expect(openSetting(keys, name, sealed)).toEqual({ ok: true, value })
    expect(openSetting(keys, 'showCompleted', sealed)).toEqual({ ok: false, problem: 'tampered' })
  })

  it('refuse an over-large envelope by its shape', () => {
    const good = vectors.cases[0]!.envelope
    const sealed = 'A'.repeat(vectors.oversize.sealedChars)
    expect(openRecord(keys, 'todo', { ...good, sealed }).ok).toBe(false)
  })
})

describe('sealing', () => {
  it('pads to size steps, so lengths say little', () => {
    const lengths = [0, 1, 254, 255, 256, 4094, 4095, 4096, 10000]
    expect(lengths.map(paddedLength)).toEqual([256, 256, 256, 256, 512, 4096, 4096, 8192, 12288])
    for (const n of lengths) expect(isSizeStep(paddedLength(n))).toBe(true)
    const short = sealRecord(keys, 'todo', { id: 'a', title: 'x', version: 1 })
    const longer = sealRecord(keys, 'todo', { id: 'a', title: 'x'.repeat(150), version: 1 })
    expect(short.sealed.length).toBe(longer.sealed.length)
  })

  it('round-trips records with odd members and settings of any JSON value', () => {
    const odd = { id: 'z', title: 7, extra: { nested: [1, '二'] }, deletedAt: 5 }
    const envelope = sealRecord(keys, 'category', odd)
    expect(envelope).toMatchObject({ id: 'z', version: 1, updatedAt: 0, deletedAt: 5 })
    expect(openRecord(keys, 'category', envelope)).toEqual({ ok: true, value: odd })
    for (const value of [true, 'due', null, { a: [1] }])
      expect(openSetting(keys, 'k', sealSetting(keys, 'k', value))).toEqual({ ok: true, value })
  })

  it('uses a fresh nonce every time', () => {
    const record = { id: 'a', title: 'same', version: 1 }
    expect(sealRecord(keys, 'todo', record).sealed).not.toBe(
      sealRecord(keys, 'todo', record).sealed,
    )
  })
})
