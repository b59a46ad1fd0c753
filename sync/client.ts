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
  /** The service's origin followed by "/api"; the compiled-in address when absent. */
  baseUrl?: string
  tokens?: TokenStore
  fetch?: typeof fetch
}

export interface DataUpload {
  todos: unknown[]
  categories: unknown[]
  settings: Record<string, unknown>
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
  readonly baseUrl: string
  private readonly tokens: TokenStore
  private readonly fetcher: typeof fetch

  constructor(options: ServiceClientOptions = {}) {
    this.baseUrl = options.baseUrl ?? import.meta.env.VITE_TAVO_SYNC_URL
    this.tokens = options.tokens ?? defaultTokenStore()
    // Bound late so a test or polyfill that replaces the global later is still honoured.
    this.fetcher = options.fetch ?? ((input, init) => globalThis.fetch(input, init))
  }

  async storeToken(token: string): Promise<void> {
    try {
      await this.tokens.store(token)
    } catch {
      // A store that refuses the write leaves the user signed in for this page only.
    }
  }

  async clearToken(): Promise<void> {
    try {
      await this.tokens.clear()
    } catch {
      // Nothing more can be done; the service forgets the session at logout anyway.
    }
  }

  async authorizationHeader(): Promise<Record<string, string>> {
    let token: string | null = null
    try {
      token = await this.tokens.read()
    } catch {
      token = null
    }
    return typeof token === 'string' && token !== '' ? { authorization: `Bearer ${token}` } : {}
  }

  async request(path: string, method: string, body?: string): Promise<unknown> {
    const headers: Record<string, string> = {}
    if (body !== undefined) headers['content-type'] = 'application/json'
    Object.assign(headers, await this.authorizationHeader())
    const init: RequestInit = { method, headers, credentials: 'omit' }
    if (body !== undefined) init.body = body

    let status: number
    let text: string
    try {
      const reply = await this.fetcher(this.baseUrl + path, init)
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
}
