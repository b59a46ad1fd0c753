import type { EntityKind, JournalAction, SyncOperation } from '../core/records'
import { defaultTokenStore, type TokenStore } from './token'

/** Shown whenever no reply arrived at all. */
export const NETWORK_MESSAGE = '无法连接服务器，请检查网络后重试'

/** The one failure of every service call; `message` is shown to the user unchanged. */
export class ServiceError extends Error {
  /** The reply's HTTP status, 0 when no reply arrived. */
  readonly status: number
  /** The reply body's `code`, "NETWORK" when no reply arrived, absent when the body had none. */
  readonly code?: string

  constructor(message: string, status: number, code?: string) {
    super(message)
    this.name = 'ServiceError'
    this.status = status
    if (code !== undefined) this.code = code
  }
}

/** The service's user object; `id` and `email` are read, the rest is carried along. */
export interface AccountUser {
  id: string
  email: string
  [member: string]: unknown
}

/** A journal entry as it travels in a push: the five members, nothing else. */
export interface PushOperation {
  id: string
  entity: EntityKind
  entityId: string
  action: JournalAction
  payload: unknown
}

export function toPushOperation(entry: SyncOperation): PushOperation {
  return {
    id: entry.id,
    entity: entry.entity,
    entityId: entry.entityId,
    action: entry.action,
    payload: entry.payload,
  }
}

export interface ServiceClientOptions {
  /** A fixed base address: the service's origin followed by "/api". */
  baseUrl?: string
  /** Where requests go now, asked before each one (the device's chosen address). */
  address?: () => Promise<string>
  tokens?: TokenStore
  fetch?: typeof fetch
}

export interface DataUpload {
  todos: unknown[]
  categories: unknown[]
  settings: Record<string, unknown>
}

/** A sign-in token with the base address of the service that issued it, its only destination. */
export interface Credential {
  token: string
  issuer: string
}

/** Sessions still to be ended are kept up to this many; beyond it the oldest are given up. */
export const MAX_PENDING_REVOCATIONS = 16

/** Shown when a new address cannot be taken because the stored sign-in cannot be read. */
export const CREDENTIALS_UNREADABLE_MESSAGE = '无法读取本机保存的登录状态，请稍后再更换服务器地址'

/** The user the service last named for the held token: shown while the service is out of reach. */
export interface KnownUser {
  id: string
  email: string
}

interface SessionSlot {
  token: Credential | null
  /** Sessions of sign-outs whose logout request failed, each to be ended at its issuer. */
  revoke: Credential[]
  /** Who the service said the token belongs to; kept only with that token. */
  user?: KnownUser
}

/** As stored; `issuer` is absent in what versions before issuers were kept wrote. */
interface StoredCredential {
  token: string
  issuer?: string
}

function readCredential(value: unknown): StoredCredential | undefined {
  if (typeof value === 'string') return value === '' ? undefined : { token: value }
  if (value === null || typeof value !== 'object') return undefined
  const { token, issuer } = value as { token?: unknown; issuer?: unknown }
  if (typeof token !== 'string' || token === '') return undefined
  if (issuer === undefined) return { token }
  // An issuer that is not an address cannot be honoured: sending the token anywhere else is
  // what the issuer exists to prevent.
  return typeof issuer === 'string' && issuer !== '' ? { token, issuer } : undefined
}

// Forms: empty (nothing held); a bare token (written before issuers were kept); JSON with the
// token, its issuer and the sessions to end, `{"token":..,"issuer":..,"revoke":[{token,issuer}]}`
// (the earliest JSON form had bare tokens in `revoke` and no issuer).
// The JSON form may also name the token's user (`"user":{"id":..,"email":..}`).
function parseSlot(text: string | null): {
  token?: StoredCredential
  revoke: StoredCredential[]
  user?: KnownUser
} {
  if (typeof text !== 'string' || text === '') return { revoke: [] }
  if (!text.startsWith('{')) return { token: { token: text }, revoke: [] }
  let value: { token?: unknown; issuer?: unknown; revoke?: unknown; user?: unknown }
  try {
    value = JSON.parse(text) as typeof value
  } catch {
    // Not a slot written here: the whole text is the token.
    return { token: { token: text }, revoke: [] }
  }
  const token =
    typeof value.token === 'string'
      ? readCredential({ token: value.token, issuer: value.issuer })
      : undefined
  const revoke = Array.isArray(value.revoke)
    ? value.revoke.flatMap((entry: unknown) => readCredential(entry) ?? [])
    : []
  const user = readKnownUser(value.user)
  if (!token) return { revoke }
  return user ? { token, revoke, user } : { token, revoke }
}

