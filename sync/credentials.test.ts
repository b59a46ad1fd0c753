// A sign-in token goes only to the service that issued it: across sign-out, a change of address,
// a service out of reach and a restart of the page.
import { createServer, type IncomingMessage, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { IDBFactory, IDBKeyRange } from 'fake-indexeddb'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, describe, expect, it } from 'vitest'
import { attachContext, createContext } from '../core/context'
import { SERVICE_URL, setSetting } from '../core/settings'
import { useAccountStore } from './account'
import { ADDRESS_MESSAGES, activeServiceAddress } from './address'
import { useServiceAddressStore } from './addressStore'
import {
  CREDENTIALS_UNREADABLE_MESSAGE,
  MAX_PENDING_REVOCATIONS,
  ServiceClient,
  type Credential,
} from './client'
import { attachServiceClient } from './context'
import { fakeFetch, heldSlot, type FakeReply, type RecordedRequest } from './testing'
import {
  MemoryTokenStore,
  PageStorageTokenStore,
  SIGN_IN_STORAGE_KEY,
  pageStorage,
  type TokenStore,
} from './token'

const A = 'https://a.example/api'
const B = 'https://b.example/api'

/** Sync services on the fake network: each issues its own tokens and knows only those. */
function network() {
  const services = new Map<string, { up: boolean; live: Set<string>; ended: string[] }>()
  for (const base of [A, B]) services.set(base, { up: true, live: new Set(), ended: [] })
  let issued = 0
  const fake = fakeFetch((r: RecordedRequest): FakeReply => {
    const base = [...services.keys()].find((b) => r.url.startsWith(`${b}/`))
    const service = base ? services.get(base) : undefined
    if (!base || !service?.up) return 'network'
    const path = r.url.slice(base.length)
    const token = r.headers.authorization?.replace(/^Bearer /, '')
    const known = token !== undefined && service.live.has(token)
    if (path === '/health') return { body: { ok: true } }
    if (path === '/auth/send-code') return { body: { ok: true, devCode: '123456' } }
    if (path === '/auth/verify') {
      const fresh = `${base === A ? 'a' : 'b'}-${++issued}`
      service.live.add(fresh)
      return { body: { token: fresh, user: { id: `u-${fresh}`, email: 'ann@x.io' } } }
    }
    if (!known) return { status: 401, body: { error: '请先登录', code: 'UNAUTHORIZED' } }
    if (path === '/auth/logout') {
      service.live.delete(token)
      service.ended.push(token)
      return { body: { ok: true } }
    }
    return { body: { user: { id: `u-${token}`, email: 'ann@x.io' } } }
  })
  return {
    fetch: fake.fetch,
    requests: fake.requests,
    service: (base: string) => services.get(base)!,
    /** Requests that carried a token to a service that did not issue it. */
    leaks: () =>
      fake.requests
        .filter((r) => r.headers.authorization)
        .filter((r) => {
          const token = r.headers.authorization!.replace(/^Bearer /, '')
          return !r.url.startsWith(token.startsWith('b-') ? `${B}/` : `${A}/`)
        })
        .map((r) => `${r.url} ${r.headers.authorization}`),
  }
}

/**
 * One device whose page can be started again: its IndexedDB and credential store outlive each
 * start, the client follows the device's address preference as the page's does.
 */
function device(fetcher: typeof fetch, tokens: TokenStore = new MemoryTokenStore()) {
  const indexedDB = new IDBFactory()
  function start() {
    const pinia = createPinia()
    const ctx = createContext({ indexedDB, IDBKeyRange })
    const client = new ServiceClient({
      address: () => activeServiceAddress(ctx),
      tokens,
      fetch: fetcher,
    })
    attachContext(pinia, ctx)
    attachServiceClient(pinia, client)
    setActivePinia(pinia)
    const account = useAccountStore(pinia)
    return { pinia, ctx, client, account, addresses: useServiceAddressStore(pinia) }
  }
  return { tokens, start }
}

async function signInAt(page: ReturnType<ReturnType<typeof device>['start']>) {
  await page.account.requestCode('ann@x.io')
  return page.account.signIn('123456')
}

