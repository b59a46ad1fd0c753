import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { execFileSync } from 'node:child_process'
import { readFile, readdir } from 'node:fs/promises'
import { dirname, join as joinPath } from 'node:path'
import {
  newDevice,
  serviceBinary,
  signIn,
  startService,
  type Device,
  type RunningService,
} from '../tests/shared/sync-harness'
import { createCategory, createTodo, updateTodo } from '../core/operations'
import { setSetting, getSetting } from '../core/settings'
import { sha256 } from '@noble/hashes/sha2.js'
import { ServiceClient } from './client'
import { fetchCloudSummary } from './dialogs'
import { PAIRING_FAILED_MESSAGE, joinPairing, newKeyPair, openPairing } from './pairing'
import { encryption, prepareKey, OTHER_DEVICE_SWITCHED_MESSAGE } from './encryption'
import { WRONG_PASSPHRASE_MESSAGE } from './keys'
import { useSyncStore } from './store'
import { LOCKED_MESSAGE, VAULT_DROPPED_MESSAGE, useVaultStore } from './vault'

let service: RunningService

beforeAll(async () => {
  service = await startService()
})
afterAll(async () => {
  await service?.stop()
})

const syncOf = (d: Device) => useSyncStore(d.pinia)
const vaultOf = (d: Device) => useVaultStore(d.pinia)
const titles = async (d: Device) =>
  Object.fromEntries((await d.ctx.db.todos.toArray()).map((t) => [t.id, t.title]))

async function join(d: Device, email: string) {
  await signIn(d, email)
  await syncOf(d).migrateAndSync()
}

const PASSPHRASE = '慢慢来 slow and light'

/** Every file of the service's data folder and a `tavo-sync backup` copy, as bytes. */
async function storedBytes(own: RunningService): Promise<Map<string, Buffer>> {
  const folder = dirname(own.dbPath)
  const copy = joinPath(folder, 'backup-copy.db')
  execFileSync(serviceBinary(), ['backup', copy, '--db', `sqlite:${own.dbPath}`])
  const files = new Map<string, Buffer>()
  for (const name of await readdir(folder)) files.set(name, await readFile(joinPath(folder, name)))
  return files
}

function found(files: Map<string, Buffer>, secrets: string[]): string[] {
  const hits: string[] = []
  for (const [name, bytes] of files)
    for (const secret of secrets)
      if (bytes.includes(Buffer.from(secret))) hits.push(`${secret} in ${name}`)
  return hits
}

