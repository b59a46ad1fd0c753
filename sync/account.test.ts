import { describe, expect, it } from 'vitest'
import { getMetadata, setMetadata } from '../core/settings'
import { REFUSED_SIGN_IN_MESSAGE, useNoticeStore } from '../core/userNotices'
import { MISSING_USER_MESSAGE, useAccountStore } from './account'
import {
  TEST_BASE,
  fakeFetch,
  heldSlot,
  testDevice,
  type FakeReply,
  type RecordedRequest,
} from './testing'

const user = { id: 'u-1', email: 'ann@x.io', createdAt: 1 }

function device(answer: (r: RecordedRequest) => FakeReply) {
  const fake = fakeFetch(answer)
  const dev = testDevice(fake.fetch)
  return { ...dev, requests: fake.requests, account: useAccountStore(dev.pinia) }
}

describe('AccountStore', () => {
  // What a start makes of a held token, by the service's answer to /auth/me: signed in, signed
  // out (the token dropped), or the last known user kept while the service is out of reach.
  it.each<[string, FakeReply, 'in' | 'out' | 'waiting']>([
    ['a signed-in user', { body: { user } }, 'in'],
    ['a refused token (401)', { status: 401, body: { error: '请先登录' } }, 'out'],
    ['no network', 'network', 'waiting'],
    ['a server failure', { status: 503, body: { error: 'busy' } }, 'waiting'],
    ['a refusal of another kind', { status: 403, body: { error: 'no' } }, 'waiting'],
    ['a reply that is not the service', { text: '<html>portal</html>' }, 'waiting'],
    ['a reply without user', { body: { ok: true } }, 'waiting'],
  ])('init with %s', async (_name, reply, outcome) => {
    const d = device(() => reply)
    await d.client.storeToken('tok', TEST_BASE)
    await d.client.rememberUser({ id: 'u-1', email: 'ann@x.io' })
    await setMetadata('account_user_id', 'stale', d.ctx)
    expect(d.account.checking).toBe(true)
    await d.account.init()
    expect(d.account.checking).toBe(false)
    expect(d.account.isLoggedIn).toBe(outcome !== 'out')
    expect(d.account.user?.email).toBe(outcome === 'out' ? undefined : 'ann@x.io')
    expect(d.account.unconfirmed).toBe(outcome === 'waiting')
    expect(await getMetadata('account_user_id', d.ctx)).toBe(outcome === 'out' ? '' : 'u-1')
    expect(await d.client.authorizationHeader()).toEqual(
      outcome === 'out' ? {} : { authorization: 'Bearer tok' },
    )
    // Signed out by the service, the person is told; out of reach, nothing is said.
    expect(useNoticeStore(d.pinia).notices.map((n) => n.message)).toEqual(
      outcome === 'out' ? [REFUSED_SIGN_IN_MESSAGE] : [],
    )
  })

  it('asks nothing without a token, and waits signed out for a token with no known user', async () => {
    let online = true
    const d = device(() => (online ? { body: { user } } : 'network'))
    await d.account.init()
    expect(d.requests).toEqual([])
    expect(d.account.user).toBeNull()

    await d.client.storeToken('tok', TEST_BASE)
    online = false
    await d.account.init()
    expect([d.account.user, d.account.unconfirmed]).toEqual([null, true])
    online = true
    await d.account.recheck()
    expect([d.account.user?.id, d.account.unconfirmed]).toEqual(['u-1', false])
    // The user the service named is kept with the token for the next start out of reach.
    expect(await d.client.heldSignIn()).toEqual({
      held: true,
      user: { id: 'u-1', email: 'ann@x.io' },
    })
  })

  it('a sign-in kept out of reach is confirmed, or signed out, by the next check', async () => {
    let reply: FakeReply = 'network'
    const d = device(() => reply)
    await d.client.storeToken('tok', TEST_BASE)
    await d.client.rememberUser({ id: 'u-1', email: 'ann@x.io' })
    await d.account.init()
    expect(d.account.unconfirmed).toBe(true)
    reply = { body: { user: { ...user, email: 'ann@new.io' } } }
    await d.account.recheck()
    expect([d.account.user?.email, d.account.unconfirmed]).toEqual(['ann@new.io', false])

    const e = device(() => reply)
    await e.client.storeToken('tok', TEST_BASE)
    reply = 'network'
    await e.account.init()
    reply = { status: 401, body: { error: '请先登录' } }
    await Promise.all([e.account.recheck(), e.account.recheck()])
    expect(e.requests.filter((r) => r.path === '/auth/me')).toHaveLength(2)
    expect([e.account.user, e.account.unconfirmed]).toEqual([null, false])
    expect(await e.tokens.read()).toBeNull()
  })

  it('sends the address as typed and verifies it trimmed and lower case', async () => {
    const d = device((r) =>
      r.path === '/auth/send-code'
        ? { body: { ok: true, devCode: '123456' } }
        : { body: { token: 'tok-9', user } },
    )
    expect(await d.account.requestCode('  Ann@X.io ')).toBe('123456')
    expect(JSON.parse(d.requests[0]!.body!)).toEqual({ email: '  Ann@X.io ' })
    expect(await d.account.signIn('123456')).toEqual(user)
    expect(JSON.parse(d.requests[1]!.body!)).toEqual({ email: 'ann@x.io', code: '123456' })
    expect(await heldSlot(d.tokens)).toEqual({
      token: 'tok-9',
      issuer: TEST_BASE,
      revoke: [],
      user: { id: 'u-1', email: 'ann@x.io' },
    })
    expect(d.account.user).toEqual(user)
    expect(await getMetadata('account_user_id', d.ctx)).toBe('u-1')
  })

  it('keeps the pending address when sending fails', async () => {
    let fail = false
    const d = device(() =>
      fail ? { status: 429, body: { error: '请稍后再试' } } : { body: { ok: true } },
    )
    await d.account.requestCode('a@b.co')
    fail = true
    await expect(d.account.requestCode('c@d.co')).rejects.toThrow('请稍后再试')
    expect(d.account.pendingEmail).toBe('a@b.co')
  })

  it.each<[string, unknown, string | null]>([
    ['no token', { user }, null],
    ['an empty token', { token: '', user }, null],
  ])('signs in for this page only with %s', async (_name, body, stored) => {
    const d = device(() => ({ body }))
    await d.account.signIn('000000')
    expect(d.account.isLoggedIn).toBe(true)
    expect(await d.tokens.read()).toBe(stored)
  })

  it.each<[string, FakeReply, string]>([
    [
      'a refused code',
      { status: 400, body: { error: '验证码错误', code: 'BAD_CODE' } },
      '验证码错误',
    ],
    ['a reply without user', { body: { token: 'tok' } }, MISSING_USER_MESSAGE],
  ])('changes nothing on %s', async (_name, reply, message) => {
    const d = device(() => reply)
    await expect(d.account.signIn('111111')).rejects.toThrow(message)
    expect(d.account.user).toBeNull()
    expect(await d.tokens.read()).toBeNull()
    expect(await getMetadata('account_user_id', d.ctx)).toBeUndefined()
  })

  it.each<[string, FakeReply, boolean]>([
    ['succeeds', { body: { ok: true } }, true],
    ['is refused (the session is gone already)', { status: 401, body: { error: 'x' } }, true],
    ['fails', 'network', false],
  ])('signs out locally when logout %s', async (_name, reply, ended) => {
    const d = device((r) => (r.path === '/auth/verify' ? { body: { token: 'tok', user } } : reply))
    await d.account.signIn('123456')
    expect(await d.account.signOut()).toBe(ended)
    expect(d.requests.at(-1)?.headers.authorization).toBe('Bearer tok')
    expect(await d.client.authorizationHeader()).toEqual({})
    expect((await d.tokens.read()) === null).toBe(ended)
    expect(d.account.user).toBeNull()
    expect(await getMetadata('account_user_id', d.ctx)).toBe('')
  })

  it('revokes a session whose logout failed at the next contact, across a new sign-in', async () => {
    let online = false
    let tokens = 0
    const d = device((r) => {
      if (!online) return 'network'
      if (r.path === '/auth/verify') return { body: { token: `tok${++tokens}`, user } }
      return { body: { ok: true, devCode: '123456' } }
    })
    online = true
    await d.account.signIn('123456')
    online = false
    expect(await d.account.signOut()).toBe(false)
    // Still offline: the next contact fails and the revocation waits.
    await expect(d.account.requestCode('a@b.co')).rejects.toMatchObject({ code: 'NETWORK' })
    online = true
    // A server failure keeps it too.
    const failing = device(() => ({ status: 503, body: { error: 'busy' } }))
    await failing.client.storeToken('x', TEST_BASE)
    expect(await failing.account.signOut()).toBe(false)
    await failing.account.requestCode('a@b.co').catch(() => undefined)
    expect(failing.requests.filter((r) => r.path === '/auth/logout')).toHaveLength(2)
    expect(await heldSlot(failing.tokens)).toEqual({
      token: null,
      issuer: null,
      revoke: [{ token: 'x', issuer: TEST_BASE }],
    })

    d.requests.length = 0
    await d.account.requestCode('a@b.co')
    await d.account.signIn('123456')
    expect(d.requests.map((r) => `${r.path} ${r.headers.authorization ?? '-'}`)).toEqual([
      '/auth/logout Bearer tok1',
      '/auth/send-code -',
      '/auth/verify -',
    ])
    expect(await heldSlot(d.tokens)).toMatchObject({ token: 'tok2', issuer: TEST_BASE, revoke: [] })
  })

  it('keeps an older revocation when a new sign-in comes first', async () => {
    let reachable = false
    const d = device((r) => {
      if (r.path === '/auth/logout' && !reachable) return { status: 502, text: 'gateway' }
      if (r.path === '/auth/verify') return { body: { token: 'new', user } }
      return { body: { ok: true } }
    })
    await d.client.storeToken('old', TEST_BASE)
    expect(await d.account.signOut()).toBe(false)
    await d.account.signIn('123456')
    expect(await d.client.authorizationHeader()).toEqual({ authorization: 'Bearer new' })
    reachable = true
    d.requests.length = 0
    await d.account.init()
    expect(d.requests.map((r) => `${r.path} ${r.headers.authorization}`)).toEqual([
      '/auth/logout Bearer old',
      '/auth/me Bearer new',
    ])
    expect(await heldSlot(d.tokens)).toMatchObject({ token: 'new', issuer: TEST_BASE, revoke: [] })
  })
})
