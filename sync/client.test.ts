import { describe, expect, it, vi } from 'vitest'
import { NETWORK_MESSAGE, ServiceClient, ServiceError } from './client'
import { TEST_BASE, fakeFetch, heldSlot, type FakeReply } from './testing'
import { MemoryTokenStore, type TokenStore } from './token'

function clientWith(reply: FakeReply, token?: string) {
  const tokens = new MemoryTokenStore()
  if (token !== undefined) void tokens.store(token)
  const fake = fakeFetch(() => reply)
  const client = new ServiceClient({ baseUrl: TEST_BASE, tokens, fetch: fake.fetch })
  return { client, requests: fake.requests, tokens }
}

const op = {
  id: 'op-1',
  entity: 'todo',
  entityId: 't-1',
  action: 'create',
  payload: { id: 't-1' },
} as const

describe('ServiceClient requests', () => {
  it.each([
    [
      'sendCode',
      (c: ServiceClient) => c.sendCode(' Ann@X.io '),
      'POST',
      '/auth/send-code',
      { email: ' Ann@X.io ' },
    ],
    [
      'verifyCode',
      (c: ServiceClient) => c.verifyCode('ann@x.io', '123456'),
      'POST',
      '/auth/verify',
      { email: 'ann@x.io', code: '123456' },
    ],
    ['fetchCurrentUser', (c: ServiceClient) => c.fetchCurrentUser(), 'GET', '/auth/me', undefined],
    ['logout', (c: ServiceClient) => c.logout(), 'POST', '/auth/logout', undefined],
    [
      'migrate',
      (c: ServiceClient) => c.migrate({ todos: [], categories: [], settings: { a: 1 } }),
      'POST',
      '/sync/migrate',
      { todos: [], categories: [], settings: { a: 1 } },
    ],
    ['fetchSnapshot', (c: ServiceClient) => c.fetchSnapshot(), 'GET', '/todos', undefined],
    [
      'pushOperations',
      (c: ServiceClient) => c.pushOperations([op]),
      'POST',
      '/sync/push',
      { operations: [op] },
    ],
    [
      'pullChanges',
      (c: ServiceClient) => c.pullChanges(0),
      'GET',
      '/sync/pull?cursor=0',
      undefined,
    ],
  ] as const)('%s sends exactly its request', async (_name, call, method, path, body) => {
    for (const token of [undefined, 'tok-1']) {
      const { client, requests } = clientWith({ body: { ok: true } }, token)
      await call(client)
      expect(requests).toHaveLength(1)
      const [request] = requests
      expect(request?.url).toBe(TEST_BASE + path)
      expect(request?.method).toBe(method)
      expect(request?.credentials).toBe('omit')
      const expected: Record<string, string> = {}
      if (body !== undefined) expected['content-type'] = 'application/json'
      if (token) expected.authorization = `Bearer ${token}`
      expect(request?.headers).toEqual(expected)
      // Compact JSON text, members in the order given.
      expect(request?.body).toBe(body === undefined ? undefined : JSON.stringify(body))
    }
  })

  it('deleting the account forgets the token only once the service has deleted it', async () => {
    const { client, requests, tokens } = clientWith({ body: { ok: true } }, 'tok-1')
    await client.deleteAccount(' Ann@X.io ')
    expect(requests.map((r) => [r.url, r.headers.authorization, r.body])).toEqual([
      [`${TEST_BASE}/auth/delete-account`, 'Bearer tok-1', '{"email":" Ann@X.io "}'],
    ])
    // Its sessions ended with the account: nothing is left to revoke.
    expect(await heldSlot(tokens)).toBeNull()

    const refused = clientWith(
      {
        status: 400,
        body: { error: '输入的邮箱地址与当前账号不一致', code: 'CONFIRMATION_MISMATCH' },
      },
      'tok-2',
    )
    await expect(refused.client.deleteAccount('bob@x.io')).rejects.toMatchObject({
      message: '输入的邮箱地址与当前账号不一致',
    })
    expect(await refused.tokens.read()).toContain('tok-2')
  })

  it('reads the token anew for every request', async () => {
    const { client, requests, tokens } = clientWith({ body: {} })
    await client.get('/a')
    await tokens.store('later')
    await client.get('/b')
    await client.clearToken()
    await client.get('/c')
    expect(requests.map((r) => r.headers.authorization)).toEqual([
      undefined,
      'Bearer later',
      undefined,
    ])
  })

  it('treats an unreadable or empty token as none, and swallows store failures', async () => {
    const broken: TokenStore = {
      read: () => Promise.reject(new Error('locked')),
      store: () => Promise.reject(new Error('locked')),
      clear: () => Promise.reject(new Error('locked')),
    }
    const fake = fakeFetch(() => ({ body: {} }))
    const client = new ServiceClient({ baseUrl: TEST_BASE, tokens: broken, fetch: fake.fetch })
    await expect(client.storeToken('x', TEST_BASE)).resolves.toBeUndefined()
    await expect(client.clearToken()).resolves.toBeUndefined()
    await client.logout()
    expect(fake.requests[0]?.headers).toEqual({})

    const { client: empty, requests } = clientWith({ body: {} }, '')
    await empty.logout()
    expect(requests[0]?.headers).toEqual({})
  })
})

