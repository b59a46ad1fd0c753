import type { EntityKind, JournalAction, SyncOperation } from '../core/records'
import { activeServiceAddress, currentServiceAddress } from './address'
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
  /** The service's origin followed by "/api"; the address of the device's setting when absent. */
  baseUrl?: string
  tokens?: TokenStore
  fetch?: typeof fetch
}

export interface DataUpload {
  todos: unknown[]
  categories: unknown[]
  settings: Record<string, unknown>
}

interface SessionSlot {
  token: string | null
  /** Tokens of sessions still to be revoked. */
  revoke: string[]
}

function emptySlot(): SessionSlot {
  return { token: null, revoke: [] }
}

function parseSlot(text: string | null): SessionSlot {
  if (typeof text !== 'string' || text === '') return emptySlot()
  if (!text.startsWith('{')) return { token: text, revoke: [] }
  try {
    const value = JSON.parse(text) as Partial<SessionSlot>
    const token = typeof value.token === 'string' && value.token !== '' ? value.token : null
    const revoke = Array.isArray(value.revoke)
      ? value.revoke.filter((t): t is string => typeof t === 'string' && t !== '')
      : []
    return { token, revoke }
  } catch {
    // Not a slot written here: the whole text is the token.
    return { token: text, revoke: [] }
  }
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
 * The page's only road to the sync service: JSON to one base address, the bearer token when one
 * is stored, no cookies, no retries and no time limit (the next synchronisation is the retry).
 * Replies come back parsed but unchecked; each caller checks the members it relies on.
 */
export class ServiceClient {
  private readonly fixedBase: string | undefined
  private readonly tokens: TokenStore
  private readonly fetcher: typeof fetch

  constructor(options: ServiceClientOptions = {}) {
    this.fixedBase = options.baseUrl
    this.tokens = options.tokens ?? defaultTokenStore()
    // Bound late so a test or polyfill that replaces the global later is still honoured.
    this.fetcher = options.fetch ?? ((input, init) => globalThis.fetch(input, init))
  }

  // The credential slot holds the sign-in token, and beside it the tokens of sign-outs whose
  // logout request failed: they are revoked at the next contact with the service. With nothing
  // to revoke the slot holds the bare token.
  private async readSlot(): Promise<SessionSlot> {
    const text = await this.tokens.read()
    return parseSlot(text)
  }

  private async writeSlot(slot: SessionSlot): Promise<void> {
    if (slot.revoke.length > 0) await this.tokens.store(JSON.stringify(slot))
    else if (slot.token) await this.tokens.store(slot.token)
    else await this.tokens.clear()
  }

  async storeToken(token: string): Promise<void> {
    try {
      const slot = await this.readSlot().catch(() => emptySlot())
      await this.writeSlot({ ...slot, token })
    } catch {
      // A store that refuses the write leaves the user signed in for this page only.
    }
  }

  async clearToken(): Promise<void> {
    try {
      const slot = await this.readSlot().catch(() => emptySlot())
      await this.writeSlot({ ...slot, token: null })
    } catch {
      // Nothing more can be done here; a credential store that cannot be written keeps the token.
    }
  }

  /**
   * Signs this device's session out of the service and forgets the token. When the service
   * cannot be told, the token is kept aside and revoked at the next contact; returns whether the
   * session ended at once.
   */
  async endSession(): Promise<boolean> {
    let slot: SessionSlot
    try {
      slot = await this.readSlot()
    } catch {
      // A store that cannot be read counts as holding no token.
      slot = emptySlot()
    }
    const token = slot.token
    if (!token) return true
    const ended = await this.revoke(token)
    try {
      await this.writeSlot({
        token: null,
        revoke: ended ? slot.revoke : [...slot.revoke, token],
      })
    } catch {
      // The token stays in the store; the next start finds the session and signs in again.
    }
    return ended
  }

  /** Revokes the sessions of earlier sign-outs that could not reach the service. */
  async revokePending(): Promise<void> {
    let slot: SessionSlot
    try {
      slot = await this.readSlot()
    } catch {
      return // An unreadable store has nothing to send; the next contact tries again.
    }
    if (slot.revoke.length === 0) return
    const left: string[] = []
    for (const token of slot.revoke) {
      if (left.length > 0 || !(await this.revoke(token))) left.push(token)
    }
    if (left.length === slot.revoke.length) return
    try {
      const now = await this.readSlot()
      await this.writeSlot({ token: now.token, revoke: left })
    } catch {
      // Kept as they were: revoking again is harmless, and the service answers it as done.
    }
  }

  /** True once the service has ended the session or says the token no longer works. */
  private async revoke(token: string): Promise<boolean> {
    try {
      await this.request('/auth/logout', 'POST', undefined, token)
      return true
    } catch (error) {
      // A refusal (4xx) means the service does not know the session (any more): nothing left
      // to end. No reply or a server failure: try again at the next contact.
      return error instanceof ServiceError && error.status >= 400 && error.status < 500
    }
  }

  async authorizationHeader(): Promise<Record<string, string>> {
    let token: string | null = null
    try {
      token = (await this.readSlot()).token
    } catch {
      // A store that cannot be read counts as holding no token.
      token = null
    }
    return bearer(token)
  }

  /** The address requests go to now; it changes only while nobody is signed in. */
  get baseUrl(): string {
    return this.fixedBase ?? currentServiceAddress()
  }

  private async base(): Promise<string> {
    return this.fixedBase ?? (await activeServiceAddress())
  }

  /** One exchange; `token` sends that token instead of the stored one. */
  async request(path: string, method: string, body?: string, token?: string): Promise<unknown> {
    const headers: Record<string, string> = {}
    if (body !== undefined) headers['content-type'] = 'application/json'
    Object.assign(headers, token === undefined ? await this.authorizationHeader() : bearer(token))
    const init: RequestInit = { method, headers, credentials: 'omit' }
    if (body !== undefined) init.body = body

    let status: number
    let text: string
    try {
      const reply = await this.fetcher((await this.base()) + path, init)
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

  fetchCurrentUser(): Promise<unknown> {
    return this.get('/auth/me')
  }

  logout(): Promise<unknown> {
    return this.post('/auth/logout')
  }

  migrate(data: DataUpload): Promise<unknown> {
    return this.post('/sync/migrate', data)
  }

  fetchSnapshot(): Promise<unknown> {
    return this.get('/todos')
  }

  pushOperations(operations: PushOperation[]): Promise<unknown> {
    return this.post('/sync/push', { operations })
  }

  pullChanges(cursor: number): Promise<unknown> {
    return this.get(`/sync/pull?cursor=${cursor}`)
  }

  /** The change-event stream's reply, unread; the caller reads its body and aborts with `signal`. */
  async openEvents(cursor: number, signal: AbortSignal): Promise<Response> {
    const headers = await this.authorizationHeader()
    return this.fetcher(`${await this.base()}/sync/events?cursor=${cursor}`, {
      method: 'GET',
      headers,
      credentials: 'omit',
      cache: 'no-store',
      signal,
    })
  }
}
