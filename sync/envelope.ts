// Envelopes: how a record of an encrypted account travels. The clear members are what the
// service needs to merge and count; everything else is sealed with XChaCha20-Poly1305, whose
// associated data binds the clear members and the entity, so the service cannot edit, swap or
// relabel a record without the device noticing. The format is in docs/api.md.
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js'
import { hkdf } from '@noble/hashes/hkdf.js'
import { sha256 } from '@noble/hashes/sha2.js'

export const ENVELOPE_FORMAT = 1
export const NONCE_BYTES = 24
export const TAG_BYTES = 16
export const KEY_BYTES = 32

export type SealedEntity = 'todo' | 'category' | 'setting'

export interface Envelope {
  id: string
  version: number
  updatedAt: number
  deletedAt: number | null
  format: number
  keyId: string
  sealed: string
}

/** A setting's value on an encrypted account. */
export interface SealedValue {
  format: number
  keyId: string
  sealed: string
}

/** The account key and what is derived from it. */
export interface AccountKeys {
  accountKey: Uint8Array
  keyId: string
  recordKey: Uint8Array
}

/** Why an envelope was not opened. */
export type EnvelopeProblem = 'shape' | 'wrongKey' | 'tampered'

export const ENVELOPE_PROBLEM_MESSAGES: Record<EnvelopeProblem, string> = {
  shape: '云端的一项加密内容格式不正确',
  wrongKey: '云端的一项内容用另一把密钥加密，此设备无法解密',
  tampered: '云端的一项加密内容已损坏或被改动，无法解密',
}

export type Opened<T> = { ok: true; value: T } | { ok: false; problem: EnvelopeProblem }

const encoder = new TextEncoder()
const decoder = new TextDecoder('utf-8', { fatal: true })

export function toHex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
}

export function fromHex(hex: string): Uint8Array {
  if (!/^(?:[0-9a-f]{2})*$/.test(hex)) throw new Error('not hexadecimal')
  const out = new Uint8Array(hex.length / 2)
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.slice(i * 2, i * 2 + 2), 16)
  return out
}

const B64URL = /^[A-Za-z0-9_-]*$/

export function toBase64Url(bytes: Uint8Array): string {
  let binary = ''
  for (let i = 0; i < bytes.length; i += 0x8000)
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
}

/** The bytes of base64url text without padding, or undefined when it is not such text. */
export function fromBase64Url(text: string): Uint8Array | undefined {
  if (!B64URL.test(text) || text.length % 4 === 1) return undefined
  const binary = atob(text.replace(/-/g, '+').replace(/_/g, '/'))
  const out = new Uint8Array(binary.length)
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i)
  return out
}

export function randomBytes(length: number): Uint8Array {
  return crypto.getRandomValues(new Uint8Array(length))
}

export function deriveKeys(accountKey: Uint8Array): AccountKeys {
  if (accountKey.length !== KEY_BYTES) throw new Error('an account key has 32 bytes')
  const id = hkdf(sha256, accountKey, undefined, encoder.encode('tavo key id'), 8)
  return {
    accountKey,
    keyId: toHex(id),
    recordKey: hkdf(sha256, accountKey, undefined, encoder.encode('tavo records 1'), KEY_BYTES),
  }
}

/** The padded length of a plaintext of `length` bytes (with its end marker). */
export function paddedLength(length: number): number {
  const step = length + 1 <= 4096 ? 256 : 4096
  return Math.ceil((length + 1) / step) * step
}

/** Whether `length` bytes of padded plaintext is one of the size steps. */
export function isSizeStep(length: number): boolean {
  return length > 0 && (length <= 4096 ? length % 256 === 0 : length % 4096 === 0)
}

function pad(bytes: Uint8Array): Uint8Array {
  const out = new Uint8Array(paddedLength(bytes.length))
  out.set(bytes)
  out[bytes.length] = 0x80
  return out
}

function unpad(bytes: Uint8Array): Uint8Array | undefined {
  let end = bytes.length - 1
  while (end >= 0 && bytes[end] === 0) end--
  return end >= 0 && bytes[end] === 0x80 ? bytes.subarray(0, end) : undefined
}

interface ClearMembers {
  id: string
  version: number
  updatedAt: number
  deletedAt: number | null
}

/** A record's clear members as they travel: a missing version is 1, a missing time 0. */
export function clearMembersOf(record: Record<string, unknown>): ClearMembers {
  const int = (value: unknown, fallback: number) =>
    typeof value === 'number' && Number.isSafeInteger(value) ? value : fallback
  return {
    id: String(record.id),
    version: int(record.version, 1),
    updatedAt: int(record.updatedAt, 0),
    deletedAt: typeof record.deletedAt === 'number' ? int(record.deletedAt, 0) : null,
  }
}

function associatedData(entity: SealedEntity, clear: ClearMembers, keyId: string): Uint8Array {
  const bound = [clear.id, clear.version, clear.updatedAt, clear.deletedAt, keyId]
  return encoder.encode(`tavo-e2e|${ENVELOPE_FORMAT}|${entity}|${JSON.stringify(bound)}`)
}

