// Pairing: a device that holds the account key hands it to a new one through a mailbox on the
// service. Both make an X25519 key pair; the key travels sealed under their shared secret; both
// show a six-digit confirmation made from the two public keys, so a service that swaps in keys
// of its own gives the two screens different numbers. docs/api.md has the exchange.
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js'
import { x25519 } from '@noble/curves/ed25519.js'
import { hkdf } from '@noble/hashes/hkdf.js'
import { sha256 } from '@noble/hashes/sha2.js'
import type { Pinia } from 'pinia'
import { serviceClientFor } from './context'
import {
  KEY_BYTES,
  NONCE_BYTES,
  deriveKeys,
  fromBase64Url,
  randomBytes,
  toBase64Url,
  type AccountKeys,
} from './envelope'
import { isObject } from './replies'
import { useVaultStore } from './vault'

export const PAIRING_FAILED_MESSAGE = '配对没有完成：收到的密钥无法打开，请重新开始配对'
export const PAIRING_MALFORMED_MESSAGE = '同步服务的配对回复无法识别，请重新开始配对'
export const PAIRING_OTHER_KEY_MESSAGE =
  '收到的密钥不是此账号当前的密钥，请在已解锁的设备上重新配对'

const encoder = new TextEncoder()

export interface KeyPair {
  secretKey: Uint8Array
  publicKey: Uint8Array
}

export function newKeyPair(): KeyPair {
  const secretKey = randomBytes(32)
  return { secretKey, publicKey: x25519.getPublicKey(secretKey) }
}

function joined(a: Uint8Array, b: Uint8Array): Uint8Array {
  const out = new Uint8Array(a.length + b.length)
  out.set(a)
  out.set(b, a.length)
  return out
}

/** The six digits both screens show, from the new device's key and the holder's, as "123 456". */
export function confirmationOf(newKey: Uint8Array, holderKey: Uint8Array): string {
  const digest = sha256(joined(encoder.encode('tavo pairing'), joined(newKey, holderKey)))
  const n = ((digest[0]! << 24) | (digest[1]! << 16) | (digest[2]! << 8) | digest[3]!) >>> 0
  const digits = String(n % 1_000_000).padStart(6, '0')
  return `${digits.slice(0, 3)} ${digits.slice(3)}`
}

/** The box key of the exchange: HKDF of the X25519 secret, salted with both public keys. */
function pairingKey(
  secretKey: Uint8Array,
  peerKey: Uint8Array,
  newKey: Uint8Array,
  holderKey: Uint8Array,
): Uint8Array {
  const shared = x25519.getSharedSecret(secretKey, peerKey)
  return hkdf(sha256, shared, joined(newKey, holderKey), encoder.encode('tavo pairing 1'), 32)
}

/** The holder's side: the account key sealed for the new device. */
export function sealForNewDevice(keys: AccountKeys, holder: KeyPair, newKey: Uint8Array): string {
  const key = pairingKey(holder.secretKey, newKey, newKey, holder.publicKey)
  const nonce = randomBytes(NONCE_BYTES)
  const box = xchacha20poly1305(key, nonce, encoder.encode(`tavo-pair|${keys.keyId}`)).encrypt(
    keys.accountKey,
  )
  return toBase64Url(joined(nonce, box))
}

/** The new device's side: the account key, or undefined when the box does not open. */
export function openFromHolder(
  own: KeyPair,
  holderKey: Uint8Array,
  sealed: string,
  keyId: string,
): AccountKeys | undefined {
  const bytes = fromBase64Url(sealed)
  if (!bytes || bytes.length !== NONCE_BYTES + KEY_BYTES + 16) return undefined
  const key = pairingKey(own.secretKey, holderKey, own.publicKey, holderKey)
  try {
    const accountKey = xchacha20poly1305(
      key,
      bytes.subarray(0, NONCE_BYTES),
      encoder.encode(`tavo-pair|${keyId}`),
    ).decrypt(bytes.subarray(NONCE_BYTES))
    const keys = deriveKeys(accountKey)
    return keys.keyId === keyId ? keys : undefined
  } catch {
    return undefined
  }
}

