// The sync service's address: a preference of this device, changed only while nobody is signed
// in (a token belongs to the service that issued it), checked against the service before it is
// kept. Without one the address the desktop app was started with applies, else the built-in one.

import { defineStore } from 'pinia'
import { ref } from 'vue'
import { contextFor } from '../core/context'
import { shellServiceAddress } from '../core/host'
import { SERVICE_URL, getSetting, setSetting } from '../core/settings'
import { useAccountStore } from './account'

export const ADDRESS_MESSAGES = {
  empty: '请输入服务器地址',
  invalid: '服务器地址无效，请输入完整网址，例如 https://tavo.example.org',
  insecure: '请使用 https:// 地址；http:// 仅可用于本机地址（127.0.0.1、localhost、[::1]）',
  unreachable: '无法连接该服务器，请检查地址和网络后重试',
  notService: '该地址没有 Tavo 同步服务',
  signedIn: '请先退出登录，再更换服务器地址',
} as const

/** How long the check of a new address may take before it counts as unreachable. */
export const PROBE_TIMEOUT = 10000

export type AddressCheck = { ok: true; address: string } | { ok: false; message: string }

/** 127.0.0.0/8, ::1 and the localhost names, which never leave the machine. */
export function isLoopbackHost(hostname: string): boolean {
  const host = hostname.toLowerCase()
  if (host === 'localhost' || host.endsWith('.localhost') || host === '[::1]') return true
  return /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host)
}

/**
 * The base address for what the user typed: an http(s) URL without credentials, query or
 * fragment; a bare host name means https; no path means "/api". Plain http only on loopback,
 * since the token and the sign-in code travel in it.
 */
export function checkServiceAddress(text: string): AddressCheck {
  const trimmed = text.trim()
  if (trimmed === '') return { ok: false, message: ADDRESS_MESSAGES.empty }
  const withScheme = /^[a-z][a-z0-9+.-]*:\/\//i.test(trimmed) ? trimmed : `https://${trimmed}`
  let url: URL
  try {
    url = new URL(withScheme)
  } catch {
    return { ok: false, message: ADDRESS_MESSAGES.invalid }
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    return { ok: false, message: ADDRESS_MESSAGES.invalid }
  }
  if (url.username !== '' || url.password !== '' || url.search !== '' || url.hash !== '') {
    return { ok: false, message: ADDRESS_MESSAGES.invalid }
  }
  if (url.hostname === '') return { ok: false, message: ADDRESS_MESSAGES.invalid }
  if (url.protocol === 'http:' && !isLoopbackHost(url.hostname)) {
    return { ok: false, message: ADDRESS_MESSAGES.insecure }
  }
  const path = url.pathname.replace(/\/+$/, '')
  return { ok: true, address: url.origin + (path === '' ? '/api' : path) }
}

/** The address before any choice of the user: the desktop app's start value, else the built-in. */
export function builtInServiceAddress(): string {
  if (shellServiceAddress !== undefined) {
    const checked = checkServiceAddress(shellServiceAddress)
    if (checked.ok) return checked.address
    console.warn(`[tavo] ignoring the sync service address from the start: ${checked.message}`)
  }
  return import.meta.env.VITE_TAVO_SYNC_URL
}

/** Fails with a message for the user unless `address` answers as a sync service. */
export async function probeService(
  address: string,
  fetcher: typeof fetch = (input, init) => globalThis.fetch(input, init),
): Promise<void> {
  let reply: Response
  let body: unknown
  try {
    // No token: it belongs to whichever service issued it, and nobody is signed in here anyway.
    reply = await fetcher(`${address}/health`, {
      method: 'GET',
      credentials: 'omit',
      cache: 'no-store',
      signal: AbortSignal.timeout(PROBE_TIMEOUT),
    })
    body = await reply.json().catch(() => undefined)
  } catch {
    throw new Error(ADDRESS_MESSAGES.unreachable)
  }
  if (!reply.ok || (body as { ok?: unknown } | undefined)?.ok !== true) {
    throw new Error(ADDRESS_MESSAGES.notService)
  }
}

let active: string | undefined
let loading: Promise<string> | undefined

/** The page's address once the stored preference was read; requests wait for it. */
export function activeServiceAddress(): Promise<string> {
  loading ??= getSetting(SERVICE_URL, null, contextFor())
    .then((stored) => {
      const checked = typeof stored === 'string' ? checkServiceAddress(stored) : undefined
      return checked?.ok ? checked.address : builtInServiceAddress()
    })
    .catch(() => builtInServiceAddress())
    .then((address) => (active ??= address))
  return loading
}

/** The address in use now, without waiting for the stored preference. */
export function currentServiceAddress(): string {
  return active ?? builtInServiceAddress()
}

export const useServiceAddressStore = defineStore('serviceAddress', () => {
  const address = ref(currentServiceAddress())
  const builtIn = builtInServiceAddress()

  async function load(): Promise<void> {
    address.value = await activeServiceAddress()
  }

  /**
   * Checks `text`, asks the service there for its health and keeps the address; fails with the
   * message to show. Refused while someone is signed in.
   */
  async function change(text: string, fetcher?: typeof fetch): Promise<string> {
    if (useAccountStore().user) throw new Error(ADDRESS_MESSAGES.signedIn)
    const checked = checkServiceAddress(text)
    if (!checked.ok) throw new Error(checked.message)
    await probeService(checked.address, fetcher)
    await setSetting(SERVICE_URL, checked.address, contextFor())
    active = checked.address
    loading = Promise.resolve(checked.address)
    address.value = checked.address
    return checked.address
  }

  return { address, builtIn, load, change }
})