function readKnownUser(value: unknown): KnownUser | undefined {
  if (value === null || typeof value !== 'object') return undefined
  const { id, email } = value as { id?: unknown; email?: unknown }
  return typeof id === 'string' && id !== '' && typeof email === 'string'
    ? { id, email }
    : undefined
}

function capped(revoke: Credential[]): Credential[] {
  if (revoke.length <= MAX_PENDING_REVOCATIONS) return revoke
  console.warn(
    `[tavo] giving up ${revoke.length - MAX_PENDING_REVOCATIONS} sessions that could not be ended`,
  )
  return revoke.slice(-MAX_PENDING_REVOCATIONS)
}

function bearer(token: string | null): Record<string, string> {
  return typeof token === 'string' && token !== '' ? { authorization: `Bearer ${token}` } : {}
}

function parseBody(text: string): unknown {
  if (text === '') return undefined
  try {
    return JSON.parse(text) as unknown
  } catch {
    // An HTML error page or any other text counts as no body.
    return undefined
  }
}

function member(body: unknown, name: string): unknown {
  return body !== null && typeof body === 'object'
    ? (body as Record<string, unknown>)[name]
    : undefined
}

/**
 * The page's only road to the sync service: JSON to the device's service address, the bearer
 * token when the stored one was issued there, no cookies, no retries and no time limit (the next
 * synchronisation is the retry). Replies come back parsed but unchecked; each caller checks the
 * members it relies on.
 */
export class ServiceClient {
  private readonly address: () => Promise<string>
  private readonly tokens: TokenStore
  private readonly fetcher: typeof fetch
  /** Slot changes, one after the other, so that none is lost to another's write. */
  private slotChanges: Promise<unknown> = Promise.resolve()
  /** Revocations under way, by token. */
  private readonly revoking = new Map<string, Promise<void>>()

  constructor(options: ServiceClientOptions = {}) {
    const { baseUrl, address } = options
    if (baseUrl !== undefined) this.address = () => Promise.resolve(baseUrl)
    else if (address) this.address = address
    else throw new Error('ServiceClient needs a base address or a way to find it')
    this.tokens = options.tokens ?? defaultTokenStore()
    // Bound late so a test or polyfill that replaces the global later is still honoured.
    this.fetcher = options.fetch ?? ((input, init) => globalThis.fetch(input, init))
  }

  // The credential slot holds the sign-in token with its issuer, and beside it the sessions of
  // sign-outs whose logout request failed: each is ended at its own issuer at a later contact.
  private async readSlot(): Promise<SessionSlot> {
    const stored = parseSlot(await this.tokens.read())
    const { token, revoke, user } = stored
    const unattributed = (token && token.issuer === undefined) || revoke.some((c) => !c.issuer)
    // Written before issuers were kept. That version refused a new address while signed in, so
    // the address in effect is, in all but a rare case, the one that issued them.
    const fallback = unattributed ? await this.address() : ''
    const slot: SessionSlot = {
      token: token ? { token: token.token, issuer: token.issuer ?? fallback } : null,
      revoke: revoke.map((c) => ({ token: c.token, issuer: c.issuer ?? fallback })),
    }
    if (user) slot.user = user
    return slot
  }

  /** Reads, changes and writes the slot, after the changes before it; `change` may keep it. */
  private updateSlot(change: (slot: SessionSlot) => SessionSlot | undefined): Promise<void> {
    const run = this.slotChanges.then(async () => {
      const slot = await this.readSlot()
      const next = change(slot)
      if (!next) return
      const revoke = capped(next.revoke)
      if (next.token || revoke.length > 0) {
        const { token } = next
        // The known user belongs to its token: a change that keeps the token keeps it.
        const user =
          token && (next.user ?? (slot.token?.token === token.token ? slot.user : undefined))
        await this.tokens.store(
          JSON.stringify({
            token: token?.token ?? null,
            issuer: token?.issuer ?? null,
            revoke,
            ...(user ? { user: { id: user.id, email: user.email } } : {}),
          }),
        )
      } else {
        await this.tokens.clear()
      }
    })
    // The next change waits for this one, whether it worked or not.
    this.slotChanges = run.catch(() => undefined)
    return run
  }