function keyOf(body: unknown, member: string): Uint8Array {
  const text = isObject(body) ? body[member] : undefined
  const bytes = typeof text === 'string' ? fromBase64Url(text) : undefined
  if (!bytes || bytes.length !== 32) throw new Error(PAIRING_MALFORMED_MESSAGE)
  return bytes
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  return a.length === b.length && a.every((byte, i) => byte === b[i])
}

export interface NewDeviceStep {
  /** Set once the holder joined and this device revealed its key. */
  confirmation?: string
  /** Set once the holder sent the key; take it with `accept` after the person compared. */
  sealed?: string
}

/** The new device: opens a mailbox with a commitment to its key, and follows it. */
export async function openPairing(pinia?: Pinia) {
  const client = serviceClientFor(pinia)
  const own = newKeyPair()
  const reply = await client.post('/pairing', { commitment: toBase64Url(sha256(own.publicKey)) })
  if (!isObject(reply) || typeof reply.code !== 'string' || typeof reply.expiresAt !== 'number')
    throw new Error(PAIRING_MALFORMED_MESSAGE)
  const code = reply.code
  let holderKey: Uint8Array | undefined
  let revealed = false
  return {
    code: `${code.slice(0, 4)}-${code.slice(4)}`,
    expiresAt: reply.expiresAt,
    /** Asks the mailbox once; reveals this device's key once a holder has joined. */
    async poll(): Promise<NewDeviceStep> {
      const state = await client.get(`/pairing/poll?code=${encodeURIComponent(code)}`)
      if (!isObject(state) || state.state === 'waiting') return {}
      const heard = keyOf(state, 'holderKey')
      // The holder's key is fixed from the moment this device reveals its own.
      if (holderKey && !sameBytes(holderKey, heard)) throw new Error(PAIRING_FAILED_MESSAGE)
      holderKey = heard
      if (!revealed) {
        await client.post('/pairing/reveal', { code, publicKey: toBase64Url(own.publicKey) })
        revealed = true
      }
      const step: NewDeviceStep = { confirmation: confirmationOf(own.publicKey, holderKey) }
      if (state.state === 'delivered' && typeof state.sealed === 'string')
        step.sealed = state.sealed
      return step
    },
    /** After the person saw the same number on both screens: takes the key. */
    async accept(sealed: string): Promise<void> {
      if (!holderKey) throw new Error(PAIRING_FAILED_MESSAGE)
      const vault = useVaultStore(pinia)
      await vault.refresh()
      const keyId = vault.info?.keyId ?? ''
      const keys = openFromHolder(own, holderKey, sealed, keyId)
      if (!keys) throw new Error(PAIRING_FAILED_MESSAGE)
      await vault.adopt(keys, { revision: vault.info?.revision ?? 0 })
    },
  }
}

/** The device that holds the key: joins the mailbox whose code the new device shows. */
export async function joinPairing(typedCode: string, pinia?: Pinia) {
  const client = serviceClientFor(pinia)
  const vault = useVaultStore(pinia)
  const keys = vault.keysForPairing()
  const own = newKeyPair()
  const code = typedCode.replace(/[\s-]/g, '').toUpperCase()
  const joined = await client.post('/pairing/join', { code, publicKey: toBase64Url(own.publicKey) })
  const commitment = keyOf(joined, 'commitment')
  let newKey: Uint8Array | undefined
  return {
    /** Asks the mailbox once: the confirmation once the new device revealed a key that keeps
     * its commitment. */
    async poll(): Promise<string | undefined> {
      const state = await client.get(`/pairing/poll?code=${encodeURIComponent(code)}`)
      if (!isObject(state) || (state.state !== 'revealed' && state.state !== 'delivered'))
        return undefined
      const heard = keyOf(state, 'newKey')
      if (!sameBytes(sha256(heard), commitment)) throw new Error(PAIRING_FAILED_MESSAGE)
      newKey = heard
      return confirmationOf(newKey, own.publicKey)
    },
    /** After the person saw the same number on both screens. */
    async deliver(): Promise<void> {
      if (!newKey) throw new Error(PAIRING_FAILED_MESSAGE)
      await client.post('/pairing/deliver', { code, sealed: sealForNewDevice(keys, own, newKey) })
    },
  }
}
