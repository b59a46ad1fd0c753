import { describe, expect, it } from 'vitest'
import { getMetadata, setMetadata } from '../core/settings'
import { MISSING_USER_MESSAGE, useAccountStore } from './account'
import { isValidCode, isValidEmail } from './dialogs'
import { fakeFetch, testDevice, type FakeReply, type RecordedRequest } from './testing'

const user = { id: 'u-1', email: 'ann@x.io', createdAt: 1 }

function device(answer: (r: RecordedRequest) => FakeReply) {
  const fake = fakeFetch(answer)
  const dev = testDevice(fake.fetch)
  return { ...dev, requests: fake.requests, account: useAccountStore(dev.pinia) }
}

describe('AccountStore', () => {
  it.each<[string, FakeReply, boolean]>([
    ['a signed-in user', { body: { user } }, true],
    ['a reply without user', { body: { ok: true } }, false],
    ['a failure status', { status: 401, body: { error: '请先登录' } }, false],
    ['no network', 'network', false],
  ])('init with %s', async (_name, reply, signedIn) => {
    const d = device(() => reply)
    await d.tokens.store('tok')
    await setMetadata('account_user_id', 'stale', d.ctx)
    expect(d.account.checking).toBe(true)
    await d.account.init()
    expect(d.account.checking).toBe(false)
    expect(d.account.isLoggedIn).toBe(signedIn)
    expect(await getMetadata('account_user_id', d.ctx)).toBe(signedIn ? 'u-1' : '')
    expect(await d.tokens.read()).toBe('tok')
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
    expect(await d.tokens.read()).toBe('tok-9')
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

  it.each<[string, FakeReply]>([
    ['succeeds', { body: { ok: true } }],
    ['fails', 'network'],
  ])('signs out locally when logout %s', async (name, reply) => {
    const d = device((r) => (r.path === '/auth/verify' ? { body: { token: 'tok', user } } : reply))
    await d.account.signIn('123456')
    const outcome = d.account.signOut()
    if (name === 'fails') await expect(outcome).rejects.toMatchObject({ code: 'NETWORK' })
    else await outcome
    expect(d.requests.at(-1)?.headers.authorization).toBe('Bearer tok')
    expect(await d.tokens.read()).toBeNull()
    expect(d.account.user).toBeNull()
    expect(await getMetadata('account_user_id', d.ctx)).toBe('')
  })
})

describe('sign-in field rules', () => {
  it.each([
    ['a@b.co', true],
    ['Ann.Lee+x@mail.example.com', true],
    ['a@bco', false],
    ['a b@c.de', false],
    ['a@@b.co', false],
    ['@b.co', false],
    ['', false],
  ])('address %j is %s', (text, ok) => {
    expect(isValidEmail(text)).toBe(ok)
  })

  it.each([
    ['123456', true],
    ['12345', false],
    ['1234567', false],
    ['123 56', false],
    [' 123456', false],
    ['１２３４５６', false],
    ['١٢٣٤٥٦', false],
  ])('code %j is %s', (text, ok) => {
    expect(isValidCode(text)).toBe(ok)
  })
})