describe('a token goes only to its issuer', () => {
  it('a sign-out that could not reach A is ended at A, never at B, after a move to B and a restart', async () => {
    const net = network()
    const dev = device(net.fetch)
    let page = dev.start()
    await page.addresses.change(A, net.fetch)
    await signInAt(page)
    const [tokenA] = net.service(A).live

    net.service(A).up = false
    expect(await page.account.signOut()).toBe(false)
    await page.addresses.change(B, net.fetch)

    page = dev.start()
    await page.account.init()
    await signInAt(page)
    await page.client.settled()
    expect(net.service(A).ended).toEqual([])
    expect(page.account.user?.id).toMatch(/^u-b-/)

    net.service(A).up = true
    page = dev.start()
    await page.account.init()
    await page.client.settled()
    expect(net.service(A).ended).toEqual([tokenA])
    expect(page.account.user?.id).toMatch(/^u-b-/)
    expect((await heldSlot(dev.tokens)) as { revoke: Credential[] }).toMatchObject({
      issuer: B,
      revoke: [],
    })
    expect(net.leaks()).toEqual([])
  })

  it('a sign-in kept while A was out of reach at start is not shown to B, and is ended at A', async () => {
    const net = network()
    const dev = device(net.fetch)
    let page = dev.start()
    await page.addresses.change(A, net.fetch)
    const user = await signInAt(page)
    const [tokenA] = net.service(A).live

    net.service(A).up = false
    page = dev.start()
    await page.account.init()
    // Out of reach is not signed out: the last known user shows, waiting for A.
    expect([page.account.user?.id, page.account.unconfirmed]).toEqual([user.id, true])
    // The address stays while the account shows; signed out, the session waits to be ended.
    await expect(page.addresses.change(B, net.fetch)).rejects.toThrow()
    expect(await page.account.signOut()).toBe(false)
    await page.addresses.change(B, net.fetch)
    await page.account.init()
    expect(page.account.user).toBeNull()
    // B holds no token of this device: no sign-in is asked of it (the address check aside).
    expect(net.requests.filter((r) => r.url.startsWith(`${B}/auth`))).toEqual([])

    net.service(A).up = true
    page = dev.start()
    await page.account.init()
    await page.client.settled()
    expect(net.service(A).ended).toEqual([tokenA])
    expect(await heldSlot(dev.tokens)).toBeNull()
    expect(net.leaks()).toEqual([])
  })

  it('an address changed behind the page (another start value) gets no token; a sign-in there ends the old one', async () => {
    const net = network()
    const dev = device(net.fetch)
    let page = dev.start()
    await page.addresses.change(A, net.fetch)
    await signInAt(page)
    const [tokenA] = net.service(A).live
    await setSetting(SERVICE_URL, B, page.ctx)

    page = dev.start()
    await page.account.init()
    expect(page.account.user).toBeNull()
    await signInAt(page)
    await page.client.settled()
    expect(net.service(A).ended).toEqual([tokenA])
    expect(net.leaks()).toEqual([])
  })

  it.each([
    ['a bare token', 'old-a', { token: 'old-a', issuer: A, revoke: [] }],
    [
      'a token beside bare tokens to revoke',
      '{"token":"old-a","revoke":["older-a"]}',
      { token: 'old-a', issuer: A, revoke: [{ token: 'older-a', issuer: A }] },
    ],
    [
      'only bare tokens to revoke',
      '{"token":null,"revoke":["older-a"]}',
      { token: null, issuer: null, revoke: [{ token: 'older-a', issuer: A }] },
    ],
  ])(
    'reads %s of the earlier form as issued by the address in effect, and keeps it there',
    async (_name, stored, after) => {
      const net = network()
      const dev = device(net.fetch)
      const setup = dev.start()
      await setSetting(SERVICE_URL, A, setup.ctx)
      await dev.tokens.store(stored)
      net.service(A).up = false

      const page = dev.start()
      await page.addresses.change(B, net.fetch)
      await page.account.init()
      await signInAt(page)
      await page.client.settled()
      const slot = (await heldSlot(dev.tokens)) as { token: string; revoke: Credential[] }
      const byToken = (x: Credential, y: Credential) => x.token.localeCompare(y.token)
      expect(slot.revoke.sort(byToken)).toEqual(
        [...after.revoke, ...(after.token ? [{ token: after.token, issuer: A }] : [])].sort(
          byToken,
        ),
      )
      expect(net.leaks()).toEqual([])
      const toB = net.requests.filter((r) => r.url.startsWith(B) && r.headers.authorization)
      expect(toB.every((r) => r.headers.authorization!.startsWith('Bearer b-'))).toBe(true)
    },
  )

  it('keeps at most a bounded number of sessions to end, the newest', async () => {
    const net = network()
    const dev = device(net.fetch)
    const page = dev.start()
    await page.addresses.change(A, net.fetch)
    net.service(A).up = false
    for (let i = 0; i <= MAX_PENDING_REVOCATIONS; i++) {
      await page.client.storeToken(`a-old-${i}`, A)
      expect(await page.client.endSession()).toBe(false)
    }
    const { revoke } = (await heldSlot(dev.tokens)) as { revoke: Credential[] }
    expect(revoke).toHaveLength(MAX_PENDING_REVOCATIONS)
    expect(revoke.at(-1)).toEqual({ token: `a-old-${MAX_PENDING_REVOCATIONS}`, issuer: A })
    expect(revoke[0]).toEqual({ token: 'a-old-1', issuer: A })
  })
})

