import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

// Whether the page registers its worker is decided once, from the desktop app's bridge: inside
// the app it must never ask (the app's start-up script clears workers; one would only keep an old
// build), in a browser it registers once the page has loaded.
describe('the service worker registration', () => {
  const calls: unknown[][] = []
  let loaded: (() => void) | undefined

  beforeEach(() => {
    vi.resetModules()
    // A built page; the development server makes no worker.
    vi.stubEnv('DEV', false)
    calls.length = 0
    const registration = Object.assign(new EventTarget(), {
      waiting: null,
      active: null,
      installing: null,
      update: () => Promise.resolve(),
    })
    vi.stubGlobal('navigator', {
      serviceWorker: {
        register: (...args: unknown[]) => {
          calls.push(args)
          return Promise.resolve(registration)
        },
      },
    })
    vi.stubGlobal('document', {
      readyState: 'interactive',
      addEventListener: () => {},
      visibilityState: 'visible',
    })
    vi.stubGlobal('window', {
      addEventListener: (type: string, listener: () => void) => {
        if (type === 'load') loaded = listener
      },
    })
  })

  afterEach(() => {
    vi.unstubAllGlobals()
    vi.unstubAllEnvs()
    loaded = undefined
  })

  it.each([
    ['in a browser', undefined, [['/sw.js', { scope: '/' }]]],
    ['inside the desktop app', { invoke: () => Promise.resolve() }, []],
  ])('%s', async (_where, bridge, expected) => {
    vi.stubGlobal('__TAVO_HOST__', bridge)
    const { startServiceWorker } = await import('./updates')
    startServiceWorker({ show: () => {} } as never)
    expect(calls, 'nothing before the load event').toEqual([])
    loaded?.()
    await Promise.resolve()
    expect(calls).toEqual(expected)
  })
})
