// The backup file: export, its text form, merge import, local wipe, and saving it (through the
// shell's dialogs in the desktop app, as a download in a browser).

import { defaultContext, type CoreContext } from './context'
import { todayString } from './dates'
import { chooseSaveFile, getDownloadsFolder, insideShell, joinPath, writeTextToFile } from './host'
import type { Category, MetadataEntry, SettingEntry, Todo } from './records'
import {
  RULE_MESSAGES,
  recordProblem,
  wellFormedValue,
  withinTextLimits,
  type RecordRuleCode,
} from './rules'
import { DEVICE_ONLY_SETTINGS, ensureDeviceId } from './settings'
import { isObject, messageOf } from './values'

export interface BackupDocument {
  app: 'tavo'
  version: 1
  /** UTC, ISO 8601 with milliseconds, such as 2025-03-07T08:15:30.123Z. */
  exportedAt: string
  todos: Todo[]
  categories: Category[]
  settings: SettingEntry[]
  metadata: MetadataEntry[]
}

export interface ImportCounts {
  /** Live tasks after the merge, local and imported together. */
  todos: number
  /** Live categories after the merge. */
  categories: number
}

export interface SaveOutcome {
  saved: boolean
  cancelled: boolean
  filename: string
  /** Handed to the browser as a download: where it lands (or whether) is the browser's say. */
  downloaded?: true
  error?: string
}

export const BACKUP_FORMAT_MESSAGE = '文件格式不正确，请选择 Tavo 导出的 JSON 备份。'
export const BACKUP_FILTER_NAME = 'JSON 备份文件'

/** A record of the file that could not travel to the sync service; nothing was imported. */
export class BackupRecordError extends Error {
  constructor(kind: 'todo' | 'category', position: number, code: RecordRuleCode) {
    const what = kind === 'todo' ? `第 ${position} 条任务` : `第 ${position} 个分类`
    super(`备份中的${what}无法导入：${RULE_MESSAGES[code]}。文件未导入，本地数据没有改动。`)
    this.name = 'BackupRecordError'
  }
}

export class BackupFormatError extends Error {
  constructor() {
    super(BACKUP_FORMAT_MESSAGE)
    this.name = 'BackupFormatError'
  }
}

/** The name of an export from the settings panel. */
export function backupFileName(date: string = todayString()): string {
  return `tavo-backup-${date}.json`
}

/** The name of the backup written before recovery from the cloud. */
export function restoreBackupFileName(date: string = todayString()): string {
  return `tavo-backup-before-restore-${date}.json`
}

/** Everything the device holds but the journal; reads only. */
export async function exportBackup(ctx: CoreContext = defaultContext()): Promise<BackupDocument> {
  const { db } = ctx
  const [todos, categories, settings, metadata] = await Promise.all([
    db.todos.toArray(),
    db.categories.toArray(),
    db.settings.toArray(),
    db.metadata.toArray(),
  ])
  return {
    app: 'tavo',
    version: 1,
    exportedAt: new Date().toISOString(),
    todos,
    categories,
    settings,
    metadata,
  }
}

/**
 * The file's text: two-space JSON, members in record order, non-ASCII written as itself, only
 * quote, backslash and control characters escaped (\u escapes in lower case), no final line break.
 * JSON.stringify produces exactly this form.
 */
export function backupText(document: BackupDocument): string {
  return JSON.stringify(document, null, 2)
}

type FileRecord = Record<string, unknown>

function timeOf(record: unknown): number {
  const t = (record as FileRecord | null | undefined)?.updatedAt
  return typeof t === 'number' && !Number.isNaN(t) ? t : 0
}

function idOf(record: unknown): unknown {
  return (record as FileRecord | null | undefined)?.id
}

/**
 * Last-writer-wins merge of file records into the local ones: a file record replaces the entry
 * (local, or an earlier file record with the same id) when that entry is missing or strictly older.
 * Returns the winners by id and the number of live records in the merged set.
 */
export function mergeRecords(
  local: readonly unknown[],
  incoming: readonly unknown[],
): { winners: Map<unknown, unknown>; live: number } {
  const merged = new Map<unknown, unknown>()
  for (const record of local) merged.set(idOf(record), record)
  const winners = new Map<unknown, unknown>()
  for (const record of incoming) {
    const id = idOf(record)
    const current = merged.get(id)
    if (current === undefined || timeOf(current) < timeOf(record)) {
      merged.set(id, record)
      winners.set(id, record)
    }
  }
  let live = 0
  for (const record of merged.values()) {
    if ((record as FileRecord | null)?.deletedAt === null) live++
  }
  return { winners, live }
}

function isBackupDocument(
  value: unknown,
): value is { todos: unknown[]; categories: unknown[]; settings?: unknown } {
  if (!isObject(value)) return false
  const doc = value as FileRecord
  return doc.app === 'tavo' && Array.isArray(doc.todos) && Array.isArray(doc.categories)
}

/**
 * The file's records with their text made well-formed, once every one of them meets the rule the
 * sync service applies: a record that can never travel would stop the account's migration, so
 * the whole file is refused, naming the first such record. Texts over the page's limits are cut
 * as the operations cut them; other odd but harmless values pass.
 */