describe('a credential store that cannot be read', () => {
  function flaky(): TokenStore & { broken: boolean; inner: MemoryTokenStore } {
    const inner = new MemoryTokenStore()
    const store = {
      broken: false,
      inner,
      read: () => (store.broken ? Promise.reject(new Error('locked')) : inner.read()),
      store: (t: string) => inner.store(t),
      clear: () => inner.clear(),
    }
    return store
  }

  it('loses none of the sessions still to be ended, and holds back a change of address', async () => {
    const net = network()
    const tokens = flaky()
    const dev = device(net.fetch, tokens)
    const page = dev.start()
    await page.addresses.change(A, net.fetch)
    await page.client.storeToken('a-left', A)
    net.service(A).up = false
    await page.client.endSession()
    const before = await tokens.inner.read()

    tokens.broken = true
    await page.client.storeToken('a-new', A)
    await page.client.clearToken()
    await page.client.revokePending()
    expect(await page.client.endSession()).toBe(true)
    await expect(page.addresses.change(B, net.fetch)).rejects.toThrow(
      CREDENTIALS_UNREADABLE_MESSAGE,
    )
    expect(page.addresses.address).toBe(A)
    expect(await tokens.inner.read()).toBe(before)
  })
})

describe("in a browser, the credential slot in the page's storage", () => {
  /** A page's localStorage: what it holds outlives every start; reads may be refused. */
  function storage() {
    const items = new Map<string, string>()
    const kept = {
      refused: false,
      writes: 0,
      getItem: (key: string) => {
        if (kept.refused) throw new DOMException('The operation is insecure.', 'SecurityError')
        return items.get(key) ?? null
      },
      setItem: (key: string, value: string) => {
        kept.writes++
        items.set(key, value)
      },
      removeItem: (key: string) => {
        kept.writes++
        items.delete(key)
      },
      slot: () => {
        const text = items.get(SIGN_IN_STORAGE_KEY)
        return text === undefined ? null : (JSON.parse(text) as unknown)
      },
    }
    return kept
  }

  it('keeps the sign-in across starts; a sign-out out of reach forgets it at once and ends it at the next start', async () => {
    const net = network()
    const kept = storage()
    const dev = device(net.fetch, new PageStorageTokenStore(kept))
    let page = dev.start()
    await page.addresses.change(A, net.fetch)
    const user = await signInAt(page)
    const [tokenA] = net.service(A).live
    expect(kept.slot()).toEqual({
      token: tokenA,
      issuer: A,
      revoke: [],
      user: { id: user.id, email: user.email },
    })

    page = dev.start()
    await page.account.init()
    expect(page.account.user).toEqual(user)

    net.service(A).up = false
    expect(await page.account.signOut()).toBe(false)
    expect(kept.slot()).toEqual({
      token: null,
      issuer: null,
      revoke: [{ token: tokenA, issuer: A }],
    })
    expect(net.service(A).live.has(tokenA!)).toBe(true)

    net.service(A).up = true
    page = dev.start()
    await page.account.init()
    expect(page.account.user).toBeNull()
    expect(net.service(A).ended).toEqual([tokenA])
    expect(kept.slot()).toBeNull()
    expect(net.leaks()).toEqual([])
  })

  it('never writes over a slot it cannot read', async () => {
    const net = network()
    const kept = storage()
    const dev = device(net.fetch, new PageStorageTokenStore(kept))
    const page = dev.start()
    await page.addresses.change(A, net.fetch)
    await signInAt(page)
    net.service(A).up = false
    await page.account.signOut()
    await page.client.storeToken('a-later', A)
    const before = kept.slot()
    const writes = kept.writes

    kept.refused = true
    net.service(A).up = true
    await page.client.storeToken('a-new', A)
    await page.client.clearToken()
    await page.client.revokePending()
    await page.client.endSession()
    await expect(page.addresses.change(B, net.fetch)).rejects.toThrow(
      CREDENTIALS_UNREADABLE_MESSAGE,
    )
    expect(kept.writes).toBe(writes)
    kept.refused = false
    expect(kept.slot()).toEqual(before)
  })

  it.each([
    ['gives it none', () => undefined],
    [
      'refuses it (some private windows)',
      () => {
        throw new DOMException('Access is denied for this document.', 'SecurityError')
      },
    ],
  ])('is not used where the browser %s', (_name, get) => {
    Object.defineProperty(globalThis, 'localStorage', { get, configurable: true })
    try {
      expect(pageStorage()).toBeUndefined()
    } finally {
      delete (globalThis as { localStorage?: unknown }).localStorage
    }
  })
})

