// Sync figures: a push of 10,000 pending operations and a pull of 10,000 records between the page
// core (Node, fake-indexeddb) and a local service; then many convergence seeds.
import { appendFileSync } from 'node:fs'
import { it } from 'vitest'
import { newId, type SyncOperation, type Todo } from '../core/records'
import { setMetadata } from '../core/settings'
import { pushBatches } from '../sync/batches'
import { toPushOperation } from '../sync/client'
import { useSyncStore } from '../sync/store'
import { runConvergence } from './sync-convergence'
import { newDevice, signIn, startService } from './sync-harness'

const COUNT = 10_000

function report(line: string): void {
  const out = process.env.TAVO_BENCH_OUT
  if (out) appendFileSync(out, line + '\n')
  else console.log(line)
}

function figure(label: string, ms: number, serviceMs: number): string {
  const seconds = (n: number) => (n / 1000).toFixed(3)
  return (
    `${label}: ${seconds(ms)} s (${Math.round((COUNT / ms) * 1000)} per second; target under 2 s); ` +
    `${seconds(serviceMs)} s of it waiting for the service, ${seconds(ms - serviceMs)} s in the page core`
  )
}

/** A fetch that adds up the time spent waiting for replies. */
function timedFetch() {
  const timer = { ms: 0 }
  const fetcher: typeof fetch = async (input, init) => {
    const started = performance.now()
    try {
      const reply = await fetch(input, init)
      const text = await reply.text()
      return new Response(text, { status: reply.status, headers: reply.headers })
    } finally {
      timer.ms += performance.now() - started
    }
  }
  return { timer, fetcher }
}

it('push and pull of 10,000', async () => {
  const service = await startService(
    process.env.TAVO_SYNC_BENCH_ARGS?.split(' ').filter(Boolean) ?? [],
  )
  try {
    const timing = timedFetch()
    const a = newDevice(service, 'a', timing.fetcher)
    await signIn(a, 'bench@example.com')
    const now = Date.now()
    const todos: Todo[] = []
    const journal: SyncOperation[] = []
    for (let i = 0; i < COUNT; i++) {
      const todo: Todo = {
        id: newId(),
        title: `task ${i}`,
        notes: i % 3 === 0 ? 'a note of a few words' : '',
        completed: i % 5 === 0,
        categoryId: null,
        priority: 'none',
        dueDate: i % 4 === 0 ? '2026-05-01' : null,
        createdAt: now,
        updatedAt: now + i,
        completedAt: null,
        order: i,
        deletedAt: null,
        version: 1,
      }
      todos.push(todo)
      journal.push({
        id: newId(),
        entity: 'todo',
        entityId: todo.id,
        action: 'create',
        payload: todo,
        createdAt: now + i,
        syncedAt: null,
      })
    }
    await a.ctx.db.todos.bulkAdd(todos)
    await a.ctx.db.syncQueue.bulkAdd(journal)
    // A cursor past the end: the service answers an empty pull, so this run is the push alone.
    await setMetadata('sync_cursor', String(Number.MAX_SAFE_INTEGER), a.ctx)
    timing.timer.ms = 0
    let started = performance.now()
    const pushed = await useSyncStore(a.pinia).syncNow()
    const pushMs = performance.now() - started
    if (pushed.pushed !== COUNT) throw new Error(`pushed ${pushed.pushed} of ${COUNT}`)
    const batchedWire = timing.timer.ms
    const batches = pushBatches(journal.map(toPushOperation)).length
    report(figure(`push of ${COUNT} pending operations in ${batches} batches`, pushMs, batchedWire))

    // The same operations as one request, as the push was before batching, on a second account:
    // what batching costs is the difference.
    const single = newDevice(service, 'single', timing.fetcher)
    await signIn(single, 'bench-single@example.com')
    timing.timer.ms = 0
    const reply = await single.client.pushOperations(journal.map(toPushOperation))
    const oneWire = timing.timer.ms
    const taken = (reply as { results?: unknown[] }).results?.length
    if (taken !== COUNT) throw new Error(`one request took ${taken} of ${COUNT}`)
    const seconds = (n: number) => `${(n / 1000).toFixed(3)} s`
    report(
      `waiting for the service: ${seconds(batchedWire)} for ${batches} batches against ` +
        `${seconds(oneWire)} for one request of all ${COUNT} ` +
        `(${(((batchedWire - oneWire) / oneWire) * 100).toFixed(1)} %; goal within 10 %)`,
    )

    const b = newDevice(service, 'b', timing.fetcher)
    await signIn(b, 'bench@example.com')
    timing.timer.ms = 0
    started = performance.now()
    const pulled = await useSyncStore(b.pinia).syncNow()
    const pullMs = performance.now() - started
    if (pulled.pulled !== COUNT) throw new Error(`pulled ${pulled.pulled} of ${COUNT}`)
    report(figure(`pull of ${COUNT} records`, pullMs, timing.timer.ms))
  } finally {
    await service.stop()
  }
})

it('convergence over many fresh seeds, with hostile data', async () => {
  // Seeds the tests never use. Two shared cores run a seed in some 10 to 20 s, so the run stops
  // at the count or when the time budget is spent, whichever comes first, and says how many ran.
  const first = Number(process.env.TAVO_SYNC_SEED_FROM ?? 100_000)
  const count = Number(process.env.TAVO_SYNC_SEED_COUNT ?? 1000)
  const budget = Number(process.env.TAVO_SYNC_SEED_BUDGET ?? 1200) * 1000
  const divergent: number[] = []
  const stuck: number[] = []
  const started = performance.now()
  let settled = 0
  let dropped = 0
  let pushes = 0
  let ran = 0
  for (let seed = first; seed < first + count && performance.now() - started < budget; seed++) {
    const result = await runConvergence(seed)
    ran += 1
    settled += result.stats.conflictsSettled
    dropped += result.stats.droppedReplies
    pushes += result.stats.pushRequests
    if (result.failures.length > 0) {
      ;(result.stuck ? stuck : divergent).push(seed)
      report(
        `convergence seed ${seed} FAILED (replay: TAVO_SYNC_SEEDS=${seed} tests/tiers/35-page-sync.sh)`,
      )
      for (const line of result.failures.slice(0, 5)) report(`  ${line.split('\n')[0]}`)
    }
  }
  const list = (seeds: number[]) => (seeds.length ? ` [${seeds.join(' ')}]` : '')
  report(
    `convergence: ${ran} of ${count} seeds run (${first}..${first + ran - 1}` +
      `${ran < count ? `; stopped by the ${budget / 1000} s budget, TAVO_SYNC_SEED_BUDGET` : ''}); ` +
      `divergent runs: ${divergent.length}${list(divergent)}; stuck runs: ${stuck.length}${list(stuck)}; ` +
      `${settled} conflicts settled, ${dropped} replies dropped, ${pushes} push requests, ` +
      `${((performance.now() - started) / 1000).toFixed(1)} s`,
  )
}, 7_200_000)