describe('an account switched to end-to-end encryption', () => {
  it('keeps two devices in step, by passphrase and by recovery key, and the service reads nothing', async () => {
    const own = await startService()
    try {
      const email = `e2e-${Date.now()}@example.com`
      const a = newDevice(own, 'a')
      const b = newDevice(own, 'b')
      const secrets = [
        '给妈妈打电话',
        '周日下午问体检结果',
        '家人分类',
        '牛奶和鸡蛋',
        '冲突的标题甲',
        '冲突的标题乙',
        '恢复后的任务',
      ]
      const category = await createCategory({ name: secrets[2]! }, a.ctx)
      const call = await createTodo(
        { title: secrets[0]!, notes: secrets[1]!, categoryId: category.id },
        a.ctx,
      )
      await setSetting('sortMode', 'due', a.ctx)
      await join(a, email)
      await join(b, email)
      // Before the switch the service holds the titles in the clear.
      expect(found(await storedBytes(own), [secrets[0]!]).length).toBeGreaterThan(0)

      // B has a change of its own waiting when A switches on.
      const milk = await createTodo({ title: secrets[3]! }, b.ctx)
      const prepared = await prepareKey(PASSPHRASE)
      expect(prepared.words.split(' ')).toHaveLength(12)
      expect(await encryption(a.pinia).switchOn(prepared)).toBe(0)
      expect(vaultOf(a).status).toBe('unlocked')
      expect(vaultOf(a).info?.sealed).toBe(true)

      // B learns it at its next sync and stops before pushing: its task stays, unsent.
      await expect(syncOf(b).syncNow()).rejects.toThrow(LOCKED_MESSAGE)
      expect(vaultOf(b).status).toBe('locked')
      expect((await b.ctx.db.todos.get(milk.id))?.title).toBe(secrets[3])
      expect(await syncOf(b).pendingCount()).toBe(1)
      // A wrong passphrase unlocks nothing.
      await expect(encryption(b.pinia).unlockWithPassphrase('wrong passphrase')).rejects.toThrow(
        WRONG_PASSPHRASE_MESSAGE,
      )
      await encryption(b.pinia).unlockWithPassphrase(PASSPHRASE)
      expect(vaultOf(b).status).toBe('unlocked')
      expect(await syncOf(b).pendingCount()).toBe(0)
      await syncOf(a).syncNow()
      expect(await titles(a)).toEqual(await titles(b))
      expect((await b.ctx.db.todos.get(call.id))?.notes).toBe(secrets[1])

      // A conflict: both edit the same task; the dialog's two copies are both readable.
      await updateTodo(call.id, { title: secrets[4]! }, a.ctx)
      await updateTodo(call.id, { title: secrets[5]! }, b.ctx)
      await syncOf(a).syncNow()
      await syncOf(b).syncNow()
      const [conflict] = syncOf(b).conflicts
      expect(conflict?.local).toMatchObject({ title: secrets[5] })
      expect(conflict?.remote).toMatchObject({ title: secrets[4], notes: secrets[1] })
      await syncOf(b).resolveConflicts({ [conflict!.opId]: 'local' })
      await syncOf(b).syncNow()
      await syncOf(a).syncNow()
      expect((await a.ctx.db.todos.get(call.id))?.title).toBe(secrets[5])

      // A device that does not yet know of the encryption still sees the cloud's summary
      // (the recovery dialog's card), from the members envelopes keep in the clear.
      const looker = newDevice(own, 'looker')
      await signIn(looker, email)
      expect(await fetchCloudSummary(looker.pinia)).toMatchObject({ todos: 2, categories: 1 })
      expect(vaultOf(looker).status).toBe('locked')

      // A third device: the recovery key, then a recovery from the cloud.
      const c = newDevice(own, 'c')
      await createTodo({ title: secrets[6]! }, c.ctx)
      await join(c, email).catch((error: Error) => expect(error.message).toBe(LOCKED_MESSAGE))
      expect(vaultOf(c).status).toBe('locked')
      await encryption(c.pinia).unlockWithRecovery(prepared.words.toUpperCase())
      const recovered = await syncOf(c).recoverFromCloud()
      // Its own guest task went up sealed when it unlocked, and came back with the recovery.
      expect(recovered.todos).toBe(3)
      await syncOf(a).syncNow()
      expect(await titles(c)).toEqual(await titles(a))
      // The settings come sealed with the recovery and are opened.
      expect(await getSetting('sortMode', 'manual', c.ctx)).toBe('due')

      // An older page, which sends plaintext and cannot read envelopes, is told to update.
      const older = new ServiceClient({ baseUrl: own.baseUrl, tokens: a.tokens })
      await expect(
        older.pushOperations([
          {
            id: crypto.randomUUID(),
            entity: 'todo',
            entityId: call.id,
            action: 'update',
            payload: { id: call.id, title: '旧版页面的明文', version: 99, updatedAt: Date.now() },
          },
        ]),
      ).rejects.toMatchObject({
        status: 409,
        code: 'ENCRYPTION_REQUIRED',
        message: expect.stringContaining('请更新 Tavo'),
      })
      await expect(older.pullChanges(0)).rejects.toMatchObject({ code: 'ENCRYPTION_REQUIRED' })

      // Nothing anyone typed is in the service's files or in its backup.
      await syncOf(c).syncNow()
      expect(found(await storedBytes(own), [...secrets, '旧版页面的明文'])).toEqual([])
    } finally {
      await own.stop()
    }
  })

  it('resumes switching on cut off at any request, without losing or doubling a record', async () => {
    // A small body limit: the sealed upload goes in many parts.
    const small = await startService(['--max-body', '8192'])
    try {
      // The nth upload request, or (0) the final check once everything went up sealed.
      for (const cut of [1, 2, 3, 5, 8, 0]) {
        let migrates = 0
        let failing = false
        let wasCut = false
        const fetcher: typeof fetch = async (input, init) => {
          const path = new URL(String(input)).pathname
          const here =
            failing &&
            (cut > 0
              ? path.endsWith('/sync/migrate') && ++migrates === cut
              : path.endsWith('/vault/sealed'))
          if (here) {
            failing = false
            wasCut = true
            throw new TypeError('fetch failed')
          }
          return fetch(input, init)
        }
        const a = newDevice(small, `cut-${cut}`, fetcher)
        for (let i = 0; i < 30; i++)
          await createTodo({ title: `任务 ${i}`, notes: 'x'.repeat(400) }, a.ctx)
        await join(a, `cut-${cut}-${Date.now()}@example.com`)
        const prepared = await prepareKey(PASSPHRASE)
        failing = true
        await encryption(a.pinia)
          .switchOn(prepared)
          .then(
            () => undefined,
            () => undefined,
          )
        failing = false
        await syncOf(a).syncNow()
        expect(vaultOf(a).info?.sealed).toBe(true)
        const status = (await a.client.get('/vault')) as { vault: { plaintext: number } }
        expect(status.vault.plaintext).toBe(0)
        const page = (await a.client.pullChanges(0, 1000)) as {
          changes: { payload: { id: string; sealed?: string } }[]
        }
        const ids = page.changes.map((c) => c.payload.id)
        expect(ids.length).toBe(30)
        expect(new Set(ids).size).toBe(30)
        expect(page.changes.every((c) => typeof c.payload.sealed === 'string')).toBe(true)
        expect(Object.keys(await titles(a))).toHaveLength(30)
        expect(wasCut).toBe(true)
        // Switching on again with the same key (its first reply lost, say) just goes on.
        expect(await encryption(a.pinia).switchOn(prepared)).toBe(0)
      }
    } finally {
      await small.stop()
    }
  })

  it('ends with one key when two devices switch on at once', async () => {
    const email = `race-${Date.now()}@example.com`
    const a = newDevice(service, 'race-a')
    const b = newDevice(service, 'race-b')
    await createTodo({ title: 'a 的任务' }, a.ctx)
    await join(a, email)
    await join(b, email)
    const [pa, pb] = await Promise.all([
      prepareKey('first passphrase'),
      prepareKey('second passphrase'),
    ])
    const outcomes = await Promise.allSettled([
      encryption(a.pinia).switchOn(pa),
      encryption(b.pinia).switchOn(pb),
    ])
    const won = outcomes.filter((o) => o.status === 'fulfilled')
    expect(won).toHaveLength(1)
    const lost = outcomes.find((o) => o.status === 'rejected') as PromiseRejectedResult
    expect((lost.reason as Error).message).toBe(OTHER_DEVICE_SWITCHED_MESSAGE)
    const [winner, loser, passphrase] =
      outcomes[0]!.status === 'fulfilled' ? [a, b, 'first passphrase'] : [b, a, 'second passphrase']
    expect(vaultOf(loser).status).toBe('locked')
    await encryption(loser.pinia).unlockWithPassphrase(passphrase)
    expect(vaultOf(loser).info?.keyId).toBe(vaultOf(winner).info?.keyId)
    await syncOf(winner).syncNow()
    expect(await titles(loser)).toEqual(await titles(winner))
  })

  it('keeps a record it cannot open aside, and never lets it replace the local copy', async () => {
    const email = `aside-${Date.now()}@example.com`
    let tamper = false
    const fetcher: typeof fetch = async (input, init) => {
      const reply = await fetch(input, init)
      if (!tamper || !String(input).includes('/sync/pull')) return reply
      const body = (await reply.json()) as { changes: { payload: { sealed?: string } }[] }
      for (const change of body.changes)
        if (change.payload.sealed)
          change.payload.sealed = change.payload.sealed.replace(/^./, (ch) =>
            ch === 'A' ? 'B' : 'A',
          )
      return new Response(JSON.stringify(body), { status: reply.status })
    }
    const a = newDevice(service, 'aside-a')
    const b = newDevice(service, 'aside-b', fetcher)
    const task = await createTodo({ title: '原来的标题' }, a.ctx)
    await join(a, email)
    await join(b, email)
    await encryption(a.pinia).switchOn(await prepareKey(PASSPHRASE))
    await encryption(b.pinia).unlockWithPassphrase(PASSPHRASE)
    await updateTodo(task.id, { title: '被篡改前的新标题' }, a.ctx)
    await syncOf(a).syncNow()
    tamper = true
    await syncOf(b).syncNow()
    expect((await b.ctx.db.todos.get(task.id))?.title).toBe('原来的标题')
    expect(vaultOf(b).asideCount).toBe(1)
    expect(vaultOf(b).aside[0]).toMatchObject({ entity: 'todo', id: task.id, problem: 'tampered' })
    // Its sync goes on.
    await createTodo({ title: 'b 的新任务' }, b.ctx)
    expect((await syncOf(b).syncNow()).pushed).toBe(1)
  })
})

