import { readFileSync } from 'node:fs'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { importBackup, wipeLocalData } from '../core/backup'
import { SERVICE_URL, SORT_MODE, getSetting, setSetting } from '../core/settings'
import { useAccountStore } from './account'
import {
  ADDRESS_MESSAGES,
  SERVED_BY_SERVICE,
  builtInServiceAddress,
  checkServiceAddress,
  isLoopbackHost,
  probeService,
} from './address'
import { useServiceAddressStore } from './addressStore'
import { replaceAllFromCloud } from './recovery'
import { useSyncStore } from './store'
import { fakeFetch, testDevice, type FakeReply } from './testing'

// The hosts the page, the desktop shell and the service each count as this machine.
const loopback = JSON.parse(
  readFileSync(new URL('../tests/vectors/loopback.json', import.meta.url), 'utf8'),
) as { hosts: { host: string; loopback: boolean }[] }

describe('isLoopbackHost', () => {
  it.each(loopback.hosts.map((c) => [c.host, c.loopback] as const))('%j: %s', (host, expected) => {
    expect(isLoopbackHost(host)).toBe(expected)
    if (host !== '') {
      const check = checkServiceAddress(`http://${host}:8787/api`)
      expect(check.ok ? 'taken' : check.message).toBe(
        expected ? 'taken' : ADDRESS_MESSAGES.insecure,
      )
    }
  })
})

describe('checkServiceAddress', () => {
  it.each([
    ['https://tavo.example.org', 'https://tavo.example.org/api'],
    ['  https://tavo.example.org/  ', 'https://tavo.example.org/api'],
    ['tavo.example.org', 'https://tavo.example.org/api'],
    ['https://Tavo.Example.org:8443/sync/api/', 'https://tavo.example.org:8443/sync/api'],
    ['http://127.0.0.1:8787/api', 'http://127.0.0.1:8787/api'],
    ['http://127.8.9.10:8787', 'http://127.8.9.10:8787/api'],
    ['http://localhost:8787', 'http://localhost:8787/api'],
    ['http://[::1]:8787/api', 'http://[::1]:8787/api'],
  ])('takes %j as %s', (text, address) => {
    expect(checkServiceAddress(text)).toEqual({ ok: true, address })
  })

  it.each([
    ['', ADDRESS_MESSAGES.empty],
    ['   ', ADDRESS_MESSAGES.empty],
    ['http://tavo.example.org', ADDRESS_MESSAGES.insecure],
    ['http://192.168.1.5:8787/api', ADDRESS_MESSAGES.insecure],
    ['http://127.0.0.1.example.org/api', ADDRESS_MESSAGES.insecure],
    ['http://localhost.example.org', ADDRESS_MESSAGES.insecure],
    ['ftp://tavo.example.org', ADDRESS_MESSAGES.invalid],
    ['https://user:secret@tavo.example.org', ADDRESS_MESSAGES.invalid],
    ['https://tavo.example.org/api?x=1', ADDRESS_MESSAGES.invalid],
    ['https://tavo.example.org/#top', ADDRESS_MESSAGES.invalid],
    ['https://exa mple.org', ADDRESS_MESSAGES.invalid],
  ])('refuses %j', (text, message) => {
    expect(checkServiceAddress(text)).toEqual({ ok: false, message })
  })
})

describe('the address of the service that served the page', () => {
  afterEach(() => {
    vi.unstubAllGlobals()
    vi.restoreAllMocks()
  })

  function loadedFrom(href: string, timing: string[]) {
    vi.stubGlobal('location', new URL(href))
    vi.spyOn(performance, 'getEntriesByType').mockImplementation((type) =>
      type === 'navigation'
        ? ([{ serverTiming: timing.map((name) => ({ name })) }] as unknown as PerformanceEntryList)
        : [],
    )
  }

  it.each([
    ['http://127.0.0.1:8790/today', [SERVED_BY_SERVICE], 'http://127.0.0.1:8790/api'],
    ['https://tavo.example.org/', ['cache', SERVED_BY_SERVICE], 'https://tavo.example.org/api'],
    ['http://localhost:9000/', [SERVED_BY_SERVICE], 'http://localhost:9000/api'],
    // Not served by the service (a development server): the built-in address.
    ['http://127.0.0.1:8780/', [], import.meta.env.VITE_TAVO_SYNC_URL],
    ['https://tavo.example.org/', ['tavo-syncx'], import.meta.env.VITE_TAVO_SYNC_URL],
    // Plain http off this machine would carry the token in the clear.
    ['http://192.168.1.5:8787/', [SERVED_BY_SERVICE], import.meta.env.VITE_TAVO_SYNC_URL],
    ['tavo://localhost/', [SERVED_BY_SERVICE], import.meta.env.VITE_TAVO_SYNC_URL],
  ])('%s with Server-Timing %j: %s', (href, timing, expected) => {
    loadedFrom(href, timing)
    expect(builtInServiceAddress()).toBe(expected)
  })
})

