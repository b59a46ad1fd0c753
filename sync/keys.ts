// The account key and its two wraps. The account key is random, made by the device that
// switches encryption on; the service only ever holds it wrapped: by a key derived from the
// passphrase with Argon2id, and by a recovery key shown once as words. docs/api.md has the
// formats.
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js'
import { hkdf } from '@noble/hashes/hkdf.js'
import { sha256 } from '@noble/hashes/sha2.js'
import { entropyToMnemonic, mnemonicToEntropy } from '@scure/bip39'
import { wordlist } from '@scure/bip39/wordlists/english.js'
import { argon2idAsync } from '@noble/hashes/argon2.js'
import { argon2id } from 'hash-wasm'
import {
  KEY_BYTES,
  NONCE_BYTES,
  deriveKeys,
  fromBase64Url,
  randomBytes,
  toBase64Url,
  type AccountKeys,
} from './envelope'

/**
 * Argon2id's cost: 64 MiB and 3 passes on one lane. A desktop browser takes about a quarter of
 * a second (bench/ prints it in chromium and in the desktop app); a mid-range phone three to
 * four times that, about a second. Memory is what makes guessing dear on graphics cards, so it
 * is as high as a phone's browser tab bears; one lane, because WebAssembly here runs on one
 * thread. The parameters travel with the wrap, so they can rise later without a new key.
 */
export const ARGON2_PARAMS = { memory: 65536, passes: 3, lanes: 1 } as const

export interface PassphraseWrap {
  kdf: 'argon2id'
  memory: number
  passes: number
  lanes: number
  salt: string
  nonce: string
  wrapped: string
}

export interface RecoveryWrap {
  nonce: string
  wrapped: string
}

export interface VaultSlot {
  keyId: string
  passphrase: PassphraseWrap
  recovery: RecoveryWrap
}

export const WRONG_PASSPHRASE_MESSAGE = '密码短语不正确，请重试'
export const WRONG_RECOVERY_MESSAGE = '恢复密钥不正确，请检查每个单词'
export const MALFORMED_RECOVERY_MESSAGE = '恢复密钥应为 12 个英文单词，请检查拼写'
export const SHORT_PASSPHRASE_MESSAGE = '密码短语至少需要 8 个字符'
export const MIN_PASSPHRASE_LENGTH = 8

const encoder = new TextEncoder()

function seal(key: Uint8Array, plain: Uint8Array, ad: string): { nonce: string; wrapped: string } {
  const nonce = randomBytes(NONCE_BYTES)
  const wrapped = xchacha20poly1305(key, nonce, encoder.encode(ad)).encrypt(plain)
  return { nonce: toBase64Url(nonce), wrapped: toBase64Url(wrapped) }
}

function open(key: Uint8Array, box: { nonce: string; wrapped: string }, ad: string) {
  const nonce = fromBase64Url(box.nonce)
  const wrapped = fromBase64Url(box.wrapped)
  if (!nonce || !wrapped || nonce.length !== NONCE_BYTES) return undefined
  try {
    const key32 = xchacha20poly1305(key, nonce, encoder.encode(ad)).decrypt(wrapped)
    return key32.length === KEY_BYTES ? key32 : undefined
  } catch {
    return undefined
  }
}

export function newAccountKey(): AccountKeys {
  return deriveKeys(randomBytes(KEY_BYTES))
}

/** The passphrase as a key: Argon2id over its NFKC form, so the same text typed on another
 * keyboard (full-width letters, composed accents) gives the same key. */
export async function passphraseKey(
  passphrase: string,
  salt: Uint8Array,
  params: { memory: number; passes: number; lanes: number } = ARGON2_PARAMS,
): Promise<Uint8Array> {
  const password = passphrase.normalize('NFKC')
  try {
    return await argon2id({
      password,
      salt,
      parallelism: params.lanes,
      iterations: params.passes,
      memorySize: params.memory,
      hashLength: KEY_BYTES,
      outputType: 'binary',
    })
  } catch {
    // Where WebAssembly is refused (a policy without 'wasm-unsafe-eval', a locked-down
    // browser, each names it its own way), the same function in plain script: the same key,
    // several times slower.
    return argon2idAsync(new TextEncoder().encode(password), salt, {
      t: params.passes,
      m: params.memory,
      p: params.lanes,
      dkLen: KEY_BYTES,
    })
  }
}

