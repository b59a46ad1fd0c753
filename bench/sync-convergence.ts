// The convergence check: several devices on one account against the real service, driven by a
// seeded random schedule of edits, syncs, dropped replies, skewed clocks and conflict choices,
// with hostile data: backups holding records that cannot travel, text with lone surrogates, long
// notes that need several push batches under a small body limit, edits with equal times on two
// devices, many changes to one record within one millisecond, and sign-outs while offline.
// After the edits stop and every device syncs until quiet, each device must hold exactly the
// service's snapshot, nothing may be left pending, and no edit the service accepted may be lost.
//
// A seed replays exactly: ids, the devices' clocks and the order in which waiting requests reach
// the service all come from the seed. Requests wait in a queue until every running flow is either
// done or waiting for the network, then one chosen by the seed goes out.
import { vi } from 'vitest'
import { BackupRecordError, importBackup } from '../core/backup'
import {
  createCategory,
  createTodo,
  deleteCategory,
  deleteTodo,
  restoreTodo,
  updateCategory,
  updateTodo,
} from '../core/operations'
import { COLOR_KEYS, PRIORITIES, templateId, type Category, type Todo } from '../core/records'
import { recordProblem } from '../core/rules'
import type { ConflictChoices } from '../sync/conflicts'
import { useSyncStore } from '../sync/store'
import {
  newDevice,
  signIn,
  startService,
  type Device,
  type RunningService,
} from '../tests/shared/sync-harness'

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
  /** Without the hostile data: plain edits only. */
  plain?: boolean
}

export interface ConvergenceResult {
  seed: number
  failures: string[]
  /** True when the devices still had work or failures after the final rounds. */
  stuck: boolean
  /** A digest of every request, reply and final record: equal for two runs of one seed. */
  trace: string
  stats: {
    actions: number
    syncs: number
    conflictsSettled: number
    droppedReplies: number
    accepted: number
    pushRequests: number
    refusedImports: number
    offlineSignOuts: number
  }
}

interface Accepted {
  entity: string
  entityId: string
  version: number
  updatedAt: number
}

type Sim = Device & { skew: number; sync: ReturnType<typeof useSyncStore> }

/** A request held until the schedule lets it go out. */
interface Waiting {
  device: string
  /** The device's count of requests so far: with `device`, the order the seed picks from. */
  seq: number
  input: string
  init: RequestInit | undefined
  resolve: (reply: Response) => void
  reject: (error: unknown) => void
}

/** The service's body limit in these runs: long notes need several push batches under it. */
export const CONVERGENCE_MAX_BODY = 5 * 1024 * 1024
const LONG_NOTES = 300_000

const byId = <T extends { id: string }>(records: T[]) => new Map(records.map((r) => [r.id, r]))

/** Turns of the event loop without a new request before the seed picks the next one. */
const SETTLE_SPINS = 50