describe('a service that claims the account is not encrypted', () => {
  it('is not sent plaintext by a device that knows better', async () => {
    const email = `dropped-${Date.now()}@example.com`
    let lie = false
    const sent: string[] = []
    const fetcher: typeof fetch = async (input, init) => {
      if (typeof init?.body === 'string') sent.push(init.body)
      const reply = await fetch(input, init)
      if (!lie || reply.status !== 200) return reply
      const body = (await reply.json()) as Record<string, unknown>
      if ('vault' in body) body.vault = null
      return new Response(JSON.stringify(body), { status: 200 })
    }
    const a = newDevice(service, 'dropped-a', fetcher)
    await join(a, email)
    await encryption(a.pinia).switchOn(await prepareKey(PASSPHRASE))
    lie = true
    sent.length = 0
    await createTodo({ title: '不该以明文出去' }, a.ctx)
    await expect(syncOf(a).syncNow()).rejects.toThrow(VAULT_DROPPED_MESSAGE)
    expect(sent.join('\n')).not.toContain('不该以明文出去')
  })
})

describe("a sealed record behind the cloud's version", () => {
  it('goes up again as a conflict the person settles, both copies readable', async () => {
    const email = `behind-${Date.now()}@example.com`
    const a = newDevice(service, 'behind-a')
    const b = newDevice(service, 'behind-b')
    const task = await createTodo({ title: '原始' }, a.ctx)
    await join(a, email)
    await encryption(a.pinia).switchOn(await prepareKey(PASSPHRASE))
    await join(b, email).catch(() => undefined)
    await encryption(b.pinia).unlockWithPassphrase(PASSPHRASE)
    for (const title of ['甲一', '甲二', '甲三']) await updateTodo(task.id, { title }, a.ctx)
    await syncOf(a).syncNow()
    // B edits its older copy later, and uploads everything (as after a restored service).
    await updateTodo(task.id, { title: '乙的改动' }, b.ctx)
    await b.ctx.db.syncQueue.clear()
    await syncOf(b).migrateAndSync()
    expect(await syncOf(b).pendingCount()).toBe(1)
    await syncOf(b).syncNow()
    const [conflict] = syncOf(b).conflicts
    expect(conflict?.local).toMatchObject({ title: '乙的改动' })
    expect(conflict?.remote).toMatchObject({ title: '甲三' })
  })
})

