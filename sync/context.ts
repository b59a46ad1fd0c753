import { getActivePinia, type Pinia } from 'pinia'
import { activeServiceAddress } from './address'
import { ServiceClient } from './client'

// Like the core context: the page has one service client, and tests attach one per simulated
// device (each with its own address and token) to that device's Pinia instance.
let pageClient: ServiceClient | undefined
const attached = new WeakMap<Pinia, ServiceClient>()

export function defaultServiceClient(): ServiceClient {
  pageClient ??= new ServiceClient({ address: () => activeServiceAddress() })
  return pageClient
}

export function attachServiceClient(pinia: Pinia, client: ServiceClient): void {
  attached.set(pinia, client)
}

/** The client of `pinia` (default: the active one), else the page's client. */
export function serviceClientFor(pinia?: Pinia): ServiceClient {
  const owner = pinia ?? getActivePinia()
  return (owner && attached.get(owner)) ?? defaultServiceClient()
}