describe('probeService', () => {
  it.each<[string, () => FakeReply, string | undefined]>([
    ['a sync service', () => ({ body: { ok: true, version: '1' } }), undefined],
    ['no reply at all', () => 'network' as const, ADDRESS_MESSAGES.unreachable],
    ['a web page', () => ({ text: '<html></html>' }), ADDRESS_MESSAGES.notService],
    [
      'a failing service',
      () => ({ status: 503, body: { ok: false } }),
      ADDRESS_MESSAGES.notService,
    ],
  ])('%s', async (_name, answer, message) => {
    const fake = fakeFetch(answer)
    const probe = probeService('https://tavo.example.org/api', fake.fetch)
    if (message) await expect(probe).rejects.toThrow(message)
    else await expect(probe).resolves.toBeUndefined()
    expect(fake.requests.map((r) => [r.url, r.headers.authorization])).toEqual([
      ['https://tavo.example.org/api/health', undefined],
    ])
  })
})

describe('the service address preference', () => {
  it('is kept only after the service answered, and never while signed in', async () => {
    const dev = testDevice(fakeFetch(() => ({ body: {} })).fetch)
    const addresses = useServiceAddressStore(dev.pinia)
    const healthy = fakeFetch(() => ({ body: { ok: true } }))
    await expect(addresses.change('http://example.org', healthy.fetch)).rejects.toThrow(
      ADDRESS_MESSAGES.insecure,
    )
    const down = fakeFetch(() => 'network')
    await expect(addresses.change('https://down.example.org', down.fetch)).rejects.toThrow(
      ADDRESS_MESSAGES.unreachable,
    )
    expect(await getSetting(SERVICE_URL, null, dev.ctx)).toBeNull()

    await expect(addresses.change('https://own.example.org', healthy.fetch)).resolves.toBe(
      'https://own.example.org/api',
    )
    expect(addresses.address).toBe('https://own.example.org/api')
    expect(await getSetting(SERVICE_URL, null, dev.ctx)).toBe('https://own.example.org/api')

    useAccountStore(dev.pinia).user = { id: 'u', email: 'u@x.io' }
    await expect(addresses.change('https://other.example.org', healthy.fetch)).rejects.toThrow(
      ADDRESS_MESSAGES.signedIn,
    )
    expect(addresses.address).toBe('https://own.example.org/api')
  })

  it('stays on this device: not uploaded, not replaced by recovery or import, kept by a wipe', async () => {
    const fake = fakeFetch((r) =>
      r.path === '/sync/migrate'
        ? { body: { ok: true, cursor: 0 } }
        : { body: { changes: [], hasMore: false, cursor: 0 } },
    )
    const dev = testDevice(fake.fetch)
    const mine = 'https://own.example.org/api'
    await setSetting(SERVICE_URL, mine, dev.ctx)
    await setSetting(SORT_MODE, 'due', dev.ctx)

    await useSyncStore(dev.pinia).migrateAndSync()
    const upload = JSON.parse(fake.requests.find((r) => r.path === '/sync/migrate')!.body!)
    expect(upload.settings).toEqual({ [SORT_MODE]: 'due' })

    await replaceAllFromCloud([], [], { [SERVICE_URL]: 'https://theirs.example.org/api' }, dev.ctx)
    expect(await getSetting(SERVICE_URL, null, dev.ctx)).toBe(mine)
    expect(await getSetting(SORT_MODE, null, dev.ctx)).toBeNull()

    await dev.ctx.db.settings.delete(SERVICE_URL)
    await importBackup(
      {
        app: 'tavo',
        version: 1,
        todos: [],
        categories: [],
        settings: [{ key: SERVICE_URL, value: 'https://theirs.example.org/api' }],
      },
      dev.ctx,
    )
    expect(await getSetting(SERVICE_URL, null, dev.ctx)).toBeNull()

    await setSetting(SERVICE_URL, mine, dev.ctx)
    await setSetting(SORT_MODE, 'due', dev.ctx)
    await wipeLocalData(dev.ctx)
    expect(await getSetting(SERVICE_URL, null, dev.ctx)).toBe(mine)
    expect(await getSetting(SORT_MODE, null, dev.ctx)).toBeNull()
  })
})