function travelling(kind: 'todo' | 'category', records: unknown[]): unknown[] {
  return records.map((record, at) => {
    const repaired = wellFormedValue(record)
    const problem = recordProblem(idOf(repaired), repaired)
    if (problem !== null) throw new BackupRecordError(kind, at + 1, problem)
    return withinTextLimits(kind, repaired as object)
  })
}

/**
 * Merges a parsed backup into the database in one transaction: records by last-writer-wins on
 * `updatedAt`, settings only where the key is missing. Writes no journal and does not notify.
 * Reading happens inside the transaction, so a local change cannot slip in between and be lost.
 */
export async function importBackup(
  document: unknown,
  ctx: CoreContext = defaultContext(),
): Promise<ImportCounts> {
  if (!isBackupDocument(document)) throw new BackupFormatError()
  const fileTodos = travelling('todo', document.todos)
  const fileCategories = travelling('category', document.categories)
  const { db } = ctx
  const fileSettings = Array.isArray(document.settings)
    ? (document.settings as unknown[]).map(wellFormedValue)
    : null
  return db.transaction('rw', db.todos, db.categories, db.settings, async () => {
    const [localTodos, localCategories] = await Promise.all([
      db.todos.toArray(),
      db.categories.toArray(),
    ])
    const todos = mergeRecords(localTodos, fileTodos)
    const categories = mergeRecords(localCategories, fileCategories)
    // Bulk errors are rethrown here and abort the transaction, so nothing of the file lands.
    if (todos.winners.size) await db.todos.bulkPut([...todos.winners.values()] as Todo[])
    if (categories.winners.size) {
      await db.categories.bulkPut([...categories.winners.values()] as Category[])
    }
    if (fileSettings) {
      const present = new Set<unknown>(await db.settings.toCollection().primaryKeys())
      for (const entry of fileSettings) {
        const key = (entry as FileRecord | null)?.key
        if (present.has(key) || DEVICE_ONLY_SETTINGS.has(key as string)) continue
        await db.settings.put(entry as SettingEntry)
        present.add(key)
      }
    }
    return { todos: todos.live, categories: categories.live }
  })
}

/** Clears all five tables in one transaction (all but the service address, which belongs to
 * the machine like the token), then makes a new device id. */
export async function wipeLocalData(ctx: CoreContext = defaultContext()): Promise<void> {
  const { db } = ctx
  await db.transaction(
    'rw',
    [db.todos, db.categories, db.settings, db.syncQueue, db.metadata],
    async () => {
      await Promise.all([
        db.todos.clear(),
        db.categories.clear(),
        db.settings
          .where('key')
          .noneOf([...DEVICE_ONLY_SETTINGS])
          .delete(),
        db.syncQueue.clear(),
        db.metadata.clear(),
      ])
    },
  )
  await ensureDeviceId(ctx)
}

/** The last component of a path split at slashes and backslashes; the whole path if that is empty. */
export function baseName(path: string): string {
  const last = path.split(/[\\/]/).pop() ?? ''
  return last === '' ? path : last
}

/** Shown where a browser gives the page nothing to download a file with. */
export const DOWNLOAD_UNAVAILABLE_MESSAGE = '此浏览器无法下载文件'

/**
 * Hands `text` to the browser as a download named `fileName`: the same bytes the desktop app
 * writes (UTF-8, no byte-order mark, the text as it is).
 */
export function downloadTextFile(fileName: string, text: string): void {
  if (typeof document === 'undefined' || typeof URL.createObjectURL !== 'function') {
    throw new Error(DOWNLOAD_UNAVAILABLE_MESSAGE)
  }
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }))
  const link = document.createElement('a')
  link.href = url
  link.download = fileName
  link.hidden = true
  document.body.append(link)
  link.click()
  link.remove()
  // The browser reads the file after this task ends; a minute is ample, then it is let go.
  setTimeout(() => URL.revokeObjectURL(url), 60_000)
}

function saveFailed(fileName: string, error: unknown): SaveOutcome {
  return {
    saved: false,
    cancelled: false,
    filename: fileName,
    error: messageOf(error, String(error)),
  }
}

/**
 * In the desktop app, asks where to save `text` (proposing `fileName` in the Downloads folder)
 * and writes it there; in a browser, downloads it as `fileName`. Never fails: cancellation and
 * failures are reported in the outcome.
 */
export async function saveBackupFile(fileName: string, text: string): Promise<SaveOutcome> {
  if (!insideShell) {
    try {
      downloadTextFile(fileName, text)
      return { saved: true, cancelled: false, filename: fileName, downloaded: true }
    } catch (error) {
      return saveFailed(fileName, error)
    }
  }
  let suggested = fileName
  try {
    suggested = await joinPath([await getDownloadsFolder(), fileName])
  } catch {
    // Without a Downloads folder the dialog still opens with the bare name.
  }
  try {
    const chosen = await chooseSaveFile({
      defaultPath: suggested,
      filters: [{ name: BACKUP_FILTER_NAME, extensions: ['json'] }],
    })
    if (chosen === null) return { saved: false, cancelled: true, filename: fileName }
    await writeTextToFile(chosen, text)
    return { saved: true, cancelled: false, filename: baseName(chosen) }
  } catch (error) {
    return saveFailed(fileName, error)
  }
}
