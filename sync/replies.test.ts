import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import { createTodo, updateTodo } from '../core/operations'
import { MalformedReplyError, readPushResults } from './replies'
import { useSyncStore } from './store'
import { fakeFetch, testDevice } from './testing'

// The table the service's tests read too: what it answers, and what the page makes of it.
interface Table {
  cases: { name: string; reply: unknown; read: unknown[] }[]
  malformed: { name: string; results: unknown[] }[]
}

const table = JSON.parse(
  readFileSync(new URL('../tests/vectors/push-replies.json', import.meta.url), 'utf8'),
) as Table

describe('push replies', () => {
  it.each(table.cases.map((c) => [c.name, c] as const))('%s', (_, c) => {
    expect(readPushResults(c.reply)).toEqual(c.read)
  })

  it.each(table.malformed.map((c) => [c.name, c] as const))('refuses %s', (_, c) => {
    expect(() => readPushResults({ results: c.results })).toThrow(MalformedReplyError)
  })

  it('shows every refused entry with the cloud copy carried once', async () => {
    let pushed = 0
    const fake = fakeFetch((r) => {
      if (r.path !== '/sync/push') return { body: { changes: [], cursor: 0, hasMore: false } }
      pushed++
      const ops = JSON.parse(r.body ?? '{}').operations as { id: string; entityId: string }[]
      const server = { id: ops[0]!.entityId, title: 'cloud', version: 9, deletedAt: null }
      return {
        body: {
          results: ops.map((o, i) =>
            i === 0
              ? { opId: o.id, status: 'conflict', server, version: 9 }
              : { opId: o.id, status: 'conflict', sameAs: 0, version: 9 },
          ),
        },
      }
    })
    const dev = testDevice(fake.fetch)
    const sync = useSyncStore(dev.pinia)
    const t = await createTodo({ title: 'a' }, dev.ctx)
    await updateTodo(t.id, { title: 'b' }, dev.ctx)
    await updateTodo(t.id, { title: 'c' }, dev.ctx)
    await sync.syncNow()
    expect(pushed).toBe(1)
    expect(sync.conflicts).toHaveLength(3)
    for (const conflict of sync.conflicts) expect(conflict.remote).toMatchObject({ title: 'cloud' })
  })
})