describe('an encrypted account restored from an older backup', () => {
  it('gets back, sealed, every task the devices sent after the backup', async () => {
    const own = await startService()
    try {
      const email = `restore-e2e-${Date.now()}@example.com`
      const a = newDevice(own, 'restore-a')
      const early = await createTodo({ title: '备份前' }, a.ctx)
      await join(a, email)
      await encryption(a.pinia).switchOn(await prepareKey(PASSPHRASE))
      const backup = joinPath(dirname(own.dbPath), 'older.db')
      execFileSync(serviceBinary(), ['backup', backup, '--db', `sqlite:${own.dbPath}`])
      const later = await createTodo({ title: '备份后' }, a.ctx)
      await syncOf(a).syncNow()
      await own.restoreFrom(backup)
      // The new generation: everything this device holds goes back in, sealed.
      await syncOf(a).syncNow()
      const page = (await a.client.pullChanges(0, 1000)) as {
        changes: { payload: { id: string; sealed?: string } }[]
      }
      expect(page.changes.map((c) => c.payload.id).sort()).toEqual([early.id, later.id].sort())
      expect(page.changes.every((c) => typeof c.payload.sealed === 'string')).toBe(true)
      expect(found(await storedBytes(own), ['备份前', '备份后'])).toEqual([])
    } finally {
      await own.stop()
    }
  })
})

