// The one module that touches the desktop shell's bridge object. The shell injects a frozen
// `window.__TAVO_HOST__` with `invoke(command, args)`; in an ordinary browser it is absent and every
// command fails with a message of its own.

export interface HostBridgeObject {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>
}

declare global {
  interface Window {
    __TAVO_HOST__?: HostBridgeObject
    __TAVO_SYNC_URL__?: string
  }
}

/** The label of the window the page runs in. */
export const MAIN_WINDOW = 'main'

function findBridge(): HostBridgeObject | undefined {
  const candidate = (globalThis as { __TAVO_HOST__?: unknown }).__TAVO_HOST__
  if (candidate && typeof (candidate as HostBridgeObject).invoke === 'function') {
    return candidate as HostBridgeObject
  }
  return undefined
}

// Decided once when the page starts; the shell injects the bridge before any page script runs.
const bridge = findBridge()

/** True when the page runs inside the desktop shell. */
export const insideShell: boolean = bridge !== undefined

/** The sync service address the desktop app was started with (command line or environment). */
export const shellServiceAddress: string | undefined = (() => {
  const value = (globalThis as { __TAVO_SYNC_URL__?: unknown }).__TAVO_SYNC_URL__
  return typeof value === 'string' && value !== '' ? value : undefined
})()

// The shell's host commands (its table, listed in shell/README.md), each with what it is for in
// the words a person uses; outside the shell the message names it.
const FEATURES = {
  getDownloadsFolder: '保存文件',
  joinPath: '保存文件',
  chooseSaveFile: '保存文件',
  writeTextToFile: '保存文件',
  setKeepOnTop: '窗口置顶',
  readSessionToken: '在本机保存登录状态',
  storeSessionToken: '在本机保存登录状态',
  clearSessionToken: '在本机保存登录状态',
  readAccountKey: '在本机保存加密密钥',
  storeAccountKey: '在本机保存加密密钥',
  clearAccountKey: '在本机保存加密密钥',
} as const satisfies Record<string, string>

export type HostCommand = keyof typeof FEATURES
export const HOST_COMMANDS = Object.keys(FEATURES) as HostCommand[]

export class HostUnavailableError extends Error {
  readonly command: string

  constructor(command: string) {
    const feature = Object.hasOwn(FEATURES, command) ? FEATURES[command as HostCommand] : '此功能'
    super(`${feature}仅在 Tavo 桌面应用中可用`)
    this.name = 'HostUnavailableError'
    this.command = command
  }
}

function asError(error: unknown): Error {
  if (error instanceof Error) return error
  if (typeof error === 'string') return new Error(error)
  const message = (error as { message?: unknown } | null)?.message
  return new Error(typeof message === 'string' ? message : String(error))
}

/** Calls one host command; rejects with an Error carrying the shell's message. */
export async function invokeHost(
  command: string,
  args: Record<string, unknown> = {},
): Promise<unknown> {
  if (!bridge) throw new HostUnavailableError(command)
  try {
    return await bridge.invoke(command, args)
  } catch (error) {
    throw asError(error)
  }
}

/** One of the table's commands; `invokeHost` itself passes any name on for the shell to refuse. */
const run = (command: HostCommand, args?: Record<string, unknown>) => invokeHost(command, args)

function expectText(command: HostCommand, value: unknown): string {
  if (typeof value !== 'string') throw new Error(`${command} 返回了无效的结果`)
  return value
}

export interface FileFilter {
  name: string
  extensions: string[]
}

export async function setKeepOnTop(value: boolean, label: string = MAIN_WINDOW): Promise<void> {
  await run('setKeepOnTop', { label, value })
}

export async function getDownloadsFolder(): Promise<string> {
  return expectText('getDownloadsFolder', await run('getDownloadsFolder'))
}

export async function joinPath(segments: string[]): Promise<string> {
  return expectText('joinPath', await run('joinPath', { segments }))
}

/** The chosen path, or null when the user cancelled the dialog. */
export async function chooseSaveFile(options: {
  defaultPath: string
  filters: FileFilter[]
}): Promise<string | null> {
  const chosen = await run('chooseSaveFile', {
    defaultPath: options.defaultPath,
    filters: options.filters,
  })
  if (chosen === null || chosen === undefined) return null
  return expectText('chooseSaveFile', chosen)
}

export async function writeTextToFile(path: string, contents: string): Promise<void> {
  await run('writeTextToFile', { path, contents })
}

/** The stored sign-in token, or null when none is stored. */
export async function readSessionToken(): Promise<string | null> {
  const token = await run('readSessionToken')
  return typeof token === 'string' && token !== '' ? token : null
}

export async function storeSessionToken(token: string): Promise<void> {
  await run('storeSessionToken', { token })
}

export async function clearSessionToken(): Promise<void> {
  await run('clearSessionToken')
}

/** The stored key of an end-to-end encrypted account (as the page writes it), or null. */
export async function readAccountKey(): Promise<string | null> {
  const key = await run('readAccountKey')
  return typeof key === 'string' && key !== '' ? key : null
}

export async function storeAccountKey(key: string): Promise<void> {
  await run('storeAccountKey', { key })
}

export async function clearAccountKey(): Promise<void> {
  await run('clearAccountKey')
}