  /**
   * Keeps `token`, issued by the service at `issuer`. A token held from an earlier sign-in is
   * set aside to be ended at its own issuer: its session would otherwise live on unused.
   */
  async storeToken(token: string, issuer: string): Promise<void> {
    let earlier: Credential | null = null
    try {
      await this.updateSlot((slot) => {
        earlier = slot.token && slot.token.token !== token ? slot.token : null
        return {
          token: { token, issuer },
          revoke: earlier ? [...slot.revoke, earlier] : slot.revoke,
        }
      })
      if (earlier) this.startRevoking(earlier)
    } catch (error) {
      // The store is left as it was: it may hold sessions still to be ended. The user shows as
      // signed in for this page, and requests go without a token.
      console.error('[tavo] cannot keep the sign-in token', error)
    }
  }

  async clearToken(): Promise<void> {
    try {
      await this.updateSlot((slot) => ({ token: null, revoke: slot.revoke }))
    } catch (error) {
      // A store that cannot be read or written keeps what it holds; nothing is wiped blindly.
      console.error('[tavo] cannot forget the sign-in token', error)
    }
  }

  /**
   * Signs this device's session out of the service that issued it and forgets the token. When
   * that service cannot be told, the session is kept aside and ended at a later contact; returns
   * whether the session ended at once.
   */
  async endSession(): Promise<boolean> {
    let held: Credential | null
    try {
      held = (await this.readSlot()).token
    } catch (error) {
      // Nothing can be sent or forgotten; the store keeps what it holds for the next start.
      console.error('[tavo] cannot read the sign-in token to sign out', error)
      return true
    }
    if (!held) return true
    const ended = await this.revoke(held)
    try {
      await this.updateSlot((slot) => ({
        token: slot.token?.token === held.token ? null : slot.token,
        revoke:
          ended || slot.revoke.some((c) => c.token === held.token)
            ? slot.revoke
            : [...slot.revoke, held],
      }))
    } catch (error) {
      // The token stays in the store; the next start finds the session and signs in again.
      console.error('[tavo] cannot forget the sign-in token', error)
    }
    return ended
  }

  /**
   * Ends the sessions of earlier sign-outs that could not reach their service, each at its own
   * issuer. Those of the current address are waited for, so they go before the request that
   * follows; those of other services go on in the background (`settled` waits for them).
   */
  async revokePending(): Promise<void> {
    let slot: SessionSlot
    let here: string | undefined
    try {
      slot = await this.readSlot()
      here = await this.address()
    } catch (error) {
      // Nothing is sent and nothing is wiped; the next contact reads the store again.
      console.warn('[tavo] cannot read the sessions still to be ended', error)
      return
    }
    const waits: Promise<void>[] = []
    for (const credential of slot.revoke) {
      const running = this.startRevoking(credential)
      if (credential.issuer === here) waits.push(running)
    }
    await Promise.all(waits)
  }

  /**
   * Whether a token issued by the service at the device's address is held, and the user that
   * service last named for it. A slot that cannot be read holds nothing usable.
   */
  async heldSignIn(): Promise<{ held: boolean; user?: KnownUser }> {
    try {
      const [slot, here] = await Promise.all([this.readSlot(), this.address()])
      if (!slot.token || slot.token.issuer !== here) return { held: false }
      return slot.user ? { held: true, user: slot.user } : { held: true }
    } catch (error) {
      // Requests would go without a token too; the page is signed out.
      console.warn('[tavo] cannot read the sign-in token', error)
      return { held: false }
    }
  }

  /** Keeps `user` beside the held token, when `token` is still the one held. */
  async rememberUser(user: KnownUser, token?: string): Promise<void> {
    try {
      await this.updateSlot((slot) => {
        if (!slot.token || (token !== undefined && slot.token.token !== token)) return undefined
        return { ...slot, user }
      })
    } catch (error) {
      // Only the name shown while offline is lost; the sign-in itself is as it was.
      console.warn('[tavo] cannot keep the signed-in user', error)
    }
  }