describe('every way in lost', () => {
  it('starts again from this device only after the address is typed', async () => {
    const email = `lost-${Date.now()}@example.com`
    const a = newDevice(service, 'lost-a')
    const d = newDevice(service, 'lost-d')
    await createTodo({ title: '只在云端的旧任务' }, a.ctx)
    await join(a, email)
    await encryption(a.pinia).switchOn(await prepareKey('forgotten passphrase'))
    // The only holder is gone; a device with tasks of its own is all that is left.
    const kept = await createTodo({ title: '此设备上的任务' }, d.ctx)
    await join(d, email).catch(() => undefined)
    expect(vaultOf(d).status).toBe('locked')
    const oldKey = vaultOf(a).info!.keyId

    const fresh = await prepareKey('a new passphrase')
    await expect(encryption(d.pinia).startOver(fresh, 'someone@example.com')).rejects.toMatchObject(
      {
        code: 'CONFIRMATION_MISMATCH',
      },
    )
    expect(await encryption(d.pinia).startOver(fresh, ` ${email.toUpperCase()} `)).toBe(0)
    expect(vaultOf(d).status).toBe('unlocked')
    expect(vaultOf(d).info?.keyId).not.toBe(oldKey)
    // The cloud now holds this device's tasks under the new key, and nothing of the old one.
    const page = (await d.client.pullChanges(0, 1000)) as {
      changes: { payload: { id: string; keyId: string } }[]
    }
    expect(page.changes.map((c) => c.payload.id)).toEqual([kept.id])
    expect(page.changes.every((c) => c.payload.keyId === fresh.keys.keyId)).toBe(true)
    expect(await titles(d)).toEqual({ [kept.id]: '此设备上的任务' })
    // The old device learns of the new key and waits for the new passphrase.
    await expect(syncOf(a).syncNow()).rejects.toThrow(LOCKED_MESSAGE)
    await encryption(a.pinia).unlockWithPassphrase('a new passphrase')
    expect(Object.values(await titles(a))).toContain('此设备上的任务')
  })
})