describe('ServiceClient replies', () => {
  it.each<[string, FakeReply, unknown]>([
    ['JSON body', { body: { ok: true, cursor: 3 } }, { ok: true, cursor: 3 }],
    ['empty body', { status: 204, text: '' }, undefined],
    ['body that is not JSON', { text: '<html>fine</html>' }, undefined],
  ])('a success with a %s', async (_name, reply, expected) => {
    const { client } = clientWith(reply)
    await expect(client.get('/x')).resolves.toEqual(expected)
  })

  it.each<[string, FakeReply, string, number, string | undefined]>([
    [
      'an HTML error page',
      { status: 502, text: '<html>Bad gateway</html>' },
      '请求失败（502）',
      502,
      undefined,
    ],
    [
      'error and code',
      { status: 401, body: { error: '请先登录', code: 'UNAUTHORIZED' } },
      '请先登录',
      401,
      'UNAUTHORIZED',
    ],
    [
      'a null error',
      { status: 500, body: { error: null, code: 'X' } },
      '请求失败（500）',
      500,
      'X',
    ],
    ['no error member', { status: 429, body: { code: 'RATE' } }, '请求失败（429）', 429, 'RATE'],
    ['no reply at all', 'network', NETWORK_MESSAGE, 0, 'NETWORK'],
  ])('a failure with %s', async (_name, reply, message, status, code) => {
    const { client, tokens } = clientWith(reply, 'keep-me')
    const error = await client.pushOperations([]).catch((e: unknown) => e)
    expect(error).toBeInstanceOf(ServiceError)
    expect(error).toMatchObject({ message, status })
    expect((error as ServiceError).code).toBe(code)
    // No status removes the token, not even an authorisation failure.
    expect(await tokens.read()).toBe('keep-me')
  })

  it('counts a reply whose body breaks off as no reply', async () => {
    const client = new ServiceClient({
      baseUrl: TEST_BASE,
      tokens: new MemoryTokenStore(),
      fetch: (async () =>
        ({
          status: 200,
          text: () => Promise.reject(new TypeError('terminated')),
        }) as unknown as Response) as typeof fetch,
    })
    await expect(client.fetchSnapshot()).rejects.toMatchObject({ status: 0, code: 'NETWORK' })
  })
})

describe('the token inside the shell', () => {
  it('lives in the host credential store, and a refusing store is swallowed', async () => {
    const held = new Map<string, string>()
    let refuse = false
    const invoke = vi.fn(async (command: string, args: { token?: string } = {}) => {
      if (refuse) throw new Error('Secret Service locked')
      if (command === 'storeSessionToken') held.set('tavo_session_token', args.token!)
      if (command === 'clearSessionToken') held.delete('tavo_session_token')
      if (command === 'readSessionToken') return held.get('tavo_session_token') ?? null
      return null
    })
    vi.stubGlobal('__TAVO_HOST__', Object.freeze({ invoke }))
    vi.resetModules()
    try {
      // The bridge is looked for once, when the host module loads.
      const { ServiceClient: ShellClient } = await import('./client')
      const fake = fakeFetch(() => ({ body: {} }))
      const client = new ShellClient({ baseUrl: TEST_BASE, fetch: fake.fetch })
      await client.storeToken('secret-1', TEST_BASE)
      await client.get('/auth/me')
      expect(JSON.parse(held.get('tavo_session_token')!)).toMatchObject({ token: 'secret-1' })
      expect(fake.requests[0]?.headers.authorization).toBe('Bearer secret-1')

      refuse = true
      await expect(client.clearToken()).resolves.toBeUndefined()
      await client.get('/auth/me')
      expect(fake.requests[1]?.headers.authorization).toBeUndefined()
      refuse = false
      await client.clearToken()
      await client.get('/auth/me')
      expect(fake.requests[2]?.headers.authorization).toBeUndefined()
      expect(held.size).toBe(0)
    } finally {
      vi.unstubAllGlobals()
      vi.resetModules()
    }
  })
})
