import { describe, expect, it } from 'vitest'
import { argon2idAsync } from '@noble/hashes/argon2.js'
import { entropyToMnemonic } from '@scure/bip39'
import { wordlist } from '@scure/bip39/wordlists/english.js'
import {
  MALFORMED_RECOVERY_MESSAGE,
  WRONG_RECOVERY_MESSAGE,
  newAccountKey,
  newRecoveryWords,
  normalizeRecoveryWords,
  passphraseKey,
  unwrapWithPassphrase,
  unwrapWithRecovery,
  wrapWithPassphrase,
  wrapWithRecovery,
} from './keys'

describe('the passphrase wrap', () => {
  it('opens with the passphrase, in any Unicode form of it, and with nothing else', async () => {
    const keys = newAccountKey()
    const wrap = await wrapWithPassphrase(keys, 'Ｃafé 慢慢来')
    expect(wrap).toMatchObject({ kdf: 'argon2id', memory: 65536, passes: 3, lanes: 1 })
    const opened = await unwrapWithPassphrase(wrap, keys.keyId, 'Cafe\u0301 慢慢来')
    expect(opened?.keyId).toBe(keys.keyId)
    expect(await unwrapWithPassphrase(wrap, keys.keyId, 'Café 慢慢來')).toBeUndefined()
    // A wrap moved to another key id's slot does not open.
    expect(await unwrapWithPassphrase(wrap, '0'.repeat(16), 'Ｃafé 慢慢来')).toBeUndefined()
  })

  it('gives the same key from WebAssembly and from plain script', async () => {
    const salt = new Uint8Array(16).fill(3)
    const params = { memory: 64, passes: 2, lanes: 1 }
    const wasm = await passphraseKey('pass', salt, params)
    const plain = await argon2idAsync(new TextEncoder().encode('pass'), salt, {
      t: 2,
      m: 64,
      p: 1,
      dkLen: 32,
    })
    expect(Array.from(wasm)).toEqual(Array.from(plain))
  })
})

describe('the recovery key', () => {
  const keys = newAccountKey()
  const words = newRecoveryWords()
  const wrap = wrapWithRecovery(keys, words)

  it.each([
    ['as shown', words],
    ['in capitals, with commas and extra spaces', ` ${words.toUpperCase().replace(/ /g, ' ,  ')} `],
    [
      'by the first four letters of each word',
      words
        .split(' ')
        .map((w) => w.slice(0, 4))
        .join(' '),
    ],
  ])('opens %s', (_name, typed) => {
    const outcome = unwrapWithRecovery(wrap, keys.keyId, typed)
    expect('keys' in outcome && outcome.keys.keyId).toBe(keys.keyId)
  })

  it.each([
    ['eleven words', words.split(' ').slice(1).join(' '), MALFORMED_RECOVERY_MESSAGE],
    ['a word not on the list', words.replace(/^\S+/, 'tavoo'), MALFORMED_RECOVERY_MESSAGE],
    [
      'another real word (the checksum)',
      words
        .split(' ')
        .map((w, i) => (i === 0 ? (w === 'abandon' ? 'ability' : 'abandon') : w))
        .join(' '),
      WRONG_RECOVERY_MESSAGE,
    ],
    [
      'another recovery key',
      entropyToMnemonic(new Uint8Array(16).fill(9), wordlist),
      WRONG_RECOVERY_MESSAGE,
    ],
  ])('refuses %s', (_name, typed, message) => {
    expect(unwrapWithRecovery(wrap, keys.keyId, typed)).toEqual({ error: message })
  })

  it('reads only what is on the list', () => {
    expect(normalizeRecoveryWords('')).toBeUndefined()
    expect(normalizeRecoveryWords('abc '.repeat(12))).toBeUndefined()
  })
})
