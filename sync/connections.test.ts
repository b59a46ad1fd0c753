import { afterEach, describe, expect, it, vi } from 'vitest'
import type { FakeReply } from './testing'

// The narrowing is a meta element added to the document; a stand-in document records it.
async function withDocument() {
  const added: { httpEquiv?: string; content?: string }[] = []
  vi.stubGlobal('document', {
    createElement: () => ({}),
    head: { append: (meta: (typeof added)[number]) => added.push(meta) },
  })
  vi.resetModules()
  // Fresh modules: the narrowing lasts for a page's life, here for one test's.
  const connections = await import('./connections')
  const testing = await import('./testing')
  const { useAccountStore } = await import('./account')
  return { added, ...connections, ...testing, useAccountStore }
}

afterEach(() => {
  vi.unstubAllGlobals()
  vi.resetModules()
})

describe('narrowing connections', () => {
  it('happens once, to the origins given, and then allows only those', async () => {
    const { added, narrowConnections, connectionsAllow } = await withDocument()
    expect(connectionsAllow('https://anywhere.example/api')).toBe(true)
    narrowConnections(['https://a.example/api', 'http://127.0.0.1:8787/api', 'not an address'])
    narrowConnections(['https://b.example/api'])
    expect(added).toEqual([
      {
        httpEquiv: 'Content-Security-Policy',
        content: "connect-src 'self' https://a.example http://127.0.0.1:8787",
      },
    ])
    expect(connectionsAllow('https://a.example/other/api')).toBe(true)
    expect(connectionsAllow('https://b.example/api')).toBe(false)
  })

  it.each<[string, FakeReply, string[]]>([
    [
      'signed in at start',
      { body: { user: { id: 'u', email: 'a@b.co' } } },
      ['https://old.example'],
    ],
    ['out of reach at start', 'network', []],
  ])(
    '%s: narrows to the service and the sessions still to end, or not at all',
    async (_n, me, extra) => {
      const d = await withDocument()
      const dev = d.testDevice(d.fakeFetch((r) => (r.path === '/auth/me' ? me : 'network')).fetch)
      await dev.client.storeToken('old', 'https://old.example/api')
      expect(await dev.client.endSession()).toBe(false)
      await dev.client.storeToken('tok', d.TEST_BASE)
      await d.useAccountStore(dev.pinia).init()
      const narrowed = d.added.map((m) => m.content)
      expect(narrowed).toEqual(
        extra.length ? [`connect-src 'self' http://sync.test ${extra.join(' ')}`] : [],
      )
    },
  )
})