export async function wrapWithPassphrase(
  keys: AccountKeys,
  passphrase: string,
): Promise<PassphraseWrap> {
  const salt = randomBytes(16)
  const kek = await passphraseKey(passphrase, salt)
  return {
    kdf: 'argon2id',
    ...ARGON2_PARAMS,
    salt: toBase64Url(salt),
    ...seal(kek, keys.accountKey, `tavo-wrap|passphrase|${keys.keyId}`),
  }
}

/** The account key, or undefined when the passphrase is not the one it was wrapped with. */
export async function unwrapWithPassphrase(
  wrap: PassphraseWrap,
  keyId: string,
  passphrase: string,
): Promise<AccountKeys | undefined> {
  const salt = fromBase64Url(wrap.salt)
  if (!salt) return undefined
  const kek = await passphraseKey(passphrase, salt, wrap)
  const key = open(kek, wrap, `tavo-wrap|passphrase|${keyId}`)
  if (!key) return undefined
  const keys = deriveKeys(key)
  return keys.keyId === keyId ? keys : undefined
}

function recoveryKek(entropy: Uint8Array): Uint8Array {
  return hkdf(sha256, entropy, undefined, encoder.encode('tavo recovery 1'), KEY_BYTES)
}

/** A new recovery key: 128 random bits as 12 words of the BIP-39 English list. */
export function newRecoveryWords(): string {
  return entropyToMnemonic(randomBytes(16), wordlist)
}

export function wrapWithRecovery(keys: AccountKeys, words: string): RecoveryWrap {
  return seal(
    recoveryKek(mnemonicToEntropy(words, wordlist)),
    keys.accountKey,
    `tavo-wrap|recovery|${keys.keyId}`,
  )
}

/** The words as typed: any case and spacing, and each word by its first four letters, as the
 * list is made so that four letters tell every word apart. */
export function normalizeRecoveryWords(typed: string): string | undefined {
  const words = typed
    .toLowerCase()
    .split(/[\s,，、.;]+/u)
    .filter(Boolean)
  if (words.length !== 12) return undefined
  const full: string[] = []
  for (const word of words) {
    const found =
      wordlist.find((w) => w === word) ??
      (word.length >= 4 ? wordlist.find((w) => w.startsWith(word.slice(0, 4))) : undefined)
    if (!found) return undefined
    full.push(found)
  }
  return full.join(' ')
}

export type RecoveryOutcome = { keys: AccountKeys } | { error: string }

export function unwrapWithRecovery(
  wrap: RecoveryWrap,
  keyId: string,
  typed: string,
): RecoveryOutcome {
  const words = normalizeRecoveryWords(typed)
  if (!words) return { error: MALFORMED_RECOVERY_MESSAGE }
  let entropy: Uint8Array
  try {
    entropy = mnemonicToEntropy(words, wordlist)
  } catch {
    // The last word carries a checksum: a word mistyped into another real word lands here.
    return { error: WRONG_RECOVERY_MESSAGE }
  }
  const key = open(recoveryKek(entropy), wrap, `tavo-wrap|recovery|${keyId}`)
  if (!key) return { error: WRONG_RECOVERY_MESSAGE }
  const keys = deriveKeys(key)
  return keys.keyId === keyId ? { keys } : { error: WRONG_RECOVERY_MESSAGE }
}

function isBox(value: unknown): value is { nonce: string; wrapped: string } {
  return (
    value !== null &&
    typeof value === 'object' &&
    typeof (value as { nonce?: unknown }).nonce === 'string' &&
    typeof (value as { wrapped?: unknown }).wrapped === 'string'
  )
}

/** The wrapped key as `GET /vault/key` answers it, or undefined when it is not that. */
export function readSlot(body: unknown): (VaultSlot & { revision: number }) | undefined {
  if (body === null || typeof body !== 'object') return undefined
  const o = body as Record<string, unknown>
  const p = (isBox(o.passphrase) ? o.passphrase : undefined) as Record<string, unknown> | undefined
  if (
    typeof o.keyId !== 'string' ||
    typeof o.revision !== 'number' ||
    !p ||
    p.kdf !== 'argon2id' ||
    typeof p.salt !== 'string' ||
    typeof p.memory !== 'number' ||
    typeof p.passes !== 'number' ||
    typeof p.lanes !== 'number' ||
    !isBox(o.recovery)
  )
    return undefined
  return {
    keyId: o.keyId,
    revision: o.revision,
    passphrase: p as unknown as PassphraseWrap,
    recovery: o.recovery,
  }
}
