// End-to-end encryption at 10,000 tasks, the page core (Node, fake-indexeddb) against a local
// service: switching on (sealing and sending all), a new device's first pull of the encrypted
// account against the same pull unencrypted, a sync run with one change against the same run
// unencrypted (goal within 1.2 x), Argon2id in Node, and envelope bytes against plaintext.
// The first drawn list is unchanged by encryption (the local database stays plaintext):
// bench/60-ui.sh measures it. Run by bench/55-e2e.sh.
import { appendFileSync } from 'node:fs'
import { loadavg } from 'node:os'
import { it } from 'vitest'
import { updateTodo } from '../core/operations'
import { newId, type Todo } from '../core/records'
import { encryption, prepareKey } from '../sync/encryption'
import { ARGON2_PARAMS, passphraseKey } from '../sync/keys'
import { useSyncStore } from '../sync/store'
import { newDevice, signIn, startService, type Device } from '../tests/shared/sync-harness'

const COUNT = 10_000
const TRIES = Number(process.env.TAVO_BENCH_TRIES || 15)

function report(line: string): void {
  const out = process.env.TAVO_BENCH_OUT
  if (out) appendFileSync(out, line + '\n')
  else console.log(line)
}

const median = (xs: number[]) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)]!
const s = (ms: number) => `${(ms / 1000).toFixed(3)} s`
const msOf = (ms: number) => `${ms.toFixed(1)} ms`

function tasks(): Todo[] {
  const now = Date.now() - 60_000
  return Array.from({ length: COUNT }, (_, i) => ({
    id: newId(),
    title: `任务 ${i}：${'慢慢来'.repeat(1 + (i % 5))}`,
    notes: i % 3 === 0 ? '一段几十个字的备注，写着要带的东西和要问的问题。' : '',
    completed: i % 5 === 0,
    categoryId: null,
    priority: (['none', 'low', 'medium', 'high'] as const)[i % 4]!,
    dueDate: i % 4 === 0 ? '2027-05-01' : null,
    createdAt: now,
    updatedAt: now + i,
    completedAt: null,
    order: i,
    deletedAt: null,
    version: 1,
  }))
}

async function timed<T>(work: () => Promise<T>): Promise<[T, number]> {
  const started = performance.now()
  const result = await work()
  return [result, performance.now() - started]
}

/** The bytes of every record the service holds for the device's account, as it sends them. */
async function cloudBytes(d: Device): Promise<number> {
  let cursor = 0
  let bytes = 0
  for (;;) {
    const page = (await d.client.pullChanges(cursor, 1000)) as {
      changes: { payload: unknown }[]
      cursor: number
      hasMore: boolean
    }
    for (const c of page.changes)
      bytes += new TextEncoder().encode(JSON.stringify(c.payload)).length
    cursor = page.cursor
    if (!page.hasMore) return bytes
  }
}

it('end-to-end encryption at 10,000 tasks', async () => {
  const service = await startService(['--codes-per-client', '1000', '--key-downloads', '1000'])
  try {
    const PASS = 'a bench passphrase'
    const argon: number[] = []
    for (let i = 0; i < 5; i++)
      argon.push((await timed(() => passphraseKey(PASS, new Uint8Array(16).fill(i))))[1])
    report(
      `Argon2id (${ARGON2_PARAMS.memory / 1024} MiB, ${ARGON2_PARAMS.passes} passes, ` +
        `${ARGON2_PARAMS.lanes} lane) in Node (hash-wasm): median ${msOf(median(argon))} of 5`,
    )

    // Two accounts with the same 10,000 tasks, one to be encrypted.
    const plain = newDevice(service, 'plain')
    const sealed = newDevice(service, 'sealed')
    await plain.ctx.db.todos.bulkAdd(tasks())
    await sealed.ctx.db.todos.bulkAdd(tasks())
    await signIn(plain, 'plain@example.com')
    await useSyncStore(plain.pinia).migrateAndSync()
    await signIn(sealed, 'sealed@example.com')
    await useSyncStore(sealed.pinia).migrateAndSync()

    const prepared = await prepareKey(PASS)
    const [left, switchMs] = await timed(() => encryption(sealed.pinia).switchOn(prepared))
    if (left !== 0) throw new Error(`${left} rows left unsealed`)
    report(
      `switching on at ${COUNT} tasks (a sync, the slot, sealing and sending every record, the ` +
        `whole account pulled and opened again): ${s(switchMs)}`,
    )

    const [plainBytes, sealedBytes] = [await cloudBytes(plain), await cloudBytes(sealed)]
    report(
      `stored records: ${plainBytes.toLocaleString('en')} bytes plaintext, ` +
        `${sealedBytes.toLocaleString('en')} bytes as envelopes (${(sealedBytes / plainBytes).toFixed(2)} x; ` +
        `base64url and padding to 256-byte steps)`,
    )

    // A new device's first pull: sign-in and the whole account, plain and encrypted.
    const firstPlain = newDevice(service, 'first-plain')
    await signIn(firstPlain, 'plain@example.com')
    const [, plainPull] = await timed(() => useSyncStore(firstPlain.pinia).migrateAndSync())
    const firstSealed = newDevice(service, 'first-sealed')
    await signIn(firstSealed, 'sealed@example.com')
    await useSyncStore(firstSealed.pinia)
      .migrateAndSync()
      .catch(() => undefined) // locked: it learns of the encryption
    const [, sealedPull] = await timed(() =>
      encryption(firstSealed.pinia).unlockWithPassphrase(PASS),
    )
    report(
      `a new device's first pull of ${COUNT}: ${s(plainPull)} unencrypted, ${s(sealedPull)} ` +
        `encrypted (the key downloaded, Argon2id, every envelope opened) = ` +
        `${(sealedPull / plainPull).toFixed(2)} x`,
    )

    // One ticked task, then the sync run it starts, on each account, in turns.
    const runs = { plain: [] as number[], sealed: [] as number[] }
    const ids = {
      plain: (await plain.ctx.db.todos.limit(TRIES * 2).toArray()).map((t) => t.id),
      sealed: (await sealed.ctx.db.todos.limit(TRIES * 2).toArray()).map((t) => t.id),
    }
    for (let i = 0; i < TRIES; i++) {
      for (const [name, d] of [
        ['plain', plain],
        ['sealed', sealed],
      ] as const) {
        await updateTodo(ids[name][i]!, { completed: true }, d.ctx)
        const [counts, ms] = await timed(() => useSyncStore(d.pinia).syncNow())
        if (counts.pushed !== 1) throw new Error(`${name}: pushed ${counts.pushed}`)
        runs[name].push(ms)
      }
    }
    const [p, e] = [median(runs.plain), median(runs.sealed)]
    report(
      `a sync run with one change (median of ${TRIES}): ${msOf(p)} unencrypted, ${msOf(e)} ` +
        `encrypted = ${(e / p).toFixed(2)} x (goal within 1.2 x); load ${loadavg()[0]!.toFixed(2)}`,
    )
  } finally {
    await service.stop()
  }
})
