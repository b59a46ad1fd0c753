// The Windows bridge script (shell/windows/webview/page-scripts/bridge.js) in a script context of
// its own, with a stand-in for the web view's `chrome.webview`: what it defines where, what it
// posts, how replies settle, and that page scripts that run after it cannot bend it.
import { readFileSync } from 'node:fs'
import vm from 'node:vm'
import { describe, expect, it } from 'vitest'

const source = readFileSync(
  new URL('../../windows/webview/page-scripts/bridge.js', import.meta.url),
  'utf8',
)

type Listener = (event: { data: unknown }) => void
interface Host {
  invoke(command: string, args?: unknown): Promise<unknown>
}

function load(
  options: { origin?: string; framed?: boolean; webview?: boolean; channelFails?: boolean } = {},
) {
  const posted: string[] = []
  const listeners: Listener[] = []
  const webview = {
    postMessage(text: string) {
      if (options.channelFails) throw new Error('gone')
      posted.push(text)
    },
    addEventListener(type: string, listener: Listener) {
      if (type === 'message') listeners.push(listener)
    },
  }
  const context = vm.createContext({})
  vm.runInContext('globalThis.window = globalThis', context)
  vm.runInContext(options.framed ? 'window.top = {}' : 'window.top = window', context)
  context.location = { origin: options.origin ?? 'https://tavo.localhost' }
  if (options.webview !== false) context.chrome = { webview }
  vm.runInContext(source, context)
  return {
    context,
    posted: () => posted.map((text) => JSON.parse(text) as Record<string, unknown>),
    reply: (data: unknown) => listeners.forEach((listener) => listener({ data })),
    host: () => context.__TAVO_HOST__ as Host | undefined,
  }
}

describe('the Windows bridge script', () => {
  it('defines a frozen host object only in the top document of the shell origin', () => {
    const page = load()
    const host = page.host()
    expect(typeof host?.invoke).toBe('function')
    expect(Object.isFrozen(host)).toBe(true)
    const property = Object.getOwnPropertyDescriptor(page.context, '__TAVO_HOST__')
    expect(property?.writable).toBe(false)
    expect(property?.configurable).toBe(false)
    vm.runInContext(
      'try { window.__TAVO_HOST__ = {}; } catch {} ; try { window.__TAVO_HOST__.invoke = null } catch {}',
      page.context,
    )
    expect(page.host()).toBe(host)
    expect(typeof page.host()?.invoke).toBe('function')

    expect(load({ framed: true }).host()).toBeUndefined()
    expect(load({ origin: 'https://evil.example' }).host()).toBeUndefined()
    expect(load({ origin: 'http://tavo.localhost' }).host()).toBeUndefined()
    expect(load({ webview: false }).host()).toBeUndefined()
  })

  it('posts each call as JSON with its own id and settles each reply by its id', async () => {
    const page = load()
    const folder = page.host()!.invoke('getDownloadsFolder')
    const joined = page.host()!.invoke('joinPath', { segments: ['C:\\a', 'b.json'] })
    expect(page.posted()).toEqual([
      { id: 1, command: 'getDownloadsFolder', args: null },
      { id: 2, command: 'joinPath', args: { segments: ['C:\\a', 'b.json'] } },
    ])
    // Answers in another order, an answer for nobody, and things that are no answer at all.
    page.reply({ id: 2, ok: true, value: 'C:\\a\\b.json' })
    page.reply({ id: 99, ok: true, value: 'for nobody' })
    for (const noise of [null, 'text', 7, { id: '1', ok: true }, {}]) page.reply(noise)
    page.reply({ id: 1, ok: false, error: '不允许的命令：getDownloadsFolder' })
    page.reply({ id: 2, ok: true, value: 'a second answer' })
    await expect(joined).resolves.toBe('C:\\a\\b.json')
    await expect(folder).rejects.toThrow('不允许的命令：getDownloadsFolder')
  })

  it('keeps its channel when page scripts replace what it uses', async () => {
    const page = load()
    vm.runInContext(
      `chrome.webview.postMessage = function () { throw new Error('hooked') }
       Reflect.apply = function () { throw new Error('hooked') }
       JSON.stringify = function () { return '"hooked"' }
       Object.defineProperty(Object.prototype, '1', { get() { throw new Error('hooked') } })`,
      page.context,
    )
    const call = page.host()!.invoke('getDownloadsFolder')
    expect(page.posted()).toEqual([{ id: 1, command: 'getDownloadsFolder', args: null }])
    page.reply({ id: 1, ok: true, value: 'C:\\Downloads' })
    await expect(call).resolves.toBe('C:\\Downloads')
  })

  it('refuses arguments it cannot send, and a channel that fails, without hanging', async () => {
    const page = load()
    const cyclic: Record<string, unknown> = {}
    cyclic.self = cyclic
    await expect(page.host()!.invoke('writeTextToFile', cyclic)).rejects.toThrow(
      'invalid arguments for writeTextToFile',
    )
    await expect(page.host()!.invoke('x', { big: 1n })).rejects.toThrow('invalid arguments for x')
    expect(page.posted()).toEqual([])

    const failing = load({ channelFails: true })
    await expect(failing.host()!.invoke('getDownloadsFolder')).rejects.toThrow(
      'cannot reach the host: gone',
    )
  })
})
