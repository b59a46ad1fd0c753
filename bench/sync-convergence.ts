// The convergence check: several devices on one account against the real service, driven by a
// seeded random schedule of edits, syncs, dropped replies, skewed clocks and conflict choices.
// After the edits stop and every device syncs until quiet, each device must hold exactly the
// service's snapshot, and no edit the service accepted may be lost.
import { vi } from 'vitest'
import {
  createCategory,
  createTodo,
  deleteCategory,
  deleteTodo,
  restoreTodo,
  updateCategory,
  updateTodo,
} from '../core/operations'
import { COLOR_KEYS, PRIORITIES, type Category, type Todo } from '../core/records'
import type { ConflictChoices } from '../sync/conflicts'
import { useSyncStore } from '../sync/store'
import { newDevice, signIn, startService, type Device, type RunningService } from './sync-harness'

/** A small seeded generator (mulberry32), so a seed replays its schedule. */
export function seededRandom(seed: number): () => number {
  let a = seed >>> 0
  return () => {
    a = (a + 0x6d2b79f5) >>> 0
    let t = a
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

export interface ConvergenceOptions {
  devices?: number
  steps?: number
  /** Largest clock skew of a device either way, in ms. */
  maxSkew?: number
  dropRate?: number
}

export interface ConvergenceResult {
  seed: number
  failures: string[]
  stats: {
    actions: number
    syncs: number
    conflictsSettled: number
    droppedReplies: number
    accepted: number
  }
}

interface Accepted {
  entity: string
  entityId: string
  version: number
  updatedAt: number
}

type Sim = Device & { skew: number; sync: ReturnType<typeof useSyncStore> }

const byId = <T extends { id: string }>(records: T[]) => new Map(records.map((r) => [r.id, r]))

export async function runConvergence(
  seed: number,
  options: ConvergenceOptions = {},
): Promise<ConvergenceResult> {
  const random = seededRandom(seed)
  const pick = <T>(list: readonly T[]): T | undefined => list[Math.floor(random() * list.length)]
  const chance = (p: number) => random() < p
  const deviceCount = options.devices ?? 3
  const steps = options.steps ?? 80
  const maxSkew = options.maxSkew ?? 5 * 60_000
  const dropRate = options.dropRate ?? 0.15

  const failures: string[] = []
  const stats = { actions: 0, syncs: 0, conflictsSettled: 0, droppedReplies: 0, accepted: 0 }
  const accepted: Accepted[] = []
  // Records made on a device, until the service accepts them (a recovery drops unsent ones).
  const created = new Map<string, string>()
  const acceptedIds = new Set<string>()

  // One clock for all devices, shifted by the skew of the device that acts: devices act one at a
  // time (their own actions may overlap), so every time a device reads is its own.
  let skew = 0
  const realNow = Date.now.bind(Date)
  const clock = vi.spyOn(Date, 'now').mockImplementation(() => realNow() + skew)
  let dropping = true

  let service: RunningService
  try {
    service = await startService()
  } catch (error) {
    clock.mockRestore()
    return { seed, failures: [`the service did not start: ${String(error)}`], stats }
  }
  try {
    /** A fetch that notes what the service accepted and sometimes loses a push reply. */
    const flakyFetch: typeof fetch = async (input, init) => {
      const reply = await fetch(input, init)
      if (!String(input).includes('/sync/push') || !reply.ok) return reply
      const text = await reply.text()
      const sent = JSON.parse(String(init?.body)).operations as {
        id: string
        entity: string
        payload: Record<string, unknown>
      }[]
      const ops = new Map(sent.map((op) => [op.id, op]))
      for (const result of (JSON.parse(text).results ?? []) as { opId: string; status: string }[]) {
        const op = ops.get(result.opId)
        if (!op || result.status === 'conflict') continue
        acceptedIds.add(String(op.payload.id))
        accepted.push({
          entity: op.entity,
          entityId: String(op.payload.id),
          version: Number(op.payload.version),
          updatedAt: Number(op.payload.updatedAt),
        })
      }
      // Applied by the service, but the device never hears of it.
      if (dropping && chance(dropRate)) {
        stats.droppedReplies += 1
        throw new TypeError('reply lost')
      }
      return new Response(text, { status: reply.status, headers: reply.headers })
    }

    const devices: Sim[] = []
    for (let i = 0; i < deviceCount; i++) {
      const device = newDevice(service, `device-${i}`, flakyFetch)
      const sim = Object.assign(device, {
        skew: Math.round((random() * 2 - 1) * maxSkew),
        sync: useSyncStore(device.pinia),
      })
      devices.push(sim)
    }

    const as = async <T>(device: Sim, work: () => Promise<T>): Promise<T> => {
      skew = device.skew
      return work()
    }

    const email = `seed-${seed}@example.com`
    for (const device of devices) {
      await as(device, async () => {
        // Some data made before sign-in, which the migration uploads.
        for (let n = Math.floor(random() * 3); n > 0; n--)
          created.set(
            (await createTodo({ title: `early ${device.name}` }, device.ctx)).id,
            device.name,
          )
        await signIn(device, email)
        await device.sync.migrateAndSync().catch(() => {})
      })
    }

    const settle = async (device: Sim) => {
      const choices: ConflictChoices = {}
      for (const conflict of device.sync.conflicts)
        choices[conflict.opId] = chance(0.5) ? 'remote' : 'local'
      stats.conflictsSettled += await device.sync.resolveConflicts(choices)
    }

    const action = async (device: Sim): Promise<void> => {
      const { ctx } = device
      const todos = await ctx.db.todos.toArray()
      const live = todos.filter((t) => t.deletedAt === null)
      const categories = (await ctx.db.categories.toArray()).filter((c) => c.deletedAt === null)
      const someTodo = (): Todo | undefined => pick(live)
      const someCategory = (): Category | undefined => pick(categories)
      const roll = random()
      stats.actions += 1
      if (roll < 0.16) {
        const todo = await createTodo(
          { title: `t${stats.actions}`, categoryId: someCategory()?.id ?? null },
          ctx,
        )
        created.set(todo.id, device.name)
      } else if (roll < 0.34) {
        const todo = someTodo()
        if (todo)
          await updateTodo(
            todo.id,
            { title: `${todo.title}'`, priority: pick(PRIORITIES)!, notes: String(stats.actions) },
            ctx,
          )
      } else if (roll < 0.44) {
        const todo = someTodo()
        if (todo) await updateTodo(todo.id, { completed: !todo.completed }, ctx)
      } else if (roll < 0.5) {
        const todo = someTodo()
        if (todo) await deleteTodo(todo.id, ctx)
      } else if (roll < 0.54) {
        const todo = pick(todos.filter((t) => t.deletedAt !== null))
        if (todo) await restoreTodo(todo.id, ctx)
      } else if (roll < 0.58) {
        created.set((await createCategory({ name: `c${stats.actions}` }, ctx)).id, device.name)
      } else if (roll < 0.61) {
        const category = someCategory()
        if (category) await updateCategory(category.id, { color: pick(COLOR_KEYS)! }, ctx)
      } else if (roll < 0.64) {
        const category = someCategory()
        if (category) await deleteCategory(category.id, ctx)
      } else if (roll < 0.9) {
        stats.syncs += 1
        await device.sync.syncNow()
      } else if (roll < 0.985) {
        await settle(device)
      } else {
        // Recovery drops what this device has not sent yet, new records included.
        try {
          await device.sync.recoverFromCloud()
        } finally {
          for (const [id, maker] of created) {
            const here = (await ctx.db.todos.get(id)) ?? (await ctx.db.categories.get(id))
            if (maker === device.name && !acceptedIds.has(id) && !here) created.delete(id)
          }
        }
      }
    }

    const expected = (error: unknown) =>
      error instanceof Error &&
      (error.name === 'ServiceError' || error.message === '同步正在进行，请稍后再试')

    const check = (step: number, who: string, outcomes: PromiseSettledResult<unknown>[]) => {
      for (const outcome of outcomes) {
        if (outcome.status === 'rejected' && !expected(outcome.reason)) {
          failures.push(
            `step ${step} on ${who}: ${String(outcome.reason?.stack ?? outcome.reason)}`,
          )
        }
      }
    }

    for (let step = 0; step < steps; step++) {
      if (chance(0.1)) {
        // Every device syncs at once. A sync writes only what the cloud sent, so the shared
        // clock's skew does not matter here; edits never run in these rounds.
        stats.syncs += devices.length
        check(step, 'all devices', await Promise.allSettled(devices.map((d) => d.sync.syncNow())))
        continue
      }
      const device = pick(devices)!
      // One to three actions of one device at once: edits can land while its sync is in flight.
      const count = 1 + Math.floor(random() * 3)
      const outcomes = await as(device, () =>
        Promise.allSettled(Array.from({ length: count }, () => action(device))),
      )
      check(step, device.name, outcomes)
    }

    // Edits stop; every device syncs, settling what comes up, until a whole round is quiet.
    dropping = false
    let quiet = false
    for (let round = 0; round < 12 && !quiet; round++) {
      quiet = true
      for (const device of devices) {
        await as(device, async () => {
          const before = await device.sync.pendingCount()
          const { pushed, pulled } = await device.sync.syncNow()
          if (device.sync.conflicts.length > 0) {
            await settle(device)
            quiet = false
          }
          if (before > 0 || pushed > 0 || pulled > 0 || (await device.sync.pendingCount()) > 0)
            quiet = false
        })
      }
    }
    if (!quiet) failures.push('devices did not become quiet within 12 rounds')

    const cloud = (await devices[0]!.client.fetchSnapshot()) as {
      todos: Todo[]
      categories: Category[]
    }
    const cloudTodos = byId(cloud.todos)
    const cloudCategories = byId(cloud.categories)
    for (const device of devices) {
      for (const [kind, local, remote] of [
        ['todos', byId(await device.ctx.db.todos.toArray()), cloudTodos],
        ['categories', byId(await device.ctx.db.categories.toArray()), cloudCategories],
      ] as const) {
        if (local.size !== remote.size)
          failures.push(`${device.name} holds ${local.size} ${kind}, the cloud ${remote.size}`)
        for (const [id, record] of remote) {
          if (JSON.stringify(local.get(id)) !== JSON.stringify(record)) {
            failures.push(
              `${device.name} ${kind} ${id}: ${JSON.stringify(local.get(id))} != cloud ${JSON.stringify(record)}`,
            )
          }
        }
      }
    }
    for (const id of created.keys()) {
      if (!cloudTodos.has(id) && !cloudCategories.has(id))
        failures.push(`record ${id} never reached the cloud`)
    }
    stats.accepted = accepted.length
    for (const edit of accepted) {
      const held = (edit.entity === 'todo' ? cloudTodos : cloudCategories).get(edit.entityId)
      if (!held || held.version < edit.version || held.updatedAt < edit.updatedAt) {
        failures.push(
          `accepted ${edit.entity} ${edit.entityId} v${edit.version} was lost: cloud has ${JSON.stringify(held)}`,
        )
      }
    }
  } catch (error) {
    failures.push(`run failed: ${String((error as Error)?.stack ?? error)}\n${service.log()}`)
  } finally {
    clock.mockRestore()
    await service.stop()
  }
  return { seed, failures: failures.slice(0, 20), stats }
}