describe('pairing a new device by a short code', () => {
  /** A fetch that lets `rewrite` change the JSON reply of each request. */
  function rewriting(rewrite: (path: string, body: Record<string, unknown>) => void): typeof fetch {
    return async (input, init) => {
      const reply = await fetch(input, init)
      const path = new URL(String(input)).pathname.replace(/^\/api/, '')
      if (!path.startsWith('/pairing') || reply.status !== 200) return reply
      const body = (await reply.json()) as Record<string, unknown>
      rewrite(path, body)
      return new Response(JSON.stringify(body), { status: 200 })
    }
  }

  async function pair(holder: Device, fresh: Device) {
    const opened = await openPairing(fresh.pinia)
    expect(opened.code).toMatch(/^[2-9A-Z]{4}-[2-9A-Z]{4}$/)
    const joined = await joinPairing(opened.code.toLowerCase(), holder.pinia)
    const shownNew = (await opened.poll()).confirmation
    const shownHolder = await joined.poll()
    return { opened, joined, shownNew, shownHolder }
  }

  it('hands the key over once both screens show the same number', async () => {
    const email = `pair-${Date.now()}@example.com`
    const a = newDevice(service, 'pair-a')
    const d = newDevice(service, 'pair-d')
    await createTodo({ title: '配对前的任务' }, a.ctx)
    await join(a, email)
    await encryption(a.pinia).switchOn(await prepareKey(PASSPHRASE))
    await join(d, email).catch(() => undefined)
    expect(vaultOf(d).status).toBe('locked')

    const { opened, joined, shownNew, shownHolder } = await pair(a, d)
    expect(shownNew).toMatch(/^\d{3} \d{3}$/)
    expect(shownHolder).toBe(shownNew)
    await joined.deliver()
    const step = await opened.poll()
    await opened.accept(step.sealed!)
    expect(vaultOf(d).status).toBe('unlocked')
    await syncOf(d).migrateAndSync()
    expect(await titles(d)).toEqual(await titles(a))
  })

  it('shows different numbers when the service swaps in keys of its own', async () => {
    const email = `mitm-${Date.now()}@example.com`
    // The service in the middle: its own key pairs stand in for each side's.
    const towardNew = newKeyPair()
    const towardHolder = newKeyPair()
    const b64 = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64url')
    const holderFetch = rewriting((path, body) => {
      if (path === '/pairing/join') body.commitment = b64(sha256(towardHolder.publicKey))
      if (path === '/pairing/poll' && body.newKey) body.newKey = b64(towardHolder.publicKey)
    })
    const newFetch = rewriting((path, body) => {
      if (path === '/pairing/poll' && body.holderKey) body.holderKey = b64(towardNew.publicKey)
    })
    const a = newDevice(service, 'mitm-a', holderFetch)
    const d = newDevice(service, 'mitm-d', newFetch)
    await join(a, email)
    await encryption(a.pinia).switchOn(await prepareKey(PASSPHRASE))
    await join(d, email).catch(() => undefined)

    const { shownNew, shownHolder } = await pair(a, d)
    expect(shownNew).toMatch(/^\d{3} \d{3}$/)
    expect(shownHolder).toMatch(/^\d{3} \d{3}$/)
    expect(shownHolder).not.toBe(shownNew)
    expect(vaultOf(d).status).toBe('locked')
  })

  it('refuses a new key that breaks its commitment', async () => {
    const email = `commit-${Date.now()}@example.com`
    const swapped = newKeyPair()
    const holderFetch = rewriting((path, body) => {
      if (path === '/pairing/poll' && body.newKey)
        body.newKey = Buffer.from(swapped.publicKey).toString('base64url')
    })
    const a = newDevice(service, 'commit-a', holderFetch)
    const d = newDevice(service, 'commit-d')
    await join(a, email)
    await encryption(a.pinia).switchOn(await prepareKey(PASSPHRASE))
    await join(d, email).catch(() => undefined)
    const opened = await openPairing(d.pinia)
    const joined = await joinPairing(opened.code, a.pinia)
    await opened.poll()
    await expect(joined.poll()).rejects.toThrow(PAIRING_FAILED_MESSAGE)
  })
})