/** FNV-1a over the trace, as hex. */
function digest(parts: string[]): string {
  let h = 0x811c9dc5
  for (const part of parts) {
    for (let i = 0; i < part.length; i++) h = Math.imul(h ^ part.charCodeAt(i), 0x01000193)
    h = Math.imul(h ^ 10, 0x01000193)
  }
  return (h >>> 0).toString(16).padStart(8, '0')
}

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
  const hostile = !options.plain

  const failures: string[] = []
  const trace: string[] = []
  const stats = {
    actions: 0,
    syncs: 0,
    conflictsSettled: 0,
    droppedReplies: 0,
    accepted: 0,
    pushRequests: 0,
    refusedImports: 0,
    offlineSignOuts: 0,
  }
  const accepted: Accepted[] = []
  // Records made on a device, until the service accepts them (a recovery drops unsent ones).
  const created = new Map<string, string>()
  const acceptedIds = new Set<string>()

  // The devices' clock: a virtual time that moves only with the schedule (so several changes
  // often share one millisecond), shifted by the skew of the device that acts.
  let virtual = 1_750_000_000_000 + seed * 1000
  let skew = 0
  const clock = vi.spyOn(Date, 'now').mockImplementation(() => virtual + skew)
  const idRandom = seededRandom(seed ^ 0x5bd1e995)
  const ids = vi
    .spyOn(globalThis.crypto, 'randomUUID')
    .mockImplementation(() => templateId(idRandom) as ReturnType<Crypto['randomUUID']>)
  let dropping = true
  const offline = new Set<string>()
  const signingOut = new Set<string>()
  const waiting: Waiting[] = []

  let service: RunningService
  try {
    service = await startService(['--max-body', String(CONVERGENCE_MAX_BODY)])
  } catch (error) {
    clock.mockRestore()
    ids.mockRestore()
    return {
      seed,
      failures: [`the service did not start: ${String(error)}`],
      stuck: false,
      trace: '',
      stats,
    }
  }

  /** Sends one held request for real; notes what the service accepted, sometimes loses the reply. */
  async function exchange(item: Waiting): Promise<void> {
    virtual += 1 + Math.floor(random() * 3)
    const path = item.input.slice(service.baseUrl.length).split('?')[0]
    trace.push(`${item.device} ${item.init?.method ?? 'GET'} ${path}`)
    if (offline.has(item.device)) {
      trace.push('offline')
      item.reject(new TypeError('offline'))
      return
    }
    let reply: Response
    let text: string
    try {
      reply = await fetch(item.input, item.init)
      text = await reply.text()
    } catch (error) {
      item.reject(error)
      return
    }
    trace.push(`${reply.status}`)
    if (path === '/sync/push' && reply.ok) {
      stats.pushRequests += 1
      const sent = JSON.parse(String(item.init?.body)).operations as {
        id: string
        entity: string
        payload: Record<string, unknown>
      }[]
      const ops = new Map(sent.map((op) => [op.id, op]))
      for (const result of (JSON.parse(text).results ?? []) as { opId: string; status: string }[]) {
        trace.push(result.status)
        const op = ops.get(result.opId)
        if (!op || result.status === 'conflict' || result.status === 'rejected') continue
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
        trace.push('dropped')
        item.reject(new TypeError('reply lost'))
        return
      }
    }
    item.resolve(new Response(text, { status: reply.status, headers: reply.headers }))
  }

  /**
   * Runs flows side by side. Whenever each unfinished flow waits for a reply, the seed picks one
   * waiting request to go out; so the interleaving depends on the seed alone.
   */
  async function runFlows(
    flows: (() => Promise<unknown>)[],
  ): Promise<PromiseSettledResult<unknown>[]> {
    let open = flows.length
    const all = Promise.allSettled(
      flows.map(async (flow) => {
        try {
          return await flow()
        } finally {
          open -= 1
        }
      }),
    )
    for (;;) {
      let spins = 0
      // As many waiting requests as open flows is not yet every flow waiting when one flow
      // has two requests out: so the count must also hold still for a while, and the seed picks
      // from the requests in a fixed order (device, then the device's own order), never in the
      // order they happened to arrive.
      let still = 0
      let seen = -1
      while (open > 0 && (waiting.length < open || still < SETTLE_SPINS)) {
        await new Promise((resolve) => setImmediate(resolve))
        if (++spins > 500_000) throw new Error('a flow neither ends nor waits for the network')
        still = waiting.length === seen ? still + 1 : 0
        seen = waiting.length
      }
      if (open === 0) break
      waiting.sort((a, b) => (a.device < b.device ? -1 : a.device > b.device ? 1 : a.seq - b.seq))
      const [item] = waiting.splice(Math.floor(random() * waiting.length), 1)
      await exchange(item!)
    }
    return all
  }
  const solo = async <T>(flow: () => Promise<T>): Promise<T> => {
    const [outcome] = await runFlows([flow])
    if (outcome!.status === 'rejected') throw outcome!.reason
    return outcome!.value as T
  }

  try {
    const devices: Sim[] = []
    for (let i = 0; i < deviceCount; i++) {
      const name = `device-${i}`
      let sent = 0
      const held: typeof fetch = (input, init) =>
        new Promise((resolve, reject) =>
          waiting.push({ device: name, seq: ++sent, input: String(input), init, resolve, reject }),
        )
      const device = newDevice(service, name, held)
      // Two devices often share a clock, so their edits can carry equal times.
      const ownSkew = hostile && i > 0 && chance(0.5) ? 0 : Math.round((random() * 2 - 1) * maxSkew)
      devices.push(
        Object.assign(device, { skew: i === 0 ? 0 : ownSkew, sync: useSyncStore(device.pinia) }),
      )
    }

    const as = async <T>(device: Sim, work: () => Promise<T>): Promise<T> => {
      skew = device.skew
      return work()
    }

    const email = `seed-${seed}@example.com`
    for (const device of devices) {
      await as(device, () =>
        solo(async () => {
          // Some data made before sign-in, which the migration uploads.
          for (let n = Math.floor(random() * 3); n > 0; n--)
            created.set(
              (await createTodo({ title: `early ${device.name}` }, device.ctx)).id,
              device.name,
            )
          await signIn(device, email)
          await device.sync.migrateAndSync().catch(() => {})
        }),
      )
    }

    const settle = async (device: Sim) => {
      const choices: ConflictChoices = {}
      for (const conflict of device.sync.conflicts)
        choices[conflict.opId] = chance(0.5) ? 'remote' : 'local'
      stats.conflictsSettled += await device.sync.resolveConflicts(choices)
    }

    // Text as a field may hand it over: now and then with half a surrogate pair.
    const text = (base: string) => {
      if (!hostile || !chance(0.15)) return base
      return pick([`${base}\ud83d`, `\ude00${base}`, `${base}\ud83d\ude00`])!
    }

    /** A backup with one record that cannot travel must be refused and change nothing. */
    const badImport = async (device: Sim) => {
      const bad = pick<Record<string, unknown>>([
        { id: 7, title: 'number id' },
        { id: 'x'.repeat(300), title: 'long id' },
        { id: 'bell\u0007', title: 'control' },
        { id: 'text-version', title: 'v', version: '3' },
        { id: 'infinite', title: 'n', order: Infinity },
      ])!
      // A good record first: it must not land either. (Other actions of the device may run
      // meanwhile, so the check looks at the file's own records.)
      const good = {
        id: `imported-${stats.actions}`,
        title: 'fine',
        deletedAt: null,
        updatedAt: virtual,
      }
      const document = { app: 'tavo', version: 1, todos: [good, bad], categories: [] }
      try {
        await importBackup(document, device.ctx)
        failures.push(`${device.name} imported a backup holding ${JSON.stringify(bad)}`)
      } catch (error) {
        if (!(error instanceof BackupRecordError)) throw error
        stats.refusedImports += 1
      }
      for (const id of [good.id, bad.id]) {
        if (typeof id === 'string' && (await device.ctx.db.todos.get(id)))
          failures.push(`${device.name}: a refused import stored ${id.slice(0, 40)}`)
      }
    }

    /** Signs out without network, edits, then signs in again, which revokes the old session. */
    const offlineSignOut = async (device: Sim) => {
      const held = await device.tokens.read()
      const slot = held ? (JSON.parse(held) as { token?: string | null; revoke?: unknown[] }) : {}
      const oldToken = slot.token
      // The service sends at most five codes per address in a quarter of an hour: three devices
      // sign in at the start, which leaves two sign-ins again.
      if (stats.offlineSignOuts >= 2 || signingOut.has(device.name)) return
      if (!device.account.user || !oldToken || (slot.revoke?.length ?? 0) > 0) return
      stats.offlineSignOuts += 1
      signingOut.add(device.name)
      offline.add(device.name)
      try {
        if (await device.account.signOut())
          failures.push(`${device.name}: signed out while offline`)
        await device.sync.reset()
      } finally {
        offline.delete(device.name)
      }
      const live = (await device.ctx.db.todos.toArray()).filter((t) => t.deletedAt === null)
      const todo = pick(live)
      if (todo) await updateTodo(todo.id, { notes: text(`offline ${stats.actions}`) }, device.ctx)
      try {
        await signIn(device, email)
      } catch (error) {
        failures.push(`${device.name} could not sign in again: ${String(error)}`)
        return
      } finally {
        signingOut.delete(device.name)
      }
      await device.sync.migrateAndSync().catch(() => {})
      const me = await fetch(`${service.baseUrl}/auth/me`, {
        headers: { authorization: `Bearer ${oldToken}` },
      })
      if (me.status !== 401)
        failures.push(`${device.name}: the session signed out offline still works after sign-in`)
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
      if (roll < 0.15) {
        const todo = await createTodo(
          { title: text(`t${stats.actions}`), categoryId: someCategory()?.id ?? null },
          ctx,
        )
        created.set(todo.id, device.name)
      } else if (roll < 0.32) {
        const todo = someTodo()
        if (todo)
          await updateTodo(
            todo.id,
            {
              title: text(`${todo.title}'`),
              priority: pick(PRIORITIES)!,
              notes: text(String(stats.actions)),
            },
            ctx,
          )
      } else if (roll < 0.41) {
        const todo = someTodo()
        if (todo) await updateTodo(todo.id, { completed: !todo.completed }, ctx)
      } else if (roll < 0.47) {
        const todo = someTodo()
        if (todo) await deleteTodo(todo.id, ctx)
      } else if (roll < 0.5) {
        const todo = pick(todos.filter((t) => t.deletedAt !== null))
        if (todo) await restoreTodo(todo.id, ctx)
      } else if (roll < 0.54) {
        created.set(
          (await createCategory({ name: text(`c${stats.actions}`) }, ctx)).id,
          device.name,
        )
      } else if (roll < 0.57) {
        const category = someCategory()
        if (category) await updateCategory(category.id, { color: pick(COLOR_KEYS)! }, ctx)
      } else if (roll < 0.6) {
        const category = someCategory()
        if (category) await deleteCategory(category.id, ctx)
      } else if (hostile && roll < 0.625) {
        // Many changes to one record in one millisecond; with long notes, several push batches.
        const todo = someTodo()
        const long = chance(0.5)
        const count = long ? 10 + Math.floor(random() * 6) : 3 + Math.floor(random() * 5)
        for (let n = 0; todo && n < count; n++) {
          const notes = long ? `${n}`.padEnd(LONG_NOTES, 'x') : `burst ${stats.actions}.${n}`
          await updateTodo(todo.id, { notes }, ctx)
        }
      } else if (hostile && roll < 0.64) {
        await badImport(device)
      } else if (hostile && roll < 0.65) {
        await offlineSignOut(device)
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

    /** Two devices change one record at the same moment, each in its own way. */
    const tieEdit = async () => {
      const [a, b] = [pick(devices)!, pick(devices)!]
      if (a === b) return
      const shared = (await a.ctx.db.todos.toArray()).filter((t) => t.deletedAt === null)
      const todo = pick(shared)
      if (!todo || !(await b.ctx.db.todos.get(todo.id))) return
      skew = 0
      await updateTodo(todo.id, { title: `${todo.title} (${a.name})` }, a.ctx)
      await updateTodo(todo.id, { title: `${todo.title} (${b.name})` }, b.ctx)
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
      virtual += Math.floor(random() * 3)
      if (chance(0.1)) {
        // Every device syncs at once. A sync writes only what the cloud sent, so the shared
        // clock's skew does not matter here; edits never run in these rounds.
        stats.syncs += devices.length
        skew = 0
        check(step, 'all devices', await runFlows(devices.map((d) => () => d.sync.syncNow())))
        continue
      }
      if (hostile && chance(0.04)) {
        check(step, 'two devices', await runFlows([tieEdit]))
        continue
      }
      const device = pick(devices)!
      // One to three actions of one device at once: edits can land while its sync is in flight.
      const count = 1 + Math.floor(random() * 3)
      const outcomes = await as(device, () =>
        runFlows(Array.from({ length: count }, () => () => action(device))),
      )
      check(step, device.name, outcomes)
    }

    // Edits stop; every device syncs, settling what comes up, until a whole round is quiet.
    // From here on every failure is one: the network is back and nothing is dropped.
    dropping = false
    let quiet = false
    for (let round = 0; round < 12 && !quiet; round++) {
      quiet = true
      for (const device of devices) {
        await as(device, async () => {
          const before = await device.sync.pendingCount()
          let counts = { pushed: 0, pulled: 0 }
          try {
            counts = await solo(() => device.sync.syncNow())
          } catch (error) {
            failures.push(`${device.name} could not sync at the end: ${String(error)}`)
            quiet = false
            return
          }
          if (device.sync.conflicts.length > 0) {
            await settle(device)
            quiet = false
          }
          if (
            before > 0 ||
            counts.pushed > 0 ||
            counts.pulled > 0 ||
            (await device.sync.pendingCount()) > 0
          )
            quiet = false
        })
      }
    }
    const stuck = !quiet
    if (stuck) failures.push('devices did not become quiet within 12 rounds')

    const cloud = (await solo(() => devices[0]!.client.fetchSnapshot())) as {
      todos: Todo[]
      categories: Category[]
    }
    trace.push(JSON.stringify(cloud.todos), JSON.stringify(cloud.categories))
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
              `${device.name} ${kind} ${id}: ${JSON.stringify(local.get(id))?.slice(0, 300)} != cloud ${JSON.stringify(record).slice(0, 300)}`,
            )
          }
        }
        for (const [id, record] of local) {
          const problem = recordProblem(id, record)
          if (problem)
            failures.push(`${device.name} stores ${kind} ${id} that cannot travel: ${problem}`)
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
          `accepted ${edit.entity} ${edit.entityId} v${edit.version} was lost: cloud has ${JSON.stringify(held)?.slice(0, 300)}`,
        )
      }
    }
    return { seed, failures: failures.slice(0, 20), stuck, trace: digest(trace), stats }
  } catch (error) {
    failures.push(`run failed: ${String((error as Error)?.stack ?? error)}\n${service.log()}`)
    return { seed, failures: failures.slice(0, 20), stuck: true, trace: digest(trace), stats }
  } finally {
    clock.mockRestore()
    ids.mockRestore()
    await service.stop()
  }
}
