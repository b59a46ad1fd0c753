import { defineStore, getActivePinia } from 'pinia'
import { ref, shallowRef, watch } from 'vue'
import { contextFor } from '../core/context'
import type { EntityKind, SyncOperation } from '../core/records'
import { appendJournal } from '../core/operations'
import { PENDING_MARK, pendingTime } from '../core/db'
import {
  ACCOUNT_USER_ID,
  DEVICE_ONLY_SETTINGS,
  MIGRATED_AT,
  SYNC_CURSOR,
  SYNC_GENERATION,
  getMetadata,
  setMetadata,
} from '../core/settings'
import { useNoticeStore } from '../core/userNotices'
import { messageOf } from '../core/values'
import {
  RULE_MESSAGES,
  cutText,
  recordProblem,
  wellFormedValue,
  type RecordRuleCode,
} from '../core/rules'
import {
  MIGRATED_TABLES,
  MIGRATE_PART_LIMITS,
  MIGRATE_READ_RECORDS,
  nextMigratePart,
  pushBatches,
  readProgress,
  type MigratedTable,
  type MigrationProgress,
} from './batches'
import { ServiceError, toPushOperation, type PushOperation } from './client'
import {
  acceptRemote,
  buildConflict,
  headingOf,
  requeueWithVersion,
  withRemote,
  type ConflictChoices,
  type SyncConflict,
} from './conflicts'
import { serviceClientFor } from './context'
import {
  adoptStamps,
  applyRemoteCategories,
  applyRemoteTodos,
  isCategoryPayload,
  isTodoPayload,
  markCarried,
  markPendingUpTo,
  markSynced,
  pendingCount,
  pendingOperations,
  readCursor,
  recordsAfter,
  type StoredStamp,
} from './journal'
import { WHOLE_ACCOUNT_PAGE, replaceAllFromPages } from './recovery'
import {
  isObject,
  readPullPage,
  readPushResults,
  readSnapshot,
  type PullPage,
  type RemoteChange,
} from './replies'
import { VaultLockedError, useVaultStore } from './vault'

/** The account's preferences without its records: recovery takes those page by page. */
export const SETTINGS_ONLY_PATH = '/todos?records=none'

/** Metadata: how far a migration cut short came (JSON), or the empty string. */
export const MIGRATION_PROGRESS = 'migration_progress'

/**
 * Metadata: "1" while records taken from a backup file (which writes no journal) still wait to be
 * merged into the signed-in account; the next sync runs the migration's merge first.
 */
export const IMPORT_MERGE_WANTED = 'import_merge_wanted'

/** Held around every sync run, so that the page's tabs and windows take turns. */
const SYNC_LOCK_PREFIX = 'tavo-sync:'

/** Runs `work` holding the device's sync lock, where the browser has locks. */
function withSyncLock<T>(database: string, work: () => Promise<T>): Promise<T> {
  const locks = typeof navigator === 'undefined' ? undefined : navigator.locks
  if (!locks) return work()
  return locks.request(SYNC_LOCK_PREFIX + database, () => work())
}

/** A "rejected" result that came without a message of its own. */
export const REJECTED_MESSAGE = '云端无法保存这项内容'

/** A title short enough for a one-line notice. */
function shortTitle(title: string): string {
  return title.length > 24 ? `${cutText(title, 23)}…` : title
}

/**
 * The service's data carries another generation than the one this device last synced with: it
 * was restored from a backup, and may lack changes this device sent after that backup.
 */
class DataRestored extends Error {}

export const SYNC_BUSY_MESSAGE = '同步正在进行，请稍后再试'
export const STALLED_CURSOR_MESSAGE = '同步服务的分页没有前进，已停止本次同步，请稍后重试'

/** A change that will not reach the cloud, and why. */
interface Unsent {
  id?: string
  entity: EntityKind
  payload: unknown
  message: string
}

