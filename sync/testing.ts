// Helpers for tests: a recording stand-in for `fetch`, and one simulated device (its own
// IndexedDB, notifier, Pinia and service client).
import { attachKeyStore } from './vault'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { attachContext, type CoreContext } from '../core/context'
import { freshContext } from '../core/testing'
import { ServiceClient } from './client'
import { attachServiceClient } from './context'
import { MemoryTokenStore, type TokenStore } from './token'

export interface RecordedRequest {
  url: string
  path: string
  method: string
  headers: Record<string, string>
  body: string | undefined
  credentials: RequestCredentials | undefined
  redirect: RequestRedirect | undefined
}

/** A reply to hand back: JSON `body` or raw `text`, or 'network' for no reply at all. */
export type FakeReply = { status?: number; body?: unknown; text?: string } | 'network'

export const TEST_BASE = 'http://sync.test/api'

export function fakeFetch(answer: (request: RecordedRequest) => FakeReply | Promise<FakeReply>) {
  const requests: RecordedRequest[] = []
  const fetcher = async (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
    const url = String(input)
    const request: RecordedRequest = {
      url,
      path: url.startsWith(TEST_BASE) ? url.slice(TEST_BASE.length) : url,
      method: init.method ?? 'GET',
      headers: { ...(init.headers as Record<string, string>) },
      body: typeof init.body === 'string' ? init.body : undefined,
      credentials: init.credentials,
      redirect: init.redirect,
    }
    requests.push(request)
    const reply = await answer(request)
    if (reply === 'network') throw new TypeError('fetch failed')
    const text = reply.text ?? (reply.body === undefined ? '' : JSON.stringify(reply.body))
    const status = reply.status ?? 200
    return new Response([204, 205, 304].includes(status) ? null : text, { status })
  }
  return { fetch: fetcher as typeof fetch, requests }
}

export interface TestDevice {
  pinia: Pinia
  ctx: CoreContext
  client: ServiceClient
  tokens: MemoryTokenStore
}

/** A device whose client talks to `fetcher` at `baseUrl`; its Pinia becomes the active one. */
export function testDevice(fetcher: typeof fetch, baseUrl: string = TEST_BASE): TestDevice {
  const pinia = createPinia()
  const ctx = freshContext()
  const tokens = new MemoryTokenStore()
  const client = new ServiceClient({ baseUrl, tokens, fetch: fetcher })
  attachContext(pinia, ctx)
  attachServiceClient(pinia, client)
  // Each simulated device keeps its own account key.
  attachKeyStore(pinia, new MemoryTokenStore())
  setActivePinia(pinia)
  return { pinia, ctx, client, tokens }
}

/** What a token store holds, read as the client writes it (null when empty). */
export async function heldSlot(tokens: TokenStore): Promise<unknown> {
  const text = await tokens.read()
  return text === null ? null : (JSON.parse(text) as unknown)
}