  /** The held token, for telling later whether the slot changed under a request. */
  async heldToken(): Promise<string | null> {
    try {
      return (await this.readSlot()).token?.token ?? null
    } catch {
      // Read failures are reported where the slot is used.
      return null
    }
  }

  /** Forgets the held token when it is still `token` (a refused one: nothing left to end). */
  async dropRefusedToken(token: string): Promise<void> {
    try {
      await this.updateSlot((slot) =>
        slot.token?.token === token ? { token: null, revoke: slot.revoke } : undefined,
      )
    } catch (error) {
      console.error('[tavo] cannot forget the refused sign-in token', error)
    }
  }

  /** The address requests go to now. */
  serviceAddress(): Promise<string> {
    return this.address()
  }

  /** The services the slot holds anything of; none when it cannot be read. */
  async heldIssuers(): Promise<string[]> {
    try {
      const { token, revoke } = await this.readSlot()
      return [...new Set([...(token ? [token] : []), ...revoke].map((c) => c.issuer))]
    } catch {
      // Read failures are reported where the slot is used; here they only mean nothing to add.
      return []
    }
  }

  /** Waits for every revocation under way. */
  async settled(): Promise<void> {
    await Promise.all(this.revoking.values())
  }

  /** Ends the session at its issuer and then forgets it; one attempt per session at a time. */
  private startRevoking(credential: Credential): Promise<void> {
    const running = this.revoking.get(credential.token)
    if (running) return running
    const run = (async () => {
      if (!(await this.revoke(credential))) return
      try {
        await this.updateSlot((slot) => ({
          token: slot.token,
          revoke: slot.revoke.filter((c) => c.token !== credential.token),
        }))
      } catch (error) {
        // Kept as it was: ending it again is harmless, the service answers it as done.
        console.warn('[tavo] cannot update the sessions still to be ended', error)
      }
    })().finally(() => this.revoking.delete(credential.token))
    this.revoking.set(credential.token, run)
    return run
  }

  /** True once the issuer has ended the session or says the token no longer works. */
  private async revoke(credential: Credential): Promise<boolean> {
    try {
      await this.exchange(credential.issuer, '/auth/logout', 'POST', undefined, credential.token)
      return true
    } catch (error) {
      // A refusal (4xx) means the issuer does not know the session (any more): nothing left to
      // end. No reply or a server failure: try again at a later contact.
      return error instanceof ServiceError && error.status >= 400 && error.status < 500
    }
  }

  /**
   * Before the device moves to `address`: a sign-in token of another service becomes a session
   * to end at that service, so nothing of it is ever sent to the new one. Fails with a message
   * for the user when the slot cannot be read or written.
   */
  async leaveFor(address: string): Promise<void> {
    let earlier: Credential | null = null
    try {
      // Written back even when nothing moves: what an earlier version stored without issuers is
      // read as issued by the address in effect, which is about to change.
      await this.updateSlot((slot) => {
        if (!slot.token || slot.token.issuer === address) return slot
        earlier = slot.token
        return { token: null, revoke: [...slot.revoke, earlier] }
      })
      if (earlier) this.startRevoking(earlier)
    } catch (error) {
      console.error('[tavo] cannot read the stored sign-in before changing the address', error)
      throw new Error(CREDENTIALS_UNREADABLE_MESSAGE)
    }
  }

  /** The address requests go to now; a stored address that cannot be used fails every request. */
  private async target(): Promise<string> {
    try {
      return await this.address()
    } catch (error) {
      const message = error instanceof Error && error.message ? error.message : NETWORK_MESSAGE
      throw new ServiceError(message, 0, 'ADDRESS')
    }
  }

  /** The stored token when the service at `base` issued it; none for any other service. */
  private async tokenFor(base: string): Promise<string | null> {
    try {
      const { token } = await this.readSlot()
      return token && token.issuer === base ? token.token : null
    } catch (error) {
      // A store that cannot be read counts as holding no token.
      console.warn('[tavo] cannot read the sign-in token', error)
      return null
    }
  }

  async authorizationHeader(): Promise<Record<string, string>> {
    return bearer(await this.tokenFor(await this.target()))
  }

  /** One exchange with the service at the device's address. */
  async request(path: string, method: string, body?: string): Promise<unknown> {
    const base = await this.target()
    return this.exchange(base, path, method, body, await this.tokenFor(base))
  }

