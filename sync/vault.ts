import { defineStore, getActivePinia, type Pinia } from 'pinia'
import { ref, shallowRef } from 'vue'
import { contextFor } from '../core/context'
import { ACCOUNT_USER_ID, getMetadata, setMetadata } from '../core/settings'
import { serviceClientFor } from './context'
import {
  ENVELOPE_PROBLEM_MESSAGES,
  deriveKeys,
  fromHex,
  isSealedValue,
  looksSealed,
  openRecord,
  openSetting,
  sealRecord,
  sealSetting,
  toHex,
  type AccountKeys,
  type Envelope,
  type EnvelopeProblem,
  type SealedEntity,
} from './envelope'
import { isObject } from './replies'
import { clearAccountKey, insideShell, readAccountKey, storeAccountKey } from '../core/host'
import { MemoryTokenStore, PageStorageTokenStore, pageStorage, type TokenStore } from './token'

/** Metadata: what this device knows of the account's encryption (JSON), or the empty string. */
export const E2E_ACCOUNT = 'e2e_account'
/** Metadata: "sealing" while switching on has not yet sealed every record of the account. */
export const E2E_STAGE = 'e2e_stage'
/** Metadata: the records the cloud holds that this device could not open (JSON list). */
export const E2E_ASIDE = 'e2e_aside'
/** The page storage key of the account key in a browser. */
export const ACCOUNT_KEY_STORAGE_KEY = 'tavo-account-key'
/** Records kept aside are named up to this many; more are only counted. */
export const MAX_ASIDE = 200

export const LOCKED_MESSAGE =
  '此账号已开启端到端加密：请在「设置与数据」中输入密码短语解锁此设备，再继续同步'
export const VAULT_DROPPED_MESSAGE =
  '同步服务显示此账号没有加密，与此设备所知不符；为保护你的数据，已停止同步'
export const PLAINTEXT_ASIDE_MESSAGE = '云端的一项内容没有加密，而此账号的内容都应已加密'

export type VaultStatus = 'off' | 'locked' | 'unlocked'

export interface VaultInfo {
  account: string
  keyId: string
  revision: number
  since: number
  sealed: boolean
}

/** A record of the cloud this device could not open: kept out of the local data. */
export interface AsideEntry {
  entity: string
  id: string
  problem: EnvelopeProblem | 'plaintext'
  updatedAt: number
  seenAt: number
}

export function asideMessage(entry: AsideEntry): string {
  return entry.problem === 'plaintext'
    ? PLAINTEXT_ASIDE_MESSAGE
    : ENVELOPE_PROBLEM_MESSAGES[entry.problem]
}

/** The run cannot go on until this device holds the account key. */
export class VaultLockedError extends Error {
  constructor() {
    super(LOCKED_MESSAGE)
    this.name = 'VaultLockedError'
  }
}

// The account key's slot on the device: in the desktop app the desktop's protected credential
// store, beside the sign-in token (through the host's key commands); in a browser the page's
// `localStorage` under the page's policy (only its own scripts run), where a copied browser
// profile carries it along. Tests attach one per simulated device.
class HostKeyStore implements TokenStore {
  read = readAccountKey
  store = storeAccountKey
  clear = clearAccountKey
}

const attachedKeyStores = new WeakMap<Pinia, TokenStore>()
let pageKeyStore: TokenStore | undefined

export function attachKeyStore(pinia: Pinia, store: TokenStore): void {
  attachedKeyStores.set(pinia, store)
}

function keyStoreFor(pinia?: Pinia): TokenStore {
  const owner = pinia ?? getActivePinia()
  const attached = owner && attachedKeyStores.get(owner)
  if (attached) return attached
  if (!pageKeyStore) {
    const storage = pageStorage()
    pageKeyStore = insideShell
      ? new HostKeyStore()
      : storage
        ? new PageStorageTokenStore(storage, ACCOUNT_KEY_STORAGE_KEY)
        : new MemoryTokenStore()
  }
  return pageKeyStore
}

function readInfo(text: string | undefined): VaultInfo | undefined {
  if (!text) return undefined
  try {
    const v = JSON.parse(text) as Partial<VaultInfo>
    if (typeof v.account !== 'string' || typeof v.keyId !== 'string') return undefined
    return {
      account: v.account,
      keyId: v.keyId,
      revision: typeof v.revision === 'number' ? v.revision : 0,
      since: typeof v.since === 'number' ? v.since : 0,
      sealed: v.sealed === true,
    }
  } catch {
    return undefined
  }
}