/** Records as they may travel: text made well-formed; those that break the rule apart. */
function travelling(entity: EntityKind, records: readonly unknown[]) {
  const fit: unknown[] = []
  const unfit: Unsent[] = []
  for (const record of records) {
    const payload = wellFormedValue(record)
    const problem = recordProblem(isObject(payload) ? payload.id : undefined, payload)
    if (problem === null) fit.push(payload)
    else unfit.push({ entity, payload, message: RULE_MESSAGES[problem] })
  }
  return { fit, unfit }
}

export interface SyncCounts {
  pushed: number
  pulled: number
}

export interface RecoveryCounts {
  todos: number
  categories: number
}

export const useSyncStore = defineStore('sync', () => {
  const ctx = contextFor()
  const client = serviceClientFor()
  const notices = useNoticeStore(getActivePinia())
  const vault = useVaultStore()

  /** A pull page with its envelopes opened; those that cannot be are kept aside. */
  async function openedPage(raw: unknown): Promise<PullPage> {
    await vault.learn(raw)
    if (vault.status === 'locked') throw new VaultLockedError()
    const page = readPullPage(raw)
    if (vault.status === 'off') return page
    const changes: RemoteChange[] = []
    for (const change of page.changes) {
      const entity = change.entity === 'category' ? 'category' : 'todo'
      const payload = vault.fromWire(entity, change.payload)
      if (payload !== undefined) changes.push({ entity: change.entity, payload })
    }
    return { ...page, changes }
  }

  const syncing = ref(false)
  // The part limits of migrate requests: halved for the page's life when the service refuses one.
  const migrateLimits = { ...MIGRATE_PART_LIMITS }
  const lastSyncedAt = ref<number | null>(null)
  const lastError = ref('')
  const migrated = ref(false)
  // Replaced whole, never edited in place: the scheduler watches for replacement.
  const conflicts = shallowRef<SyncConflict[]>([])

  /**
   * Set while the last two runs failed with the same refusal of the service (a 4xx status and
   * code): trying again at once would only be refused again, so the scheduler waits for a trigger.
   */
  const repeatedFailure = ref(false)
  let lastRefusal = ''

  /** Runs `work` as the one sync run; its failure lands in `lastError` and passes on. */
  async function asRun<T>(work: () => Promise<T>, fallback: string): Promise<T> {
    try {
      const result = await withSyncLock(ctx.db.name, work)
      lastRefusal = ''
      repeatedFailure.value = false
      return result
    } catch (error) {
      lastError.value = messageOf(error, fallback)
      const refusal =
        error instanceof ServiceError && error.status >= 400 && error.status < 500
          ? `${error.status} ${error.code ?? ''}`
          : ''
      repeatedFailure.value = refusal !== '' && refusal === lastRefusal
      lastRefusal = refusal
      throw error
    } finally {
      syncing.value = false
    }
  }

  /** The migration under way for `account`, if one was cut short; else none. */
  async function unfinishedMigration(account: string): Promise<MigrationProgress | undefined> {
    const stored = await getMetadata(MIGRATION_PROGRESS, ctx)
    const progress = readProgress(stored)
    // Another account, or none known: what was sent went elsewhere, so all of it goes again.
    return progress && account !== '' && progress.account === account ? progress : undefined
  }

  /**
   * Sends `records` of one table as migrate requests within the part limits; a request the
   * service refuses as too large is cut in half and sent again. The settings ride with the first.
   * `taken` hears of each part the service took.
   */
  async function uploadPart(
    table: MigratedTable,
    records: unknown[],
    settings: { pending: Record<string, unknown> | undefined },
    taken: (part: unknown[]) => Promise<void>,
  ): Promise<unknown> {
    let reply: unknown
    let rest = records
    while (rest.length > 0 || settings.pending !== undefined) {
      const part = nextMigratePart(rest, settings.pending ?? {}, migrateLimits)
      const entity = table === 'todos' ? 'todo' : 'category'
      const sealed = part.map((record) => vault.toWire(entity, record))
      const body = {
        todos: table === 'todos' ? sealed : [],
        categories: table === 'categories' ? sealed : [],
        settings: vault.settingsToWire(settings.pending ?? {}),
      }
      try {
        reply = await client.migrate(body)
        await vault.learn(reply)
        await requeueBehind(entity, part, reply)
      } catch (error) {
        const tooLarge = error instanceof ServiceError && error.status === 413
        if (!tooLarge || part.length <= 1) throw error
        migrateLimits.bytes = Math.max(1, Math.floor(migrateLimits.bytes / 2))
        migrateLimits.operations = Math.max(1, Math.floor(part.length / 2))
        continue
      }
      settings.pending = undefined
      rest = rest.slice(part.length)
      await taken(part)
    }
    return reply
  }

  /**
   * An envelope the service could not take because its stored copy has a version not below
   * this one's (it cannot restamp a sealed record): journaled again, so that the next push
   * meets the stored copy as a conflict and the person chooses, both copies readable.
   */
  async function requeueBehind(entity: EntityKind, part: unknown[], reply: unknown) {
    if (!isObject(reply) || !Array.isArray(reply.rejected)) return
    for (const r of reply.rejected as unknown[]) {
      if (!isObject(r) || r.code !== 'VERSION_BEHIND' || r.entity !== entity) continue
      const record = typeof r.index === 'number' ? part[r.index] : undefined
      if (isObject(record) && typeof record.id === 'string')
        await appendJournal(
          entity,
          record.id,
          'update',
          record as unknown as SyncOperation['payload'],
          ctx,
        )
    }
  }

  /**
   * Uploads everything after sign-in, in parts, and adopts what is newer in the cloud. The entries
   * pending when the upload began are marked sent at the end: a change made meanwhile goes with
   * the next sync. A migration cut short (closed page, lost network) goes on at the next sign-in
   * to the same account after the last part the service took; sending a record twice is harmless,
   * as the service keeps the newer of two copies by time.
   */
  async function migrateAndSync(): Promise<unknown> {
    syncing.value = true
    lastError.value = ''
    return asRun(
      () =>
        encryptedMeanwhile(async () => {
          try {
            return (await migrateAll()).reply
          } finally {
            await vault.flushAside()
          }
        }),
      '同步失败',
    )
  }

  async function migrateAll(): Promise<{ reply: unknown; pulled: number }> {
    const { db } = ctx
    await vault.load()
    if (vault.status === 'locked') throw new VaultLockedError()
    const account = String((await getMetadata(ACCOUNT_USER_ID, ctx)) ?? '')
    Object.assign(migrateLimits, MIGRATE_PART_LIMITS)
    let progress = await unfinishedMigration(account)
    if (!progress) {
      const newest = await db.syncQueue.orderBy(PENDING_MARK).last()
      progress = { account, upTo: newest ? pendingTime(newest) : -Infinity, table: 'todos' }
    }
    const settingsObject: Record<string, unknown> = {}
    for (const row of await db.settings.toArray()) {
      if (!DEVICE_ONLY_SETTINGS.has(row.key)) settingsObject[row.key] = row.value
    }
    const settings = {
      pending: wellFormedValue(settingsObject) as Record<string, unknown> | undefined,
    }
    const unfit: Unsent[] = []
    let reply: unknown
    for (const table of MIGRATED_TABLES) {
      if (MIGRATED_TABLES.indexOf(table) < MIGRATED_TABLES.indexOf(progress.table)) continue
      let after: string | number | undefined = table === progress.table ? progress.after : undefined
      for (;;) {
        // The journal's newest time as the records were read: entries up to it that name a
        // record sent are carried by the upload.
        const [chunk, newest] = await db.transaction('r', db.table(table), db.syncQueue, () =>
          Promise.all([
            recordsAfter(table, after, MIGRATE_READ_RECORDS, ctx),
            db.syncQueue.orderBy('createdAt').last(),
          ]),
        )
        if (chunk.length === 0) break
        const entity = table === 'todos' ? 'todo' : 'category'
        // A record the service would refuse would fail its part at every sign-in: it stays
        // on this device and the user is told.
        const { fit, unfit: refused } = travelling(entity, chunk)
        unfit.push(...refused)
        const readAt = newest ? pendingTime(newest) : -Infinity
        const upTo = progress.upTo
        reply = await uploadPart(table, fit, settings, async (part) => {
          const last = (part.at(-1) as { id: string | number } | undefined)?.id
          if (last !== undefined) after = last
          await markCarried(entity, part, upTo, readAt, ctx)
          progress = { ...progress!, table, after }
          await setMetadata(MIGRATION_PROGRESS, JSON.stringify(progress), ctx)
        })
        after = (chunk.at(-1) as { id: string | number }).id
      }
    }
    // Settings alone, when there was no record to carry them.
    if (settings.pending !== undefined)
      reply = await uploadPart('todos', [], settings, async () => {})
    reportRejected(unfit)

    migrated.value = true
    await setMetadata(MIGRATED_AT, String(Date.now()), ctx)

    // Every record of the account, page by page, applied by the usual rule; the data's
    // generation is the one this device has now merged into.
    const { cursor, pulled } = await pullPages(0, true)
    await setMetadata(SYNC_CURSOR, String(cursor), ctx)
    lastSyncedAt.value = Date.now()
    await markPendingUpTo(progress.upTo, ctx)
    await setMetadata(MIGRATION_PROGRESS, '', ctx)
    // Everything this device holds went up, an import's records included.
    await setMetadata(IMPORT_MERGE_WANTED, '', ctx)
    // Conflicts over entries the upload carried are settled by it.
    if (conflicts.value.length > 0) {
      const entries = await db.syncQueue.bulkGet(conflicts.value.map((c) => c.opId))
      conflicts.value = conflicts.value.filter((_, at) => entries[at]?.syncedAt === null)
    }
    return { reply, pulled }
  }

  /** Tells the user once about entries that can never travel; they are marked synced. */
  function reportRejected(rejected: Unsent[]): void {
    const first = rejected[0]
    if (!first) return
    const payload = isObject(first.payload) ? first.payload : {}
    const title = shortTitle(headingOf(first.entity, payload))
    const who = rejected.length === 1 ? `「${title}」` : `「${title}」等 ${rejected.length} 项`
    notices.show(`${who}未能同步：${first.message}`)
  }

  /**
   * Pushes the pending entries in journal order, batch by batch; each batch's results are taken
   * before the next goes, and a failed batch ends the run with the later ones still pending.
   * Entries that can never travel (and those the service rejects) are marked synced and the
   * user is told, so that one bad record cannot stop the device's sync.
   */
  async function push(): Promise<{ pushed: number; refused: SyncConflict[] }> {
    const pending = await pendingOperations(ctx)
    if (pending.length === 0) return { pushed: 0, refused: [] }
    await vault.load()
    if (vault.status === 'locked') throw new VaultLockedError()
    const sent = new Map<string, SyncOperation>()
    const operations: PushOperation[] = []
    const unfit: (Unsent & { id: string })[] = []
    for (const entry of pending) {
      const payload = wellFormedValue(entry.payload)
      const problem = recordProblem(entry.entityId, payload)
      if (problem !== null) unfit.push({ ...entry, message: RULE_MESSAGES[problem] })
      else {
        sent.set(entry.id, entry)
        operations.push({
          ...toPushOperation({ ...entry, payload: payload as SyncOperation['payload'] }),
          payload: vault.toWire(entry.entity, payload),
        })
      }
    }
    if (unfit.length > 0) {
      await markSynced(
        unfit.map((entry) => entry.id),
        ctx,
      )
      reportRejected(unfit)
    }

    let pushed = 0
    const refused: SyncConflict[] = []
    for (const batch of pushBatches(operations)) {
      const reply = await client.pushOperations(batch)
      await vault.learn(reply)
      const results = readPushResults(reply)
      const accepted: string[] = []
      const stamps: StoredStamp[] = []
      const rejected: Unsent[] = []
      for (const result of results) {
        const entry = sent.get(result.opId)
        // A result that names no operation of this push says nothing about our entries.
        if (!entry) continue
        if (result.status === 'conflict') {
          // The stored copy comes sealed; one that cannot be opened is kept aside, and the
          // entry stays pending rather than meet a copy nobody can read.
          const server =
            result.server === undefined ? undefined : vault.fromWire(entry.entity, result.server)
          if (result.server !== undefined && server === undefined) continue
          refused.push(buildConflict({ ...result, server }, entry))
          continue
        }
        accepted.push(result.opId)
        if (result.status === 'applied' && result.updatedAt !== undefined) {
          stamps.push({ entry, updatedAt: result.updatedAt })
        }
        if (result.status === 'rejected') {
          const known = result.code as RecordRuleCode | undefined
          const message = result.message || (known && RULE_MESSAGES[known]) || REJECTED_MESSAGE
          rejected.push({ ...entry, message })
        }
      }
      const unique = [...new Set(accepted)]
      // Before the pull, which would otherwise take these versions back as newer.
      await adoptStamps(stamps, ctx)
      await markSynced(unique, ctx)
      pushed += unique.length
      reportRejected(rejected)
      // Shown at once, so a later batch that fails does not hide what this one refused.
      if (refused.length > 0) conflicts.value = [...refused]
    }
    return { pushed, refused }
  }

  /**
   * A conflict shows the cloud's copy as the push saw it; a newer copy pulled in the same run
   * replaces it, so that taking the cloud's version does not settle on a copy already outdated.
   */
  function refreshConflicts(changes: RemoteChange[]): void {
    if (conflicts.value.length === 0) return
    let changed = false
    const next = conflicts.value.map((conflict) => {
      let current = conflict
      for (const change of changes) {
        const payload = change.payload
        if (
          change.entity === conflict.entity &&
          isObject(payload) &&
          payload.id === conflict.entityId &&
          !(typeof payload.updatedAt === 'number' && payload.updatedAt < current.remoteUpdatedAt)
        ) {
          current = withRemote(current, payload)
          changed = true
        }
      }
      return current
    })
    if (changed) conflicts.value = next
  }

  /**
   * Pulls from `cursor` until the service has no more; returns the count applied and the end.
   * Throws DataRestored, before applying anything of the page, when the service's data is of
   * another generation than this device last synced with, unless `adopt` takes the new one.
   */
  async function pullPages(
    start: number,
    adopt = false,
  ): Promise<{ pulled: number; cursor: number }> {
    let cursor = start
    let pulled = 0
    let known = String((await getMetadata(SYNC_GENERATION, ctx)) ?? '')
    for (;;) {
      const page = await openedPage(await client.pullChanges(cursor))
      if (page.generation !== undefined && page.generation !== known) {
        // None known yet (a first sync, or one from before generations): nothing to merge back.
        if (known !== '' && !adopt) throw new DataRestored()
        await setMetadata(SYNC_GENERATION, page.generation, ctx)
        known = page.generation
      }
      // A page that promises more but does not move on would be asked for again forever.
      if (page.hasMore && page.cursor <= cursor) throw new Error(STALLED_CURSOR_MESSAGE)
      const todos = page.changes.filter((c) => c.entity === 'todo' && isTodoPayload(c.payload))
      const categories = page.changes.filter(
        (c) => c.entity === 'category' && isCategoryPayload(c.payload),
      )
      pulled += await applyRemoteTodos(
        todos.map((c) => c.payload),
        ctx,
      )
      pulled += await applyRemoteCategories(
        categories.map((c) => c.payload),
        ctx,
      )
      refreshConflicts([...todos, ...categories])
      cursor = page.cursor
      if (!page.hasMore) break
    }
    return { pulled, cursor }
  }

  async function pull(): Promise<number> {
    const { pulled, cursor } = await pullPages(await readCursor(ctx))
    await setMetadata(SYNC_CURSOR, String(cursor), ctx)
    return pulled
  }

  /**
   * The service refused a run because the account is now end-to-end encrypted (another device
   * switched it on): this device learns the slot, and goes on at once when it holds the key.
   */
  async function encryptedMeanwhile<T>(work: () => Promise<T>): Promise<T> {
    try {
      return await work()
    } catch (error) {
      if (!(error instanceof ServiceError && error.code === 'ENCRYPTION_REQUIRED')) throw error
      await vault.refresh()
      if (vault.status !== 'unlocked') throw new VaultLockedError()
      return work()
    }
  }

  /** Pushes every pending entry in one request, then pulls from the stored cursor until done. */
  async function syncNow(): Promise<SyncCounts> {
    if (syncing.value) return { pushed: 0, pulled: 0 }
    syncing.value = true
    lastError.value = ''
    conflicts.value = []
    return asRun(() => encryptedMeanwhile(() => syncRun()), '同步失败')
  }

  // Sealing is tried once per page life after a run that could not finish it (records the
  // service refused, say): each try uploads the whole account.
  let sealTried = false

  /**
   * Seals every record of the account over its plaintext: the whole local copy goes up sealed
   * (in parts, resumable, as the migration), then the service is asked whether any plaintext
   * is left. Returns how many rows still are.
   */
  async function sealStep(): Promise<number> {
    await migrateAll()
    const reply = await client.post('/vault/sealed')
    await vault.learn(reply)
    const left = isObject(reply) && isObject(reply.vault) ? reply.vault.plaintext : undefined
    // Cut short, it runs again with the next sync; finished with plaintext left, not again.
    sealTried = true
    return typeof left === 'number' ? left : 0
  }

  /** Switching on: a full run, then sealing; returns the plaintext rows left in the cloud. */
  async function sealAccount(): Promise<number> {
    if (syncing.value) throw new Error(SYNC_BUSY_MESSAGE)
    syncing.value = true
    lastError.value = ''
    conflicts.value = []
    return asRun(async () => {
      await syncRun(false)
      let left = await sealStep()
      // Plaintext that reached the cloud just before the switch: pulled, then sealed too.
      if (left > 0) {
        await pull()
        left = await sealStep()
      }
      return left
    }, '加密失败')
  }

  async function syncRun(seal = true): Promise<SyncCounts> {
    try {
      // Records imported from a file have no journal entries: the migration's merge carries
      // them (and every pending change) up, the newer copy winning, and brings the account down.
      if ((await getMetadata(IMPORT_MERGE_WANTED, ctx)) === '1') {
        const pending = await pendingCount(ctx)
        const { pulled } = await migrateAll()
        lastSyncedAt.value = Date.now()
        return { pushed: pending, pulled }
      }
      const { pushed, refused } = await push()
      // Refused entries stay pending and go again with every run until they are settled.
      if (refused.length > 0) conflicts.value = refused
      let pulled: number
      try {
        pulled = await pull()
      } catch (error) {
        if (!(error instanceof DataRestored)) throw error
        // The service was restored from an older backup: everything this device holds goes
        // back in through the migration's merge (the newer change wins, nothing is doubled),
        // and the whole account comes down again.
        await migrateAll()
        pulled = 0
      }
      // Switching on was cut short (here or on another device): this device holds the key, so
      // it finishes sealing.
      if (seal && !sealTried && vault.status === 'unlocked' && vault.info && !vault.info.sealed)
        await sealStep()
      lastSyncedAt.value = Date.now()
      return { pushed, pulled }
    } finally {
      await vault.flushAside()
    }
  }

  /** Resolves once no sync, migration or recovery of this page is running. */
  function whenIdle(): Promise<void> {
    if (!syncing.value) return Promise.resolve()
    return new Promise((resolve) => {
      const stop = watch(syncing, (busy) => {
        if (busy) return
        stop()
        resolve()
      })
    })
  }

  /**
   * After a backup was imported while signed in: its records reach the account through the
   * migration's merge, now or, when this run fails, with the next sync.
   */
  async function mergeImported(): Promise<SyncCounts> {
    await setMetadata(IMPORT_MERGE_WANTED, '1', ctx)
    await whenIdle()
    return syncNow()
  }

  /** Forgets the sync state after sign-out; the journal stays. */
  async function reset(): Promise<void> {
    // The account key goes with the sign-in: a signed-out device keeps no key of it.
    await vault.forget()
    await setMetadata(SYNC_CURSOR, '0', ctx)
    await setMetadata(SYNC_GENERATION, '', ctx)
    await setMetadata(MIGRATED_AT, '', ctx)
    // The next sign-in's migration carries everything anyway.
    await setMetadata(IMPORT_MERGE_WANTED, '', ctx)
    migrated.value = false
    lastSyncedAt.value = null
    lastError.value = ''
    conflicts.value = []
  }

  /** Settles every current conflict by the choices ("local" when absent); returns how many. */
  async function resolveConflicts(choices: ConflictChoices): Promise<number> {
    const items = [...conflicts.value]
    for (const item of items) {
      if (choices[item.opId] === 'remote' && item.remote) {
        await acceptRemote(item.entity, item.remote, item.opId, ctx)
      } else {
        await requeueWithVersion(item.opId, item.remoteVersion, ctx, item.remoteUpdatedAt)
      }
    }
    conflicts.value = []
    return items.length
  }

  function clearConflicts(): void {
    conflicts.value = []
  }

  /** Replaces everything local with the cloud's copy; unsent changes are dropped. */
  async function recoverFromCloud(): Promise<RecoveryCounts> {
    if (syncing.value) throw new Error(SYNC_BUSY_MESSAGE)
    syncing.value = true
    lastError.value = ''
    return asRun(async () => {
      // The preferences alone, then the records page by page into one replacement.
      await vault.load()
      const settingsReply = await encryptedMeanwhile(() =>
        client.get(client.sealedPath(SETTINGS_ONLY_PATH)),
      )
      await vault.learn(settingsReply)
      if (vault.status === 'locked') throw new VaultLockedError()
      const snapshot = readSnapshot(settingsReply)
      const settings = snapshot.settings && vault.settingsFromWire(snapshot.settings)
      let generation: string | undefined
      const result = await replaceAllFromPages(
        async (cursor) => {
          const page = await openedPage(await client.pullChanges(cursor, WHOLE_ACCOUNT_PAGE))
          generation = page.generation ?? generation
          return page
        },
        settings,
        ctx,
      )
      await setMetadata(SYNC_CURSOR, String(result.cursor), ctx)
      // The local data is now the cloud's copy of this generation.
      await setMetadata(SYNC_GENERATION, generation ?? '', ctx)
      await setMetadata(MIGRATED_AT, String(Date.now()), ctx)
      conflicts.value = []
      migrated.value = true
      lastSyncedAt.value = Date.now()
      await vault.flushAside()
      return { todos: result.todos, categories: result.categories }
    }, '恢复失败')
  }

  return {
    syncing,
    lastSyncedAt,
    lastError,
    repeatedFailure,
    migrated,
    conflicts,
    migrateAndSync,
    mergeImported,
    syncNow,
    reset,
    resolveConflicts,
    clearConflicts,
    recoverFromCloud,
    sealAccount,
    pendingCount: () => pendingCount(ctx),
  }
})

export type SyncStore = ReturnType<typeof useSyncStore>
