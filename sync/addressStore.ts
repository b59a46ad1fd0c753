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

  async function load(): Promise<void> {
    try {
      address.value = await activeServiceAddress(ctx)
    } catch {
      // The field keeps showing the built-in address to start from; the failure itself reaches
      // the user through every sync request, which fails with its message.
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
    return checked.address
  }

  return { address, builtIn, load, change }
})
