import { afterEach, describe, expect, it, vi } from 'vitest'

afterEach(() => {
  vi.unstubAllGlobals()
  vi.resetModules()
})

async function hostWith(bridge: unknown) {
  if (bridge !== undefined) vi.stubGlobal('__TAVO_HOST__', bridge)
  vi.resetModules()
  return import('./host')
}

describe('host bridge', () => {
  it.each([
    ['no bridge', undefined],
    ['a bridge without invoke', { call: () => null }],
  ])(
    'with %s the page is outside the shell and commands fail naming the feature',
    async (_name, bridge) => {
      const host = await hostWith(bridge)
      expect(host.insideShell).toBe(false)
      const failures = await Promise.all(
        [
          host.chooseSaveFile({ defaultPath: 'a', filters: [] }),
          host.getDownloadsFolder(),
          host.writeTextToFile('/x', ''),
          host.setKeepOnTop(true),
          host.storeSessionToken('t'),
          host.invokeHost('launchRockets'),
        ].map((call) => call.catch((e: unknown) => e)),
      )
      for (const failure of failures) expect(failure).toBeInstanceOf(host.HostUnavailableError)
      expect(failures.map((f) => (f as Error).message)).toEqual([
        '保存文件仅在 Tavo 桌面应用中可用',
        '保存文件仅在 Tavo 桌面应用中可用',
        '保存文件仅在 Tavo 桌面应用中可用',
        '窗口置顶仅在 Tavo 桌面应用中可用',
        '在本机保存登录状态仅在 Tavo 桌面应用中可用',
        '此功能仅在 Tavo 桌面应用中可用',
      ])
    },
  )

  it.each([
    ['an Error', new Error('拒绝'), '拒绝'],
    ['a string', '拒绝', '拒绝'],
    ['an object with a message', { message: '拒绝' }, '拒绝'],
    ['anything else', 42, '42'],
  ])(
    'turns a rejection with %s into an Error carrying its message',
    async (_name, reason, text) => {
      const host = await hostWith({ invoke: () => Promise.reject(reason) })
      const failure = await host.invokeHost('joinPath').catch((e: unknown) => e)
      expect(failure).toBeInstanceOf(Error)
      expect((failure as Error).message).toBe(text)
    },
  )

  it.each<[string, unknown, (h: typeof import('./host')) => Promise<unknown>, unknown]>([
    [
      'a chosen path',
      '/x/a.json',
      (h) => h.chooseSaveFile({ defaultPath: 'a', filters: [] }),
      '/x/a.json',
    ],
    ['a cancelled dialog', null, (h) => h.chooseSaveFile({ defaultPath: 'a', filters: [] }), null],
    ['a stored token', 'tok', (h) => h.readSessionToken(), 'tok'],
    ['no stored token', null, (h) => h.readSessionToken(), null],
    ['an empty token', '', (h) => h.readSessionToken(), null],
  ])('reads %s', async (_name, answer, call, expected) => {
    const host = await hostWith({ invoke: async () => answer })
    expect(host.insideShell).toBe(true)
    expect(await call(host)).toEqual(expected)
  })

  it.each<[string, (h: typeof import('./host')) => Promise<unknown>]>([
    ['getDownloadsFolder', (h) => h.getDownloadsFolder()],
    ['joinPath', (h) => h.joinPath(['a', 'b'])],
    ['chooseSaveFile', (h) => h.chooseSaveFile({ defaultPath: 'a', filters: [] })],
  ])('refuses a non-text answer to %s', async (command, call) => {
    const host = await hostWith({ invoke: async () => ({ path: '/x' }) })
    await expect(call(host)).rejects.toThrow(command)
  })
})

describe('the host commands', () => {
  it('are the shell table listed in its README, no more and no fewer', async () => {
    const { readFileSync } = await import('node:fs')
    const readme = readFileSync(new URL('../shell/README.md', import.meta.url), 'utf8')
    const line = /^Host commands: ([\s\S]*?)\.$/m.exec(readme)?.[1]
    expect(line, 'the "Host commands:" line of shell/README.md').toBeDefined()
    const shell = [...line!.matchAll(/`(\w+)[^`]*`/g)].map((m) => m[1])
    const { HOST_COMMANDS } = await hostWith(undefined)
    expect([...HOST_COMMANDS].sort()).toEqual([...shell].sort())
  })
})