/** The `vault` member of a reply: the slot as the service shows it, null, or undefined. */
export function readVault(
  body: unknown,
): { keyId: string; revision: number; since: number; sealed: boolean } | null | undefined {
  if (!isObject(body) || !('vault' in body)) return undefined
  const v = body.vault
  if (v === null) return null
  if (!isObject(v) || typeof v.keyId !== 'string' || typeof v.revision !== 'number')
    return undefined
  return {
    keyId: v.keyId,
    revision: v.revision,
    since: typeof v.since === 'number' ? v.since : 0,
    sealed: v.sealed === true,
  }
}

export const useVaultStore = defineStore('vault', () => {
  const ctx = contextFor()
  const client = serviceClientFor()
  const keyStore = keyStoreFor()

  const status = ref<VaultStatus>('off')
  const info = ref<VaultInfo | null>(null)
  // Not deep-reactive: key bytes have no business in a watcher.
  const keys = shallowRef<AccountKeys | null>(null)
  const aside = ref<AsideEntry[]>([])
  const asideCount = ref(0)
  const stage = ref('')
  let loadedFor: string | undefined

  function setStatus(next: VaultStatus): void {
    status.value = next
    client.e2e = next !== 'off'
  }

  async function accountId(): Promise<string> {
    return String((await getMetadata(ACCOUNT_USER_ID, ctx)) ?? '')
  }

  async function storedKey(account: string): Promise<AccountKeys | undefined> {
    let text: string | null
    try {
      text = await keyStore.read()
    } catch {
      return undefined
    }
    if (!text) return undefined
    try {
      const v = JSON.parse(text) as { account?: unknown; key?: unknown }
      if (v.account !== account || typeof v.key !== 'string') return undefined
      return deriveKeys(fromHex(v.key))
    } catch {
      return undefined
    }
  }

  /** What this device knows for the signed-in account; read once per account. */
  async function load(): Promise<void> {
    const account = await accountId()
    if (loadedFor === account) {
      // Another page of this device (a second tab) may have unlocked it meanwhile.
      if (status.value === 'locked' && info.value) {
        const held = await storedKey(account)
        if (held && held.keyId === info.value.keyId) {
          keys.value = held
          setStatus('unlocked')
        }
      }
      return
    }
    loadedFor = account
    const known = readInfo(String((await getMetadata(E2E_ACCOUNT, ctx)) ?? ''))
    info.value = known && known.account === account && account !== '' ? known : null
    stage.value = info.value ? String((await getMetadata(E2E_STAGE, ctx)) ?? '') : ''
    try {
      const list = JSON.parse(String((await getMetadata(E2E_ASIDE, ctx)) ?? '[]')) as {
        entries?: AsideEntry[]
        count?: number
      }
      aside.value = Array.isArray(list.entries) ? list.entries : []
      asideCount.value = typeof list.count === 'number' ? list.count : aside.value.length
    } catch {
      aside.value = []
      asideCount.value = 0
    }
    const held = info.value ? await storedKey(account) : undefined
    keys.value = held && held.keyId === info.value?.keyId ? held : null
    setStatus(!info.value ? 'off' : keys.value ? 'unlocked' : 'locked')
  }

  async function saveInfo(next: VaultInfo | null): Promise<void> {
    info.value = next
    await setMetadata(E2E_ACCOUNT, next ? JSON.stringify(next) : '', ctx)
  }

  async function setStage(next: string): Promise<void> {
    stage.value = next
    await setMetadata(E2E_STAGE, next, ctx)
  }

  /**
   * Takes what a reply says of the account's slot. A new key id locks this device until it
   * holds that key; an account this device knows as encrypted that the service now calls
   * plain stops the run: sending plaintext there is exactly what the service could be after.
   */
  async function learn(body: unknown): Promise<void> {
    await load()
    const vault = readVault(body)
    if (vault === undefined) return
    if (vault === null) {
      if (info.value) throw new Error(VAULT_DROPPED_MESSAGE)
      return
    }
    const account = await accountId()
    const sameKey = info.value?.keyId === vault.keyId
    // A device that never saw the account sealed accepts plaintext while it is being sealed;
    // once sealed, the flag stays for this device.
    const sealed = vault.sealed || (sameKey && info.value?.sealed === true)
    const next: VaultInfo = { account, ...vault, sealed }
    if (
      !info.value ||
      !sameKey ||
      info.value.revision !== next.revision ||
      info.value.sealed !== next.sealed
    )
      await saveInfo(next)
    if (keys.value && keys.value.keyId !== vault.keyId) keys.value = null
    if (!keys.value) {
      const held = await storedKey(account)
      if (held && held.keyId === vault.keyId) keys.value = held
    }
    setStatus(keys.value ? 'unlocked' : 'locked')
  }

  /** Asks the service whether the account is encrypted, and takes the answer. */
  async function refresh(): Promise<void> {
    await learn(await client.get('/vault'))
  }

  /** Keeps `held` as this device's account key for the signed-in account. */
  async function adopt(held: AccountKeys, slot?: { revision: number; since?: number }) {
    const account = await accountId()
    await keyStore.store(
      JSON.stringify({ account, keyId: held.keyId, key: toHex(held.accountKey) }),
    )
    keys.value = held
    if (slot)
      await saveInfo({
        account,
        keyId: held.keyId,
        revision: slot.revision,
        since: slot.since ?? Date.now(),
        sealed: info.value?.keyId === held.keyId ? info.value.sealed : false,
      })
    loadedFor = account
    setStatus(info.value ? 'unlocked' : 'off')
  }

  /** Forgets the key and what this device knew of the account's encryption (sign-out). */
  async function forget(): Promise<void> {
    try {
      await keyStore.clear()
    } catch {
      // Nothing stored, or a store that refuses: the key is gone from memory either way.
    }
    keys.value = null
    await saveInfo(null)
    await setStage('')
    await setMetadata(E2E_ASIDE, '', ctx)
    aside.value = []
    asideCount.value = 0
    loadedFor = undefined
    setStatus('off')
  }

  function held(): AccountKeys {
    if (status.value === 'locked' || !keys.value) throw new VaultLockedError()
    return keys.value
  }

  /** A record as it travels: sealed on an encrypted account, as it is otherwise. */
  function toWire(entity: 'todo' | 'category', record: unknown): unknown {
    if (status.value === 'off') return record
    return sealRecord(held(), entity, record as Record<string, unknown>)
  }

  function settingsToWire(settings: Record<string, unknown>): Record<string, unknown> {
    if (status.value === 'off') return settings
    const k = held()
    return Object.fromEntries(
      Object.entries(settings).map(([name, value]) => [name, sealSetting(k, name, value)]),
    )
  }

  const pendingAside = new Map<string, AsideEntry>()

  function keepAside(entity: string, payload: unknown, problem: AsideEntry['problem']): void {
    const o = isObject(payload) ? payload : {}
    const id = typeof o.id === 'string' ? o.id : ''
    const updatedAt = typeof o.updatedAt === 'number' ? o.updatedAt : 0
    pendingAside.set(`${entity}\n${id}`, { entity, id, problem, updatedAt, seenAt: Date.now() })
  }

  /**
   * A record from the service, opened: undefined when it cannot be (it is kept aside, and the
   * local copy stays as it is). Plaintext passes only while the account is not yet sealed.
   */
  function fromWire(entity: SealedEntity, payload: unknown): unknown {
    if (status.value === 'off') return payload
    if (!looksSealed(payload)) {
      if (info.value?.sealed) {
        keepAside(entity, payload, 'plaintext')
        return undefined
      }
      return payload
    }
    const opened = openRecord(held(), entity, payload as Envelope)
    if (opened.ok) return opened.value
    keepAside(entity, payload, opened.problem)
    return undefined
  }

  function settingsFromWire(settings: Record<string, unknown>): Record<string, unknown> {
    if (status.value === 'off') return settings
    const k = held()
    const out: Record<string, unknown> = {}
    for (const [name, value] of Object.entries(settings)) {
      if (!isSealedValue(value)) {
        if (!info.value?.sealed) out[name] = value
        else keepAside('setting', { id: name }, 'plaintext')
        continue
      }
      const opened = openSetting(k, name, value)
      if (opened.ok) out[name] = opened.value
      else keepAside('setting', { id: name }, opened.problem)
    }
    return out
  }

  /** Writes what this run kept aside to the list the settings panel shows. */
  async function flushAside(): Promise<number> {
    if (pendingAside.size === 0) return 0
    const added = pendingAside.size
    const byKey = new Map(aside.value.map((e) => [`${e.entity}\n${e.id}`, e]))
    let fresh = 0
    for (const [key, entry] of pendingAside) {
      if (!byKey.has(key)) fresh++
      byKey.set(key, entry)
    }
    pendingAside.clear()
    const entries = [...byKey.values()].sort((a, b) => b.seenAt - a.seenAt)
    asideCount.value += fresh
    aside.value = entries.slice(0, MAX_ASIDE)
    await setMetadata(
      E2E_ASIDE,
      JSON.stringify({ entries: aside.value, count: asideCount.value }),
      ctx,
    )
    return added
  }

  /** Empties the list once the person has read it (or a new key made it moot). */
  async function clearAside(): Promise<void> {
    aside.value = []
    asideCount.value = 0
    await setMetadata(E2E_ASIDE, '', ctx)
  }

  return {
    status,
    info,
    stage,
    aside,
    asideCount,
    load,
    learn,
    refresh,
    adopt,
    forget,
    setStage,
    toWire,
    settingsToWire,
    fromWire,
    settingsFromWire,
    flushAside,
    clearAside,
    keysForPairing: () => held(),
  }
})

export type VaultStore = ReturnType<typeof useVaultStore>
