// Sync figures: a push of 10,000 pending operations and a pull of 10,000 records between the page
// core (Node, fake-indexeddb) and a local service; then many convergence seeds.
import { appendFileSync } from 'node:fs'
import { it } from 'vitest'
import { newId, type SyncOperation, type Todo } from '../core/records'
import { setMetadata } from '../core/settings'
import { PUSH_BATCH_LIMITS, pushBatches } from '../sync/batches'
import { toPushOperation } from '../sync/client'
import { useSyncStore } from '../sync/store'
import { runConvergence } from './sync-convergence'
import { newDevice, signIn, startService } from '../tests/shared/sync-harness'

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

/** 10,000 new tasks and their create entries, as a device holds them before its first push. */
function pendingCreates(): { todos: Todo[]; journal: SyncOperation[] } {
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
  return { todos, journal }
}

const median = (xs: number[]) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)]!

it('push and pull of 10,000', async () => {
  // Every round signs in two fresh accounts from one address.
  const service = await startService([
    '--codes-per-client',
    '1000',
    ...(process.env.TAVO_SYNC_BENCH_ARGS?.split(' ').filter(Boolean) ?? []),
  ])
  try {
    const timing = timedFetch()
    let accounts = 0
    /** One push of 10,000 pending creates by a fresh device on a fresh account. */
    const pushRun = async (name: string) => {
      const device = newDevice(service, name, timing.fetcher)
      await signIn(device, `bench-${++accounts}@example.com`)
      const { todos, journal } = pendingCreates()
      await device.ctx.db.todos.bulkAdd(todos)
      await device.ctx.db.syncQueue.bulkAdd(journal)
      // A cursor past the end: the service answers an empty pull, so this run is the push alone.
      await setMetadata('sync_cursor', String(Number.MAX_SAFE_INTEGER), device.ctx)
      timing.timer.ms = 0
      const started = performance.now()
      const pushed = await useSyncStore(device.pinia).syncNow()
      const ms = performance.now() - started
      if (pushed.pushed !== COUNT) throw new Error(`pushed ${pushed.pushed} of ${COUNT}`)
      return { ms, wire: timing.timer.ms, journal }
    }
    // The batched push against the same push in one request, as it was before batching (the
    // page core's own path with its batch limits lifted), in turns so that both meet the same
    // load; SQLite commits each batch, which is most of what batching costs.
    const rounds = Number(process.env.TAVO_SYNC_PUSH_ROUNDS) || 5
    const batched = { ms: [] as number[], wire: [] as number[] }
    const single = { ms: [] as number[], wire: [] as number[] }
    let batches = 0
    const saved = { ...PUSH_BATCH_LIMITS }
    for (let round = 0; round < rounds; round++) {
      for (const one of round % 2 ? [true, false] : [false, true]) {
        if (one) Object.assign(PUSH_BATCH_LIMITS, { operations: Infinity, bytes: Infinity })
        try {
          const run = await pushRun(one ? 'single' : 'a')
          const into = one ? single : batched
          into.ms.push(run.ms)
          into.wire.push(run.wire)
          if (!one) batches = pushBatches(run.journal.map(toPushOperation)).length
        } finally {
          Object.assign(PUSH_BATCH_LIMITS, saved)
        }
      }
    }
    report(
      figure(
        `push of ${COUNT} pending operations in ${batches} batches (median of ${rounds})`,
        median(batched.ms),
        median(batched.wire),
      ),
    )
    const seconds = (n: number) => `${(n / 1000).toFixed(3)} s`
    const against = (a: number, b: number) => `${(((a - b) / b) * 100).toFixed(1)} %`
    report(
      `batched push against one request of all ${COUNT}, medians of ${rounds} rounds in turn: ` +
        `whole push ${seconds(median(batched.ms))} against ${seconds(median(single.ms))} ` +
        `(${against(median(batched.ms), median(single.ms))}; goal within 10 %); waiting for the ` +
        `service ${seconds(median(batched.wire))} against ${seconds(median(single.wire))} ` +
        `(${against(median(batched.wire), median(single.wire))})`,
    )

    const b = newDevice(service, 'b', timing.fetcher)
    await signIn(b, 'bench-1@example.com') // holds the 10,000 of the first round
    timing.timer.ms = 0
    const started = performance.now()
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
