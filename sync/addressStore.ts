// The address field's state: the device's sync service address, changed only while nobody is
// signed in and only to an address that answers as a sync service.

import { defineStore } from 'pinia'
import { ref } from 'vue'
import { contextFor } from '../core/context'
import { SERVICE_URL, setSetting } from '../core/settings'
import { useAccountStore } from './account'
import {
  ADDRESS_MESSAGES,
  activeServiceAddress,
  adoptServiceAddress,
  builtInServiceAddress,
  checkServiceAddress,
  knownServiceAddress,
  probeService,
} from './address'
import { connectionsAllow } from './connections'
import { serviceClientFor } from './context'

export const useServiceAddressStore = defineStore('serviceAddress', () => {
  const ctx = contextFor()
  const client = serviceClientFor()
  const address = ref(knownServiceAddress(ctx))
  const builtIn = builtInServiceAddress()
  /** Why the saved address cannot be used (sync is stopped meanwhile); empty when it can. */
  const problem = ref('')

  async function load(): Promise<void> {
    try {
      address.value = await activeServiceAddress(ctx)
      problem.value = ''
    } catch (error) {
      // The field keeps the built-in address to start from and shows why; every request fails
      // with the same message meanwhile.
      problem.value = error instanceof Error ? error.message : String(error)
    }
  }

  /**
   * Checks `text`, asks the service there for its health and keeps the address; fails with the
   * message to show. Refused while someone is signed in. A sign-in kept from an earlier service
   * is set aside to be ended at that service: nothing of it ever goes to the new one.
   */
  async function change(text: string, fetcher?: typeof fetch): Promise<string> {
    if (useAccountStore().user) throw new Error(ADDRESS_MESSAGES.signedIn)
    const checked = checkServiceAddress(text)
    if (!checked.ok) throw new Error(checked.message)
    if (!connectionsAllow(checked.address)) throw new Error(ADDRESS_MESSAGES.afterSignOut)
    await probeService(checked.address, fetcher)
    await client.leaveFor(checked.address)
    await setSetting(SERVICE_URL, checked.address, ctx)
    adoptServiceAddress(checked.address, ctx)
    address.value = checked.address
    problem.value = ''
    return checked.address
  }

  return { address, builtIn, problem, load, change }
})
