// Sync figures: a push of 10,000 pending operations and a pull of 10,000 records between the page
// core (Node, fake-indexeddb) and a local service; then many convergence seeds.
import { appendFileSync } from 'node:fs'
import { it } from 'vitest'
import { newId, type SyncOperation, type Todo } from '../core/records'
import { setMetadata } from '../core/settings'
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
    report(figure(`push of ${COUNT} pending operations`, pushMs, timing.timer.ms))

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

it('convergence over many seeds', async () => {
  const first = Number(process.env.TAVO_SYNC_SEED_FROM ?? 1000)
  const count = Number(process.env.TAVO_SYNC_SEED_COUNT ?? 25)
  const failed: number[] = []
  const started = performance.now()
  let settled = 0
  let dropped = 0
  for (let seed = first; seed < first + count; seed++) {
    const result = await runConvergence(seed)
    settled += result.stats.conflictsSettled
    dropped += result.stats.droppedReplies
    if (result.failures.length > 0) {
      failed.push(seed)
      report(
        `convergence seed ${seed} FAILED (replay: TAVO_SYNC_SEEDS=${seed} tests/tiers/35-page-sync.sh)`,
      )
      for (const line of result.failures.slice(0, 5)) report(`  ${line.split('\n')[0]}`)
    }
  }
  report(
    `convergence: ${count} seeds run (${first}..${first + count - 1}), ${failed.length} failed` +
      `${failed.length ? ` [${failed.join(' ')}]` : ''}; ${settled} conflicts settled, ${dropped} replies dropped, ` +
      `${((performance.now() - started) / 1000).toFixed(1)} s`,
  )
}, 3_600_000)
