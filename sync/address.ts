// The sync service's address: the rules for what may be typed, and the preference of this device
// that says which service the page uses. Without a stored preference the address the desktop app
// was started with applies, else the built-in one. A preference that cannot be read or no longer
// passes the rules stops sync with a message: falling back would send the page's requests to
// another service than the one the user chose.

import { contextFor, type CoreContext } from '../core/context'
import { shellServiceAddress } from '../core/host'
import { SERVICE_URL, getSetting } from '../core/settings'

export const ADDRESS_MESSAGES = {
  empty: '请输入服务器地址',
  invalid: '服务器地址无效，请输入完整网址，例如 https://tavo.example.org',
  insecure: '请使用 https:// 地址；http:// 仅可用于本机地址（127.0.0.1、localhost、[::1]）',
  unreachable: '无法连接该服务器，请检查地址和网络后重试',
  notService: '该地址没有 Tavo 同步服务',
  signedIn: '请先退出登录，再更换服务器地址',
  afterSignOut: '退出登录后，请重新打开 Tavo 再更换服务器地址',
  unreadable: '无法读取已保存的同步服务器地址，同步已暂停；请在设置中重新填写服务器地址',
  storedInvalid: '已保存的同步服务器地址不再可用，同步已暂停；请在设置中重新填写服务器地址',
} as const

/** How long the check of a new address may take before it counts as unreachable. */
export const PROBE_TIMEOUT = 10000

export type AddressCheck = { ok: true; address: string } | { ok: false; message: string }

/**
 * Whether `host` (as in a URL's authority, without the port) is this machine: the literal
 * addresses 127.0.0.0/8 and ::1, and the name localhost. Other names, *.localhost included, go
 * to a resolver that may send them elsewhere. Read the way the browser will read it, so that
 * other spellings of one address ([0:0:0:0:0:0:0:1]) count the same.
 */
export function isLoopbackHost(host: string): boolean {
  if (host === '' || /[/?#@\s]/.test(host)) return false
  let canonical: string
  try {
    canonical = new URL(`http://${host}/`).hostname
  } catch {
    // Not a host the browser could reach at all, so not this machine either.
    return false
  }
  if (canonical === 'localhost' || canonical === '[::1]') return true
  const parts = /^127\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(canonical)
  return parts !== null && parts.slice(1).every((part) => Number(part) <= 255)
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

/** The name the sync service gives itself in the Server-Timing of the page it serves. */
export const SERVED_BY_SERVICE = 'tavo-sync'

/**
 * This origin's /api when the sync service itself served the page: the service names itself in
 * the page's Server-Timing, which only the page's own origin can read. Plain http counts only on
 * this machine, as for an address the user types.
 */
export function servingServiceAddress(): string | undefined {
  const location = (globalThis as { location?: Location }).location
  if (location?.protocol !== 'http:' && location?.protocol !== 'https:') return undefined
  const entries = globalThis.performance?.getEntriesByType?.('navigation') ?? []
  const timing = (entries[0] as PerformanceNavigationTiming | undefined)?.serverTiming ?? []
  if (!timing.some((metric) => metric.name === SERVED_BY_SERVICE)) return undefined
  const checked = checkServiceAddress(`${location.origin}/api`)
  return checked.ok ? checked.address : undefined
}

/**
 * The address before any choice of the user: the desktop app's start value, else the service
 * that served the page, else the built-in.
 */
export function builtInServiceAddress(): string {
  if (shellServiceAddress !== undefined) {
    const checked = checkServiceAddress(shellServiceAddress)
    if (checked.ok) return checked.address
    console.warn(`[tavo] ignoring the sync service address from the start: ${checked.message}`)
  }
  return servingServiceAddress() ?? import.meta.env.VITE_TAVO_SYNC_URL
}

/** Fails with a message for the user unless `address` answers as a sync service. */
export async function probeService(
  address: string,
  fetcher: typeof fetch = (input, init) => globalThis.fetch(input, init),
): Promise<void> {
  let reply: Response
  let body: unknown
  try {
    // No token: a token goes only to the service that issued it.
    reply = await fetcher(`${address}/health`, {
      method: 'GET',
      credentials: 'omit',
      cache: 'no-store',
      signal: AbortSignal.timeout(PROBE_TIMEOUT),
    })
    // A reply that is not JSON is not a sync service's: told as such just below.
    body = await reply.json().catch(() => undefined)
  } catch (error) {
    throw new Error(ADDRESS_MESSAGES.unreachable, { cause: error })
  }
  if (!reply.ok || (body as { ok?: unknown } | undefined)?.ok !== true) {
    throw new Error(ADDRESS_MESSAGES.notService)
  }
}

/** A stored address that cannot be used; its message is shown wherever sync reports failures. */
export class ServiceAddressError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'ServiceAddressError'
  }
}

// Per device (core context): the address once read, so every request of a page goes to one place.
const settled = new WeakMap<CoreContext, string>()
const reading = new WeakMap<CoreContext, Promise<string>>()

async function readStoredAddress(ctx: CoreContext): Promise<string> {
  let stored: unknown
  try {
    stored = await getSetting(SERVICE_URL, null, ctx)
  } catch (error) {
    console.error('[tavo] cannot read the sync service address', error)
    throw new ServiceAddressError(ADDRESS_MESSAGES.unreadable)
  }
  if (stored === null || stored === undefined) return builtInServiceAddress()
  const checked = typeof stored === 'string' ? checkServiceAddress(stored) : undefined
  if (!checked?.ok) throw new ServiceAddressError(ADDRESS_MESSAGES.storedInvalid)
  return checked.address
}

/**
 * The device's address once the stored preference was read; requests wait for it. Rejects with
 * a ServiceAddressError while the preference cannot be used (read again on the next call).
 */
export function activeServiceAddress(ctx: CoreContext = contextFor()): Promise<string> {
  const known = settled.get(ctx)
  if (known !== undefined) return Promise.resolve(known)
  let pending = reading.get(ctx)
  if (!pending) {
    pending = readStoredAddress(ctx).then(
      (address) => {
        reading.delete(ctx)
        if (!settled.has(ctx)) settled.set(ctx, address)
        return settled.get(ctx)!
      },
      (error: unknown) => {
        reading.delete(ctx)
        throw error
      },
    )
    reading.set(ctx, pending)
  }
  return pending
}

/** The address in use now, without waiting for the stored preference. */
export function knownServiceAddress(ctx: CoreContext = contextFor()): string {
  return settled.get(ctx) ?? builtInServiceAddress()
}

/** Makes `address` the device's address for the rest of the page's life (already stored). */
export function adoptServiceAddress(address: string, ctx: CoreContext = contextFor()): void {
  settled.set(ctx, address)
  reading.delete(ctx)
}