describe('a saved address that cannot be used', () => {
  it.each([
    [
      'cannot be read',
      ADDRESS_MESSAGES.unreadable,
      async (ctx: ReturnType<typeof createContext>) => {
        ctx.db.settings.get = () => Promise.reject(new Error('disk')) as never
      },
    ],
    [
      'no longer passes the rules',
      ADDRESS_MESSAGES.storedInvalid,
      async (ctx: ReturnType<typeof createContext>) => {
        await setSetting(SERVICE_URL, 'http://app.localhost:8787/api', ctx)
      },
    ],
  ])(
    '%s: sync stops with a message, nothing goes to another service',
    async (_n, message, spoil) => {
      const net = network()
      const dev = device(net.fetch)
      const page = dev.start()
      await spoil(page.ctx)
      await page.client.storeToken('a-1', A)
      await expect(page.client.fetchSnapshot()).rejects.toMatchObject({
        message,
        status: 0,
        code: 'ADDRESS',
      })
      await page.account.init()
      expect(net.requests).toEqual([])
      await page.addresses.load()
      expect(page.addresses.problem).toBe(message)
    },
  )
})

describe('requests that carry the token', () => {
  const servers: Server[] = []
  afterEach(async () => {
    await Promise.all(servers.splice(0).map((s) => new Promise((done) => s.close(done))))
  })

  async function listen(handle: (request: IncomingMessage) => [number, Record<string, string>]) {
    const server = createServer((request, reply) => {
      const [status, headers] = handle(request)
      reply.writeHead(status, { 'content-type': 'application/json', ...headers })
      reply.end('{"user":{"id":"u","email":"ann@x.io"}}')
    })
    servers.push(server)
    await new Promise<void>((done) => server.listen(0, '127.0.0.1', done))
    return `http://127.0.0.1:${(server.address() as AddressInfo).port}/api`
  }

  it('refuse to follow a redirect, so the token never reaches where it points', async () => {
    const seen: (string | undefined)[] = []
    const elsewhere = await listen((request) => {
      seen.push(request.headers.authorization)
      return [200, {}]
    })
    const issuer = await listen(() => [307, { location: `${elsewhere}/auth/me` }])
    const tokens = new MemoryTokenStore()
    const client = new ServiceClient({ baseUrl: issuer, tokens })
    await client.storeToken('secret', issuer)
    await expect(client.fetchCurrentUser()).rejects.toMatchObject({ code: 'NETWORK' })
    await expect(client.logout()).rejects.toMatchObject({ code: 'NETWORK' })
    expect(seen).toEqual([])

    // Without a token a redirect is followed as usual.
    await client.clearToken()
    await expect(client.fetchCurrentUser()).resolves.toMatchObject({ user: { id: 'u' } })
    expect(seen).toEqual([undefined])
  })
})
