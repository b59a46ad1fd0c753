import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { contextFor } from '../core/context'
import { ACCOUNT_USER_ID, SYNC_CURSOR, setMetadata } from '../core/settings'
import type { AccountUser } from './client'
import { narrowConnections } from './connections'
import { serviceClientFor } from './context'
import { isObject, readUser } from './replies'

/** Thrown when a verify reply carries no usable user; nothing is stored then. */
export const MISSING_USER_MESSAGE = '登录失败：服务器未返回账号信息'

/**
 * Trimmed and lower case, as the service keys accounts, with no check: for an address the service
 * has just accepted. `parseAccountEmail` (core/rules.ts) checks typed text.
 */
export function trimmedLowercaseEmail(address: string): string {
  return address.trim().toLowerCase()
}

export const useAccountStore = defineStore('account', () => {
  const ctx = contextFor()
  const client = serviceClientFor()

  const user = shallowRef<AccountUser | null>(null)
  const checking = ref(true)
  /** The address of the last code sent; kept in memory only. */
  const pendingEmail = ref('')
  const isLoggedIn = computed(() => user.value !== null)

  async function rememberUser(next: AccountUser | null): Promise<void> {
    user.value = next
    await setMetadata(ACCOUNT_USER_ID, next ? next.id : '', ctx)
  }

  /**
   * Signed in, the page connects only to its service and to those with sessions still to end.
   * (A sign-in kept while its service was out of reach does not narrow: the user may still move
   * to another service.)
   */
  async function holdConnections(): Promise<void> {
    // An unusable stored address fails every request with its own message; nothing to narrow to.
    const here = await client.serviceAddress().catch(() => undefined)
    if (here !== undefined) narrowConnections([here, ...(await client.heldIssuers())])
  }

  /** Asks the service who is signed in; any failure means signed out, and never reaches the caller. */
  async function init(): Promise<void> {
    checking.value = true
    try {
      await client.revokePending()
      let found: AccountUser | undefined
      try {
        found = readUser(await client.fetchCurrentUser())
      } catch {
        // Any failure here (no network, a refusal) means signed out; the token stays for next time.
        found = undefined
      }
      await rememberUser(found ?? null)
      if (found) await holdConnections()
    } catch (error) {
      // Only the metadata write can fail here; the user in memory is already right.
      console.error('could not store the account id', error)
    } finally {
      checking.value = false
    }
  }

  /** Sends a code to the address as typed; returns the development code when the service gives one. */
  async function requestCode(address: string): Promise<string | undefined> {
    await client.revokePending()
    const reply = await client.sendCode(address)
    pendingEmail.value = trimmedLowercaseEmail(address)
    const devCode = isObject(reply) ? reply.devCode : undefined
    return typeof devCode === 'string' ? devCode : undefined
  }

  async function signIn(code: string): Promise<AccountUser> {
    await client.revokePending()
    const { reply, issuer } = await client.verify(pendingEmail.value, code)
    const next = readUser(reply)
    if (!next) throw new Error(MISSING_USER_MESSAGE)
    const token = isObject(reply) ? reply.token : undefined
    if (typeof token === 'string' && token !== '') await client.storeToken(token, issuer)
    await rememberUser(next)
    await holdConnections()
    return next
  }

  /**
   * Signs out locally whatever the service answers. Returns whether the service ended the
   * session at once; when it could not be reached, the session is revoked at the next contact.
   */
  async function signOut(): Promise<boolean> {
    const ended = await client.endSession()
    await rememberUser(null)
    return ended
  }

  /** Deletes the cloud account (confirmed by the typed address); this device keeps its data. */
  async function deleteAccount(typedEmail: string): Promise<void> {
    await client.deleteAccount(typedEmail)
    await rememberUser(null)
  }

  async function resetSyncState(): Promise<void> {
    await setMetadata(SYNC_CURSOR, '0', ctx)
  }

  return {
    user,
    checking,
    pendingEmail,
    isLoggedIn,
    init,
    requestCode,
    signIn,
    signOut,
    deleteAccount,
    resetSyncState,
  }
})

export type AccountStore = ReturnType<typeof useAccountStore>
