import { describe, expect, it, vi } from 'vitest'
import { LocalChangeNotifier } from './localChangeNotifier'
import { COLOR_KEYS, newId, nextColor, templateId, trimText } from './records'
import { freshContext } from './testing'

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/

describe('newId', () => {
  it.each([
    ['randomUUID', globalThis.crypto],
    ['getRandomValues only', { getRandomValues: globalThis.crypto.getRandomValues.bind(crypto) }],
    ['no secure source', {}],
  ])('makes lower-case version 4 UUIDs from %s', (_name, source) => {
    const ids = new Set(Array.from({ length: 200 }, () => newId(source)))
    expect(ids.size).toBe(200)
    for (const id of ids) expect(id).toMatch(UUID_V4)
  })

  it.each([
    [0, '00000000-0000-4000-8000-000000000000'],
    [0.999999, 'ffffffff-ffff-4fff-bfff-ffffffffffff'],
  ])('fills the template from the generator (%s)', (value, expected) => {
    expect(templateId(() => value)).toBe(expected)
  })
})

describe('trimText', () => {
  it.each([
    ['  买菜  ', '买菜'],
    ['\u3000\u00a0买 菜\t\v\f', '买 菜'],
    ['\ufeff\n\r\u2028\u2029x\u2029', 'x'],
    ['\u2003\u202f\u205fx', 'x'],
    ['a\u200bb', 'a\u200bb'],
    ['   ', ''],
    [42, ''],
    [null, ''],
  ])('%j becomes %j', (input, expected) => {
    expect(trimText(input)).toBe(expected)
  })
})

describe('nextColor', () => {
  it('steps through the cycle and wraps to mint', () => {
    expect(COLOR_KEYS.map(nextColor)).toEqual(['peach', 'butter', 'lilac', 'sky', 'mint'])
  })
  it.each(['red', '', null, 3])('gives mint for %j', (value) => {
    expect(nextColor(value)).toBe('mint')
  })
})

describe('LocalChangeNotifier', () => {
  it('calls each listener once, in order, and forgets removed ones', () => {
    const notifier = new LocalChangeNotifier()
    const calls: string[] = []
    const a = () => calls.push('a')
    const b = () => calls.push('b')
    notifier.subscribe(a)
    const offB = notifier.subscribe(b)
    notifier.subscribe(a)
    notifier.notify()
    offB()
    offB()
    notifier.notify()
    expect(calls).toEqual(['a', 'b', 'a'])
  })

  it('keeps notifying the rest when one listener throws', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const notifier = new LocalChangeNotifier()
    const after = vi.fn()
    notifier.subscribe(() => {
      throw new Error('boom')
    })
    notifier.subscribe(after)
    expect(() => notifier.notify()).not.toThrow()
    expect(after).toHaveBeenCalledOnce()
  })
})

describe('LocalDatabase', () => {
  it('reads whole tables in key order and hands out copies', async () => {
    const { db } = freshContext()
    await db.settings.bulkPut([
      { key: 'b', value: { deep: [1] } },
      { key: 'a', value: 1 },
    ])
    const first = await db.settings.toArray()
    expect(first.map((r) => r.key)).toEqual(['a', 'b'])
    ;(first[1]!.value as { deep: number[] }).deep.push(2)
    expect((await db.settings.get('b'))!.value).toEqual({ deep: [1] })
  })

  it('keeps every transaction write or none', async () => {
    const { db } = freshContext()
    await db.metadata.put({ key: 'k', value: 'old' })
    await expect(
      db.transaction('rw', db.metadata, db.settings, async () => {
        await db.metadata.put({ key: 'k', value: 'new' })
        await db.settings.add({ key: 's', value: 1 })
        await db.settings.add({ key: 's', value: 2 })
      }),
    ).rejects.toThrow()
    expect(await db.metadata.get('k')).toEqual({ key: 'k', value: 'old' })
    expect(await db.settings.count()).toBe(0)
  })
})