  private async exchange(
    base: string,
    path: string,
    method: string,
    body: string | undefined,
    token: string | null,
  ): Promise<unknown> {
    const headers: Record<string, string> = {}
    if (body !== undefined) headers['content-type'] = 'application/json'
    Object.assign(headers, bearer(token))
    const init: RequestInit = { method, headers, credentials: 'omit' }
    // A redirect would carry the token on to an address nobody checked.
    if (headers.authorization) init.redirect = 'error'
    if (body !== undefined) init.body = body

    let status: number
    let text: string
    try {
      const reply = await this.fetcher(base + path, init)
      status = reply.status
      text = await reply.text()
    } catch {
      // No reply, or the connection dropped before the body was in.
      throw new ServiceError(NETWORK_MESSAGE, 0, 'NETWORK')
    }

    const parsed = parseBody(text)
    if (status < 200 || status > 299) {
      const error = member(parsed, 'error')
      const code = member(parsed, 'code')
      const message =
        error !== undefined && error !== null ? String(error) : `请求失败（${status}）`
      throw new ServiceError(message, status, code === undefined ? undefined : String(code))
    }
    return parsed
  }

  post(path: string, value?: unknown): Promise<unknown> {
    return this.request(path, 'POST', value === undefined ? undefined : JSON.stringify(value))
  }

  get(path: string): Promise<unknown> {
    return this.request(path, 'GET')
  }

  sendCode(email: string): Promise<unknown> {
    return this.post('/auth/send-code', { email })
  }

  verifyCode(email: string, code: string): Promise<unknown> {
    return this.post('/auth/verify', { email, code })
  }

  /** Like verifyCode, and names the service that answered: the issuer of the reply's token. */
  async verify(email: string, code: string): Promise<{ reply: unknown; issuer: string }> {
    const issuer = await this.target()
    const body = JSON.stringify({ email, code })
    const reply = await this.exchange(
      issuer,
      '/auth/verify',
      'POST',
      body,
      await this.tokenFor(issuer),
    )
    return { reply, issuer }
  }

  fetchCurrentUser(): Promise<unknown> {
    return this.get('/auth/me')
  }

  logout(): Promise<unknown> {
    return this.post('/auth/logout')
  }

  /**
   * Deletes the signed-in account at the service that issued the token; `email` is the address
   * the person typed to confirm. The account's sessions end with it, so the token is forgotten
   * with nothing left to revoke.
   */
  async deleteAccount(email: string): Promise<void> {
    await this.post('/auth/delete-account', { email })
    await this.clearToken()
  }

  /**
   * Set while the account is known to be end-to-end encrypted: the sync requests then say that
   * this page reads envelopes (`e2e=1`). Without it the service refuses them on an encrypted
   * account, which is how an older page learns to update and this one learns of the switch.
   */
  e2e = false

  /** `path` with `e2e=1` in its query while `e2e` is set. */
  sealedPath(path: string): string {
    return this.e2e ? `${path}${path.includes('?') ? '&' : '?'}e2e=1` : path
  }

  migrate(data: DataUpload): Promise<unknown> {
    return this.post(this.sealedPath('/sync/migrate'), data)
  }

  fetchSnapshot(): Promise<unknown> {
    return this.get(this.sealedPath('/todos'))
  }

  pushOperations(operations: PushOperation[]): Promise<unknown> {
    return this.post(this.sealedPath('/sync/push'), { operations })
  }

  /** A page of changes after `cursor`; `limit` asks for larger pages (the service caps it). */
  pullChanges(cursor: number, limit?: number): Promise<unknown> {
    return this.get(
      this.sealedPath(`/sync/pull?cursor=${cursor}${limit === undefined ? '' : `&limit=${limit}`}`),
    )
  }

  /** The change-event stream's reply, unread; the caller reads its body and aborts with `signal`. */
  async openEvents(cursor: number, signal: AbortSignal): Promise<Response> {
    const base = await this.target()
    const headers = bearer(await this.tokenFor(base))
    return this.fetcher(`${base}/sync/events?cursor=${cursor}`, {
      method: 'GET',
      headers,
      credentials: 'omit',
      cache: 'no-store',
      // A redirect would carry the token on to an address nobody checked.
      redirect: 'error',
      signal,
    })
  }
}
