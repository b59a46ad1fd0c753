// Runs the real sync service for tests and benchmarks: each call starts its own `tavo-sync` on a
// free loopback port (of TAVO_TEST_PORTS when that is set) with a fresh SQLite file in development
// mode, and signs devices in with the development code it returns.
import { spawn, type ChildProcess } from 'node:child_process'
import { existsSync } from 'node:fs'
import { copyFile, mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { useAccountStore } from '../../sync/account'
import { testDevice, type TestDevice } from '../../sync/testing'
import { listenAddress } from './ports.mjs'

export interface RunningService {
  baseUrl: string
  /** The last lines the service wrote on stderr, for failure reports. */
  log(): string
  stop(): Promise<void>
  /** The SQLite file the service keeps its data in. */
  dbPath: string
  /**
   * Stops the service, puts `file` (a backup of its database) in place of its data and starts
   * it again at the same address, as an operator restores a backup.
   */
  restoreFrom(file: string): Promise<void>
}

export function serviceBinary(): string {
  const bin = process.env.TAVO_SYNC_BIN ?? resolve('build/bin/tavo-sync')
  if (!existsSync(bin)) {
    throw new Error(`the sync service is not built: ${bin} is missing (run make build)`)
  }
  return bin
}

function exited(child: ChildProcess): Promise<void> {
  return new Promise((done) => {
    if (child.pid === undefined || child.exitCode !== null || child.signalCode !== null) done()
    else child.once('exit', () => done())
  })
}

/** Resolves with the port the service reports once it listens; null when it ends first. */
function listeningPort(child: ChildProcess, lines: string[]): Promise<number | null> {
  return new Promise((done) => {
    const timer = setTimeout(() => done(null), 15_000)
    child.stderr?.setEncoding('utf8')
    child.stderr?.on('data', (chunk: string) => {
      lines.push(...chunk.split('\n').filter(Boolean))
      if (lines.length > 200) lines.splice(0, lines.length - 200)
      const found = /listening on 127\.0\.0\.1:(\d+)/.exec(chunk)
      if (found) {
        clearTimeout(timer)
        done(Number(found[1]))
      }
    })
    const failed = (error?: Error) => {
      if (error) lines.push(String(error))
      clearTimeout(timer)
      done(null)
    }
    child.once('exit', () => failed())
    // A binary that cannot be run (being rebuilt, say) fails the start, not the whole process.
    child.once('error', failed)
  })
}

export async function startService(extraArgs: string[] = []): Promise<RunningService> {
  const bin = serviceBinary()
  const dir = await mkdtemp(join(tmpdir(), 'tavo-sync-test-'))
  const dbPath = join(dir, 'sync.db')
  const lines: string[] = []
  const launch = async (
    listen: string,
    retries = 0,
  ): Promise<{ started: ChildProcess; bound: number }> => {
    const started = spawn(
      bin,
      ['--listen', listen, '--db', `sqlite:${dbPath}`, '--dev-codes', ...extraArgs],
      { stdio: ['ignore', 'ignore', 'pipe'] },
    )
    const from = lines.length
    const bound = await listeningPort(started, lines)
    if (bound === null) {
      started.kill('SIGKILL')
      await exited(started)
      const clash = lines.slice(from).some((line) => line.includes('Address already in use'))
      // A port chosen within the range may be taken before the service binds it: another try.
      if (clash && retries > 0) return launch(await listenAddress(), retries - 1)
      await rm(dir, { recursive: true, force: true })
      throw new Error(`the sync service did not start:\n${lines.join('\n')}`)
    }
    return { started, bound }
  }
  const end = async (running: ChildProcess) => {
    running.kill('SIGTERM')
    const timer = setTimeout(() => running.kill('SIGKILL'), 5000)
    await exited(running)
    clearTimeout(timer)
  }
  // Port 0 (unless TAVO_TEST_PORTS names a range): the system picks a free port and the service
  // names it, so no other run can take it.
  let { started: child, bound: port } = await launch(await listenAddress(), 4)
  return {
    baseUrl: `http://127.0.0.1:${port}/api`,
    log: () => lines.join('\n'),
    dbPath,
    async stop() {
      await end(child)
      await rm(dir, { recursive: true, force: true })
    },
    async restoreFrom(file: string) {
      await end(child)
      for (const extra of ['-wal', '-shm']) await rm(dbPath + extra, { force: true })
      await copyFile(file, dbPath)
      ;({ started: child, bound: port } = await launch(`127.0.0.1:${port}`))
    },
  }
}

export interface Device extends TestDevice {
  name: string
  account: ReturnType<typeof useAccountStore>
}

/** A fresh device (own IndexedDB, notifier, Pinia, client and token) talking to `service`. */
export function newDevice(
  service: RunningService,
  name: string,
  fetcher: typeof fetch = (input, init) => fetch(input, init),
): Device {
  const dev = testDevice(fetcher, service.baseUrl)
  return { ...dev, name, account: useAccountStore(dev.pinia) }
}

/** Signs the device in through the development code, as the sign-in dialog would. */
export async function signIn(device: Device, email: string): Promise<void> {
  const code = await device.account.requestCode(email)
  if (!code) throw new Error('the service gave no development code; is it in development mode?')
  await device.account.signIn(code)
}
