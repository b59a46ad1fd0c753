// What a person does with end-to-end encryption: switch it on (a passphrase, a recovery key
// shown once), unlock another device (passphrase or recovery key), change the passphrase, and
// start again with a new key when every way in is lost. The sync engine seals and opens.
import type { Pinia } from 'pinia'
import { getMetadata, MIGRATED_AT } from '../core/settings'
import { contextFor } from '../core/context'
import { useAccountStore } from './account'
import { ServiceError } from './client'
import { serviceClientFor } from './context'
import type { AccountKeys } from './envelope'
import {
  MIN_PASSPHRASE_LENGTH,
  SHORT_PASSPHRASE_MESSAGE,
  WRONG_PASSPHRASE_MESSAGE,
  newAccountKey,
  newRecoveryWords,
  readSlot,
  unwrapWithPassphrase,
  unwrapWithRecovery,
  wrapWithPassphrase,
  wrapWithRecovery,
  type VaultSlot,
} from './keys'
import { readVault, useVaultStore } from './vault'
import { useSyncStore } from './store'

export const OTHER_DEVICE_SWITCHED_MESSAGE =
  '另一台设备刚刚开启了端到端加密；请输入在那台设备上设置的密码短语，解锁此设备'
/** How often a step that needs its own sync run looks whether the one under way has ended. */
const IDLE_POLL_MS = 50

export const MALFORMED_SLOT_MESSAGE = '同步服务给出的加密密钥无法识别，请稍后重试'
export const NOT_SEALED_MESSAGE = (left: number) =>
  `端到端加密已开启，但云端还有 ${left} 项内容尚未加密，下次同步时会继续`

/** A key made and wrapped, waiting for the person to write the recovery key down. */
export interface PreparedKey {
  keys: AccountKeys
  slot: VaultSlot
  words: string
}

export function passphraseProblem(passphrase: string): string | undefined {
  return [...passphrase].length < MIN_PASSPHRASE_LENGTH ? SHORT_PASSPHRASE_MESSAGE : undefined
}

/** A new account key with both wraps; nothing is sent yet. Argon2id runs here. */
export async function prepareKey(passphrase: string): Promise<PreparedKey> {
  const problem = passphraseProblem(passphrase)
  if (problem) throw new Error(problem)
  const keys = newAccountKey()
  const words = newRecoveryWords()
  const slot: VaultSlot = {
    keyId: keys.keyId,
    passphrase: await wrapWithPassphrase(keys, passphrase),
    recovery: wrapWithRecovery(keys, words),
  }
  return { keys, slot, words }
}

function slotOf(body: unknown) {
  const v = readVault(body)
  if (!v) throw new Error(MALFORMED_SLOT_MESSAGE)
  return v
}

export function encryption(pinia?: Pinia) {
  const vault = useVaultStore(pinia)
  const sync = useSyncStore(pinia)
  const client = serviceClientFor(pinia)
  const ctx = contextFor(pinia)

  /**
   * Waits for a sync run already under way (the scheduler's) to end, so that the steps below,
   * which need the one run of their own, are not turned away as "sync in progress".
   */
  async function idle(): Promise<void> {
    while (sync.syncing) await new Promise((done) => setTimeout(done, IDLE_POLL_MS))
  }

  /** After a key was taken: what was waiting goes up, sealed. */
  async function resume(): Promise<void> {
    await idle()
    const migrated = String((await getMetadata(MIGRATED_AT, ctx)) ?? '') !== ''
    if (migrated) await sync.syncNow()
    else await sync.migrateAndSync()
  }

  /**
   * Switches the account on: this device keeps the key first (so a cut-off after the service
   * took it leaves the key here), the service takes the slot by compare-and-set, and then every
   * record is sealed over its plaintext. Returns the plaintext rows left (0 when all done).
   */
  async function switchOn(prepared: PreparedKey): Promise<number> {
    await idle()
    await sync.syncNow()
    await vault.adopt(prepared.keys)
    let reply: unknown
    try {
      reply = await client.post('/vault/set', { revision: 0, ...prepared.slot })
    } catch (error) {
      if (!(error instanceof ServiceError && error.code === 'VAULT_CHANGED')) throw error
      await vault.refresh()
      // Our own slot, taken by an earlier try whose reply was lost: go on sealing.
      if (vault.status === 'unlocked' && vault.info?.keyId === prepared.keys.keyId) {
        await idle()
        return sync.sealAccount()
      }
      // Two devices at once: the other one's key is the account's; ours is dropped.
      throw new Error(OTHER_DEVICE_SWITCHED_MESSAGE)
    }
    const v = slotOf(reply)
    await vault.adopt(prepared.keys, v)
    await vault.learn(reply)
    await idle()
    return sync.sealAccount()
  }

  async function downloadSlot() {
    const slot = readSlot(await client.get('/vault/key'))
    if (!slot) throw new Error(MALFORMED_SLOT_MESSAGE)
    return slot
  }

  async function unlockWithPassphrase(passphrase: string): Promise<void> {
    const slot = await downloadSlot()
    const keys = await unwrapWithPassphrase(slot.passphrase, slot.keyId, passphrase)
    if (!keys) throw new Error(WRONG_PASSPHRASE_MESSAGE)
    await vault.adopt(keys, { revision: slot.revision })
    await vault.refresh()
    await resume()
  }

  async function unlockWithRecovery(words: string): Promise<void> {
    const slot = await downloadSlot()
    const outcome = unwrapWithRecovery(slot.recovery, slot.keyId, words)
    if ('error' in outcome) throw new Error(outcome.error)
    await vault.adopt(outcome.keys, { revision: slot.revision })
    await vault.refresh()
    await resume()
  }

  /** A new passphrase wraps the same key: no record changes, no device is signed out. */
  async function changePassphrase(passphrase: string): Promise<void> {
    const problem = passphraseProblem(passphrase)
    if (problem) throw new Error(problem)
    const keys = vault.keysForPairing()
    const slot = await downloadSlot()
    if (slot.keyId !== keys.keyId) throw new Error(OTHER_DEVICE_SWITCHED_MESSAGE)
    const reply = await client.post('/vault/set', {
      revision: slot.revision,
      keyId: keys.keyId,
      passphrase: await wrapWithPassphrase(keys, passphrase),
      recovery: slot.recovery,
    })
    await vault.learn(reply)
  }

  /**
   * Every way in is lost: a new key from this device's own tasks. The cloud's envelopes, which
   * nobody can read, are deleted by the service only because the person typed the address.
   */
  async function startOver(prepared: PreparedKey, typedEmail: string): Promise<number> {
    const revision = vault.info?.revision ?? 0
    await vault.adopt(prepared.keys)
    const reply = await client.post('/vault/reset', {
      email: typedEmail.trim(),
      revision,
      ...prepared.slot,
    })
    const v = slotOf(reply)
    await vault.adopt(prepared.keys, v)
    await vault.learn(reply)
    await vault.clearAside()
    await idle()
    return sync.sealAccount()
  }

  return {
    resume,
    switchOn,
    unlockWithPassphrase,
    unlockWithRecovery,
    changePassphrase,
    startOver,
    email: () => useAccountStore(pinia).user?.email ?? '',
  }
}
