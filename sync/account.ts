import { defineStore, getActivePinia } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { contextFor } from '../core/context'
import { ACCOUNT_USER_ID, SYNC_CURSOR, setMetadata } from '../core/settings'
import { REFUSED_SIGN_IN_MESSAGE, useNoticeStore } from '../core/userNotices'
import { ServiceError, type AccountUser } from './client'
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
  const notices = useNoticeStore(getActivePinia())

  const user = shallowRef<AccountUser | null>(null)
  const checking = ref(true)
  /** The address of the last code sent; kept in memory only. */
  const pendingEmail = ref('')
  const isLoggedIn = computed(() => user.value !== null)
  /**
   * A token is held that its service has not confirmed in this page's life (it could not be
   * reached): the last known user shows and sync waits until a check gets through.
   */
  const unconfirmed = ref(false)
  let checkRunning: Promise<void> | undefined

  async function rememberUser(next: AccountUser | null): Promise<void> {
    user.value = next
    await setMetadata(ACCOUNT_USER_ID, next ? next.id : '', ctx)
  }

  /**
   * Signed in, the page connects only to its service and to those with sessions still to end
   * (also while the service is out of reach: the account shows, so the address stays).
   */
  async function holdConnections(): Promise<void> {
    // An unusable stored address fails every request with its own message; nothing to narrow to.
    const here = await client.serviceAddress().catch(() => undefined)
    if (here !== undefined) narrowConnections([here, ...(await client.heldIssuers())])
  }

  /**
   * Asks the service who is signed in. Without a token for the device's service nobody is, and
   * nothing is asked. Only a refused token (401) signs out; a service out of reach (no network, a
   * server failure, a reply that is not the service's) keeps the last known user, unconfirmed,
   * until `recheck` gets through. Failures never reach the caller.
   */
  async function init(): Promise<void> {
    checking.value = true
    try {
      await check()
    } finally {
      checking.value = false
    }
  }

  /** Checks again when the held sign-in is unconfirmed; one check at a time. */
  function recheck(): Promise<void> {
    checkRunning ??= check().finally(() => (checkRunning = undefined))
    return checkRunning
  }

  /** Reads the sign-in again after another tab of this page signed in or out. */
  function followOtherTab(): Promise<void> {
    return recheck()
  }

  async function check(): Promise<void> {
    try {
      await client.revokePending()
      const { held, user: known } = await client.heldSignIn()
      if (!held) {
        unconfirmed.value = false
        await rememberUser(null)
        return
      }
      const token = await client.heldToken()
      let found: AccountUser | undefined
      try {
        found = readUser(await client.fetchCurrentUser())
      } catch (error) {
        if (error instanceof ServiceError && error.status === 401) {
          // The service no longer knows the session: nothing to end, nothing to keep.
          if (token !== null) await client.dropRefusedToken(token)
          unconfirmed.value = false
          await rememberUser(null)
          notices.show(REFUSED_SIGN_IN_MESSAGE)
          return
        }
        found = undefined
      }
      if (!found) {
        unconfirmed.value = true
        // The account shown stays as it was when this page already had one.
        const shown = user.value ?? (known ? { ...known } : null)
        await rememberUser(shown)
        if (shown) await holdConnections()
        return
      }
      unconfirmed.value = false
      await client.rememberUser({ id: found.id, email: String(found.email) }, token ?? undefined)
      await rememberUser(found)
      await holdConnections()
    } catch (error) {
      // Only the metadata write can fail here; the user in memory is already right.
      console.error('could not store the account id', error)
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
    if (typeof token === 'string' && token !== '') {
      await client.storeToken(token, issuer)
      await client.rememberUser({ id: next.id, email: String(next.email) }, token)
    }
    unconfirmed.value = false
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
    unconfirmed.value = false
    await rememberUser(null)
    return ended
  }

  /** Deletes the cloud account (confirmed by the typed address); this device keeps its data. */
  async function deleteAccount(typedEmail: string): Promise<void> {
    await client.deleteAccount(typedEmail)
    unconfirmed.value = false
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
    unconfirmed,
    init,
    recheck,
    followOtherTab,
    requestCode,
    signIn,
    signOut,
    deleteAccount,
    resetSyncState,
  }
})

export type AccountStore = ReturnType<typeof useAccountStore>