function seal(keys: AccountKeys, plain: Uint8Array, ad: Uint8Array, nonce?: Uint8Array): string {
  const n = nonce ?? randomBytes(NONCE_BYTES)
  const box = xchacha20poly1305(keys.recordKey, n, ad).encrypt(pad(plain))
  const out = new Uint8Array(NONCE_BYTES + box.length)
  out.set(n)
  out.set(box, NONCE_BYTES)
  return toBase64Url(out)
}

function unseal(keys: AccountKeys, sealed: string, ad: Uint8Array): Opened<unknown> {
  const bytes = fromBase64Url(sealed)
  if (!bytes || !isSizeStep(bytes.length - NONCE_BYTES - TAG_BYTES)) return fail('shape')
  let padded: Uint8Array
  try {
    padded = xchacha20poly1305(keys.recordKey, bytes.subarray(0, NONCE_BYTES), ad).decrypt(
      bytes.subarray(NONCE_BYTES),
    )
  } catch {
    return fail('tampered')
  }
  const plain = unpad(padded)
  if (!plain) return fail('tampered')
  try {
    return { ok: true, value: JSON.parse(decoder.decode(plain)) as unknown }
  } catch {
    return fail('tampered')
  }
}

function fail(problem: EnvelopeProblem): { ok: false; problem: EnvelopeProblem } {
  return { ok: false, problem }
}

/** Seals a whole record (member order kept). `nonce` only for fixed test vectors. */
export function sealRecord(
  keys: AccountKeys,
  entity: SealedEntity,
  record: Record<string, unknown>,
  nonce?: Uint8Array,
): Envelope {
  const clear = clearMembersOf(record)
  const sealed = seal(
    keys,
    encoder.encode(JSON.stringify(record)),
    associatedData(entity, clear, keys.keyId),
    nonce,
  )
  return { ...clear, format: ENVELOPE_FORMAT, keyId: keys.keyId, sealed }
}

const ENVELOPE_MEMBERS = ['id', 'version', 'updatedAt', 'deletedAt', 'format', 'keyId', 'sealed']

function isSafe(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value)
}

/** Whether `value` has the envelope's shape (it may still fail to open). */
export function isEnvelope(value: unknown): value is Envelope {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false
  const o = value as Record<string, unknown>
  const keys = Object.keys(o)
  return (
    keys.length === ENVELOPE_MEMBERS.length &&
    ENVELOPE_MEMBERS.every((k) => k in o) &&
    typeof o.id === 'string' &&
    isSafe(o.version) &&
    isSafe(o.updatedAt) &&
    (o.deletedAt === null || isSafe(o.deletedAt)) &&
    o.format === ENVELOPE_FORMAT &&
    typeof o.keyId === 'string' &&
    /^[0-9a-f]{16}$/.test(o.keyId) &&
    typeof o.sealed === 'string'
  )
}

/** Whether a record as it came from the service looks sealed (any format). */
export function looksSealed(value: unknown): boolean {
  return value !== null && typeof value === 'object' && 'sealed' in value && 'keyId' in value
}

/** Opens an envelope of `entity`; the record comes back exactly as it was sealed. */
export function openRecord(
  keys: AccountKeys,
  entity: SealedEntity,
  envelope: unknown,
): Opened<Record<string, unknown>> {
  if (!isEnvelope(envelope)) return fail('shape')
  if (envelope.keyId !== keys.keyId) return fail('wrongKey')
  const opened = unseal(keys, envelope.sealed, associatedData(entity, envelope, keys.keyId))
  if (!opened.ok) return opened
  const record = opened.value
  if (record === null || typeof record !== 'object' || Array.isArray(record))
    return fail('tampered')
  const inner = clearMembersOf(record as Record<string, unknown>)
  // The tag already binds the clear members; a sealed record that disagrees with them was
  // sealed wrongly, and is not taken.
  if (
    (record as { id?: unknown }).id !== envelope.id ||
    inner.version !== envelope.version ||
    inner.updatedAt !== envelope.updatedAt ||
    inner.deletedAt !== envelope.deletedAt
  )
    return fail('tampered')
  return { ok: true, value: record as Record<string, unknown> }
}

const SETTING_CLEAR = (name: string): ClearMembers => ({
  id: name,
  version: 0,
  updatedAt: 0,
  deletedAt: null,
})

export function sealSetting(
  keys: AccountKeys,
  name: string,
  value: unknown,
  nonce?: Uint8Array,
): SealedValue {
  const plain = encoder.encode(JSON.stringify(value === undefined ? null : value))
  const ad = associatedData('setting', SETTING_CLEAR(name), keys.keyId)
  return { format: ENVELOPE_FORMAT, keyId: keys.keyId, sealed: seal(keys, plain, ad, nonce) }
}

export function isSealedValue(value: unknown): value is SealedValue {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false
  const o = value as Record<string, unknown>
  return (
    Object.keys(o).length === 3 &&
    o.format === ENVELOPE_FORMAT &&
    typeof o.keyId === 'string' &&
    typeof o.sealed === 'string'
  )
}

export function openSetting(keys: AccountKeys, name: string, value: unknown): Opened<unknown> {
  if (!isSealedValue(value)) return fail('shape')
  if (value.keyId !== keys.keyId) return fail('wrongKey')
  return unseal(keys, value.sealed, associatedData('setting', SETTING_CLEAR(name), keys.keyId))
}
