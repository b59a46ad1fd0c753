import { defineStore, getActivePinia } from 'pinia'
import { ref, shallowRef } from 'vue'
import { contextFor } from '../core/context'
import type { EntityKind, SyncOperation } from '../core/records'
import { DEVICE_ONLY_SETTINGS, MIGRATED_AT, SYNC_CURSOR, setMetadata } from '../core/settings'
import { useNoticeStore } from '../core/notices'
import {
  RULE_MESSAGES,
  cutText,
  recordProblem,
  wellFormedValue,
  type RecordRuleCode,
} from '../core/rules'
import { pushBatches } from './batches'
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
  applyRemoteCategories,
  applyRemoteTodos,
  isCategoryPayload,
  isTodoPayload,
  markSynced,
  pendingCount,
  pendingOperations,
  readCursor,
} from './journal'
import { replaceAllFromCloud } from './recovery'
import { isObject, readPullPage, readPushResults, readSnapshot, type RemoteChange } from './replies'

/** A "rejected" result that came without a message of its own. */
export const REJECTED_MESSAGE = '云端无法保存这项内容'

/** A title short enough for a one-line notice. */
function shortTitle(title: string): string {
  return title.length > 24 ? `${cutText(title, 23)}…` : title
}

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

function messageOf(error: unknown, fallback: string): string {
  const message = isObject(error) || error instanceof Error ? (error as Error).message : undefined
  return typeof message === 'string' && message !== '' ? message : fallback
}

export const useSyncStore = defineStore('sync', () => {
  const ctx = contextFor()
  const client = serviceClientFor()
  const notices = useNoticeStore(getActivePinia())

  const syncing = ref(false)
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
      const result = await work()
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

  /**
   * Uploads everything once after sign-in and adopts what is newer in the cloud. Only the
   * journal entries that were pending when the data was read are marked sent: a change made
   * while the upload is under way was not in it and goes with the next sync.
   */
  async function migrateAndSync(): Promise<unknown> {
    syncing.value = true
    lastError.value = ''
    return asRun(async () => {
      const { db } = ctx
      // One read transaction, so the uploaded records and the entries marked match exactly.
      const [todos, categories, settings, carried] = await db.transaction(
        'r',
        [db.todos, db.categories, db.settings, db.syncQueue],
        () =>
          Promise.all([
            db.todos.toArray(),
            db.categories.toArray(),
            db.settings.toArray(),
            pendingOperations(ctx),
          ]),
      )
      const settingsObject: Record<string, unknown> = {}
      for (const row of settings) {
        if (!DEVICE_ONLY_SETTINGS.has(row.key)) settingsObject[row.key] = row.value
      }
      // A record the service would refuse would fail the whole upload, at every sign-in: it
      // stays on this device and the user is told.
      const tasks = travelling('todo', todos)
      const kinds = travelling('category', categories)
      const reply = await client.migrate({
        todos: tasks.fit,
        categories: kinds.fit,
        settings: wellFormedValue(settingsObject),
      })
      reportRejected([...tasks.unfit, ...kinds.unfit])

      migrated.value = true
      await setMetadata(MIGRATED_AT, String(Date.now()), ctx)

      const snapshot = readSnapshot(await client.fetchSnapshot())
      await applyRemoteTodos(snapshot.todos, ctx)
      await applyRemoteCategories(snapshot.categories, ctx)
      await setMetadata(SYNC_CURSOR, String(snapshot.cursor), ctx)
      lastSyncedAt.value = Date.now()
      await markSynced(
        carried.map((entry) => entry.id),
        ctx,
      )
      // Conflicts over entries the upload carried are settled by it.
      const carriedIds = new Set(carried.map((entry) => entry.id))
      conflicts.value = conflicts.value.filter((conflict) => !carriedIds.has(conflict.opId))
      return reply
    }, '同步失败')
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
    const sent = new Map<string, SyncOperation>()
    const operations: PushOperation[] = []
    const unfit: (Unsent & { id: string })[] = []
    for (const entry of pending) {
      const payload = wellFormedValue(entry.payload)
      const problem = recordProblem(entry.entityId, payload)
      if (problem !== null) unfit.push({ ...entry, message: RULE_MESSAGES[problem] })
      else {
        sent.set(entry.id, entry)
        operations.push(toPushOperation({ ...entry, payload }))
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
      const results = readPushResults(await client.pushOperations(batch))
      const accepted: string[] = []
      const rejected: Unsent[] = []
      for (const result of results) {
        const entry = sent.get(result.opId)
        // A result that names no operation of this push says nothing about our entries.
        if (!entry) continue
        if (result.status === 'conflict') {
          refused.push(buildConflict(result, entry))
          continue
        }
        accepted.push(result.opId)
        if (result.status === 'rejected') {
          const known = result.code as RecordRuleCode | undefined
          const message = result.message || (known && RULE_MESSAGES[known]) || REJECTED_MESSAGE
          rejected.push({ ...entry, message })
        }
      }
      const unique = [...new Set(accepted)]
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

  async function pull(): Promise<number> {
    let cursor = await readCursor(ctx)
    let pulled = 0
    for (;;) {
      const page = readPullPage(await client.pullChanges(cursor))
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
    await setMetadata(SYNC_CURSOR, String(cursor), ctx)
    return pulled
  }

  /** Pushes every pending entry in one request, then pulls from the stored cursor until done. */
  async function syncNow(): Promise<SyncCounts> {
    if (syncing.value) return { pushed: 0, pulled: 0 }
    syncing.value = true
    lastError.value = ''
    conflicts.value = []
    return asRun(async () => {
      const { pushed, refused } = await push()
      // Refused entries stay pending and go again with every run until they are settled.
      if (refused.length > 0) conflicts.value = refused
      const pulled = await pull()
      lastSyncedAt.value = Date.now()
      return { pushed, pulled }
    }, '同步失败')
  }

  /** Forgets the sync state after sign-out; the journal stays. */
  async function reset(): Promise<void> {
    await setMetadata(SYNC_CURSOR, '0', ctx)
    await setMetadata(MIGRATED_AT, '', ctx)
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
        await requeueWithVersion(item.opId, item.remoteVersion, ctx)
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
      const snapshot = readSnapshot(await client.fetchSnapshot())
      await replaceAllFromCloud(snapshot.todos, snapshot.categories, snapshot.settings, ctx)
      await setMetadata(SYNC_CURSOR, String(snapshot.cursor), ctx)
      await setMetadata(MIGRATED_AT, String(Date.now()), ctx)
      conflicts.value = []
      migrated.value = true
      lastSyncedAt.value = Date.now()
      const live = (records: unknown[]) =>
        records.filter((r) => isObject(r) && r.deletedAt === null).length
      return { todos: live(snapshot.todos), categories: live(snapshot.categories) }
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
    syncNow,
    reset,
    resolveConflicts,
    clearConflicts,
    recoverFromCloud,
    pendingCount: () => pendingCount(ctx),
  }
})

export type SyncStore = ReturnType<typeof useSyncStore>
