import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  BACKUP_FORMAT_MESSAGE,
  DOWNLOAD_UNAVAILABLE_MESSAGE,
  backupFileName,
  backupText,
  baseName,
  exportBackup,
  importBackup,
  restoreBackupFileName,
  saveBackupFile,
  wipeLocalData,
  type BackupDocument,
} from './backup'
import type { CoreContext } from './context'
import { createCategory, createTodo, deleteTodo, updateTodo } from './operations'
import { CATEGORY_NAME_MAX_LENGTH, NOTES_MAX_LENGTH, TITLE_MAX_LENGTH, type Todo } from './records'
import {
  ACCOUNT_USER_ID,
  LOCAL_DEVICE_ID,
  SYNC_CURSOR,
  ensureDeviceId,
  setMetadata,
} from './settings'
import { freshContext } from './testing'

let ctx: CoreContext

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(Date.UTC(2025, 2, 7, 8, 15, 30, 123))
  ctx = freshContext()
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

async function snapshot(c: CoreContext = ctx) {
  const { db } = c
  return {
    todos: await db.todos.toArray(),
    categories: await db.categories.toArray(),
    settings: await db.settings.toArray(),
    syncQueue: await db.syncQueue.toArray(),
    metadata: await db.metadata.toArray(),
  }
}

function record(id: string, fields: Record<string, unknown> = {}) {
  return { id, title: id, deletedAt: null, updatedAt: 5, ...fields }
}

function doc(fields: Record<string, unknown> = {}) {
  return { app: 'tavo', version: 1, todos: [], categories: [], ...fields }
}

describe('export', () => {
  it('after the first start holds empty lists and the two metadata rows in key order', async () => {
    await ensureDeviceId(ctx)
    await setMetadata(ACCOUNT_USER_ID, '', ctx)
    const exported = await exportBackup(ctx)
    expect(Object.keys(exported)).toEqual([
      'app',
      'version',
      'exportedAt',
      'todos',
      'categories',
      'settings',
      'metadata',
    ])
    expect(exported).toMatchObject({
      app: 'tavo',
      version: 1,
      exportedAt: '2025-03-07T08:15:30.123Z',
      todos: [],
      categories: [],
      settings: [],
    })
    expect(exported.metadata.map((m) => m.key)).toEqual([ACCOUNT_USER_ID, LOCAL_DEVICE_ID])
  })

  it('writes the exact text form', () => {
    const document = {
      app: 'tavo',
      version: 1,
      exportedAt: '2025-03-07T08:15:30.123Z',
      todos: [
        {
          id: 'a',
          title: '买 "牛奶" \\ é',
          notes: 'line1\nline2\t\b\f\r\u0001\u001f',
          dueDate: null,
        },
      ],
      categories: [],
      settings: [{ key: 'o', value: {} }],
      metadata: [],
    } as unknown as BackupDocument
    expect(backupText(document)).toBe(
      [
        '{',
        '  "app": "tavo",',
        '  "version": 1,',
        '  "exportedAt": "2025-03-07T08:15:30.123Z",',
        '  "todos": [',
        '    {',
        '      "id": "a",',
        '      "title": "买 \\"牛奶\\" \\\\ é",',
        '      "notes": "line1\\nline2\\t\\b\\f\\r\\u0001\\u001f",',
        '      "dueDate": null',
        '    }',
        '  ],',
        '  "categories": [],',
        '  "settings": [',
        '    {',
        '      "key": "o",',
        '      "value": {}',
        '    }',
        '  ],',
        '  "metadata": []',
        '}',
      ].join('\n'),
    )
  })

  it.each([
    [backupFileName, 'tavo-backup-2025-03-07.json'],
    [restoreBackupFileName, 'tavo-backup-before-restore-2025-03-07.json'],
  ])('names files by the local date', (name, expected) => {
    expect(name('2025-03-07')).toBe(expected)
  })
})

describe('import', () => {
  it('of a file just exported from the same device changes nothing', async () => {
    const cat = await createCategory({ name: '工作' }, ctx)
    const kept = await createTodo({ title: '一', categoryId: cat.id }, ctx)
    const gone = await createTodo({ title: '二' }, ctx)
    await deleteTodo(gone.id, ctx)
    await updateTodo(kept.id, { notes: 'a\nb' }, ctx)
    await ensureDeviceId(ctx)
    const notify = vi.fn()
    ctx.notifier.subscribe(notify)
    const before = await snapshot()

    const counts = await importBackup(JSON.parse(backupText(await exportBackup(ctx))), ctx)

    expect(counts).toEqual({ todos: 1, categories: 1 })
    expect(await snapshot()).toEqual(before)
    expect(notify).not.toHaveBeenCalled()
  })

  it.each<
    [string, Record<string, unknown> | null, Record<string, unknown>, 'local' | 'file', number]
  >([
    ['equal times keep the local record', record('x'), record('x', { title: 'file' }), 'local', 1],
    ['older file record loses', record('x'), record('x', { updatedAt: 4 }), 'local', 1],
    [
      'newer file record wins whole',
      record('x', { extra: 1 }),
      record('x', { updatedAt: 6 }),
      'file',
      1,
    ],
    [
      'newer deleted file record deletes',
      record('x'),
      record('x', { updatedAt: 6, deletedAt: 6 }),
      'file',
      0,
    ],
    ['unknown deleted record is added', null, record('x', { deletedAt: 3 }), 'file', 0],
    [
      'unknown record without time is added',
      null,
      { id: 'x', title: 'f', deletedAt: null },
      'file',
      1,
    ],
    [
      'local without time loses to any time',
      { id: 'x', title: 'l', deletedAt: null },
      record('x', { updatedAt: 1 }),
      'file',
      1,
    ],
    [
      'two records without time keep the local one',
      { id: 'x', deletedAt: null },
      { id: 'x', deletedAt: 1 },
      'local',
      1,
    ],
    [
      'local without deletedAt stays deleted',
      { id: 'x', updatedAt: 5 },
      record('x', { updatedAt: 2 }),
      'local',
      0,
    ],
  ])('%s', async (_name, local, incoming, winner, live) => {
    if (local) await ctx.db.todos.put(local as unknown as Todo)
    const counts = await importBackup(doc({ todos: [incoming] }), ctx)
    expect(await ctx.db.todos.toArray()).toEqual([winner === 'local' ? local : incoming])
    expect(counts).toEqual({ todos: live, categories: 0 })
  })

  it('lets a later duplicate compete with the earlier file record, not the local one', async () => {
    await ctx.db.categories.put(record('c', { updatedAt: 5 }) as never)
    const counts = await importBackup(
      doc({
        categories: [record('c', { updatedAt: 9, name: 'first' }), record('c', { updatedAt: 7 })],
        todos: [record('t', { updatedAt: 3 }), record('t', { updatedAt: 4, deletedAt: 4 })],
      }),
      ctx,
    )
    expect(await ctx.db.categories.toArray()).toEqual([
      record('c', { updatedAt: 9, name: 'first' }),
    ])
    expect(await ctx.db.todos.toArray()).toEqual([record('t', { updatedAt: 4, deletedAt: 4 })])
    expect(counts).toEqual({ todos: 0, categories: 1 })
  })

  it('fills only missing settings, first file entry per key, and never journals', async () => {
    await ctx.db.settings.put({ key: 'sortMode', value: 'due' })
    await importBackup(
      doc({
        settings: [
          { key: 'sortMode', value: 'priority' },
          { key: 'showCompleted', value: false },
          { key: 'showCompleted', value: true },
          { key: 'custom', value: { nested: [1] }, extra: 'kept' },
        ],
      }),
      ctx,
    )
    expect(await ctx.db.settings.toArray()).toEqual([
      { key: 'custom', value: { nested: [1] }, extra: 'kept' },
      { key: 'showCompleted', value: false },
      { key: 'sortMode', value: 'due' },
    ])
    expect(await ctx.db.syncQueue.count()).toBe(0)
  })

  it.each([
    ['no settings', undefined],
    ['settings not an array', { showCompleted: false }],
  ])('merges records with %s', async (_name, settings) => {
    const counts = await importBackup(doc({ todos: [record('a')], settings }), ctx)
    expect(counts).toEqual({ todos: 1, categories: 0 })
    expect(await ctx.db.settings.count()).toBe(0)
  })

  it.each([
    ['null', null],
    ['an array', [doc()]],
    ['text', 'tavo'],
    ['another app', doc({ app: 'other' })],
    ['no todos', { app: 'tavo', categories: [] }],
    ['categories not an array', doc({ categories: {} })],
  ])('refuses %s with the message and changes nothing', async (_name, input) => {
    await createTodo({ title: 'keep' }, ctx)
    const before = await snapshot()
    await expect(importBackup(input, ctx)).rejects.toThrow(BACKUP_FORMAT_MESSAGE)
    expect(await snapshot()).toEqual(before)
  })

  it.each([
    [
      'a number as id',
      { todos: [record('ok'), { ...record('x'), id: 7 }] },
      '第 2 条任务',
      '记录的标识无效',
    ],
    [
      'an id of 300 characters',
      { todos: [record('x'.repeat(300))] },
      '第 1 条任务',
      '记录的标识无效',
    ],
    [
      'a control character in the id',
      { categories: [record('c\u0007')] },
      '第 1 个分类',
      '记录的标识无效',
    ],
    [
      'a text version',
      { todos: [record('a', { version: '3' })] },
      '第 1 条任务',
      '记录的版本或更新时间无效',
    ],
    [
      'an infinite number',
      { categories: [record('c'), record('d', { order: Infinity })] },
      '第 2 个分类',
      '记录包含无效的数字',
    ],
    [
      'notes over the record limit',
      { todos: [record('a', { notes: 'x'.repeat(1100000) })] },
      '第 1 条任务',
      '单条记录过大',
    ],
  ])(
    'refuses a record that cannot travel (%s), naming it, and changes nothing',
    async (_name, fields, where, why) => {
      await createTodo({ title: 'keep' }, ctx)
      const before = await snapshot()
      const failure = importBackup(doc(fields), ctx)
      await expect(failure).rejects.toThrow(`备份中的${where}无法导入：${why}。`)
      expect(await snapshot()).toEqual(before)
    },
  )

  it('takes odd but harmless values as they are and repairs lone surrogates', async () => {
    const odd = record('odd', { priority: 'urgent', completed: 'yes', dueDate: [], title: 7 })
    const counts = await importBackup(
      doc({
        todos: [odd, record('half', { title: 'a\ud83d', notes: { '\udc00': 'b' } })],
        settings: [{ key: 'k', value: '\ud800' }],
      }),
      ctx,
    )
    expect(counts).toEqual({ todos: 2, categories: 0 })
    expect(await ctx.db.todos.get('odd')).toEqual(odd)
    expect(await ctx.db.todos.get('half')).toMatchObject({
      title: 'a\ufffd',
      notes: { '\ufffd': 'b' },
    })
    expect(await ctx.db.settings.get('k')).toEqual({ key: 'k', value: '\ufffd' })
  })

  it('cuts texts over their limits as the operations do, and leaves the rest as it is', async () => {
    const long = (limit: number) => '字'.repeat(limit + 1)
    const task = record('long', { notes: long(NOTES_MAX_LENGTH), title: long(TITLE_MAX_LENGTH) })
    const cat = record('cat', { name: long(CATEGORY_NAME_MAX_LENGTH), color: 'sky' })
    await importBackup(doc({ todos: [task], categories: [cat] }), ctx)
    const stored = await ctx.db.todos.get('long')
    expect(stored).toEqual({
      ...task,
      notes: '字'.repeat(NOTES_MAX_LENGTH),
      title: '字'.repeat(TITLE_MAX_LENGTH),
    })
    expect(Object.keys(stored ?? {})).toEqual(Object.keys(task))
    expect((await ctx.db.categories.get('cat'))?.name).toBe('字'.repeat(CATEGORY_NAME_MAX_LENGTH))
  })

  it.each([
    ['a task without id', { todos: [record('ok'), { title: 'no id', updatedAt: 9 }] }],
    ['a category with an object id', { categories: [record('ok'), { id: {}, updatedAt: 1 }] }],
    ['a task that is a number', { todos: [record('ok'), 7] }],
    ['a setting without key', { todos: [record('ok')], settings: [{ value: 1 }] }],
  ])('fails as one transaction on %s', async (_name, fields) => {
    await createTodo({ title: 'keep' }, ctx)
    const before = await snapshot()
    await expect(importBackup(doc(fields), ctx)).rejects.toThrow(/\w/)
    expect(await snapshot()).toEqual(before)
  })
})

describe('wipeLocalData', () => {
  it('clears every table and makes a new device id', async () => {
    await createTodo({ title: 'a' }, ctx)
    await createCategory({ name: 'c' }, ctx)
    await ctx.db.settings.put({ key: 'sortMode', value: 'due' })
    await setMetadata(SYNC_CURSOR, '12', ctx)
    const oldId = await ensureDeviceId(ctx)

    await wipeLocalData(ctx)

    const after = await snapshot()
    expect(after).toMatchObject({ todos: [], categories: [], settings: [], syncQueue: [] })
    expect(after.metadata).toHaveLength(1)
    expect(after.metadata[0]!.key).toBe(LOCAL_DEVICE_ID)
    expect(after.metadata[0]!.value).not.toBe(oldId)
  })
})

describe('saveBackupFile', () => {
  it.each([
    ['/home/u/Downloads/tavo-backup.json', 'tavo-backup.json'],
    ['C:\\Users\\u\\my.json', 'my.json'],
    ['mixed/dir\\name.json', 'name.json'],
    ['plain.json', 'plain.json'],
    ['/home/u/folder/', '/home/u/folder/'],
  ])('baseName(%j) is %j', (path, expected) => {
    expect(baseName(path)).toBe(expected)
  })

  it('outside the shell, with nothing to download through, reports the failure with a message', async () => {
    expect(await saveBackupFile('tavo-backup-2025-03-07.json', '{}')).toEqual({
      saved: false,
      cancelled: false,
      filename: 'tavo-backup-2025-03-07.json',
      error: DOWNLOAD_UNAVAILABLE_MESSAGE,
    })
  })

  type Answers = Record<string, (args: Record<string, unknown>) => unknown>

  async function insideShellWith(answers: Answers) {
    const calls: [string, Record<string, unknown>][] = []
    vi.stubGlobal('__TAVO_HOST__', {
      invoke: async (command: string, args: Record<string, unknown>) => {
        calls.push([command, args])
        const answer = answers[command]
        if (!answer) throw new Error(`${command} not allowed`)
        return answer(args)
      },
    })
    vi.resetModules()
    const fresh = await import('./backup')
    return { calls, save: fresh.saveBackupFile }
  }

  const downloads: Answers = {
    getDownloadsFolder: () => '/home/u/Downloads',
    joinPath: (a) => (a.segments as string[]).join('/'),
  }

  it.each<[string, Answers, unknown]>([
    [
      'saves where the user chose and reports that name',
      {
        ...downloads,
        chooseSaveFile: () => '/tmp/elsewhere/mine.json',
        writeTextToFile: () => null,
      },
      { saved: true, cancelled: false, filename: 'mine.json' },
    ],
    [
      'reports a cancelled dialog',
      { ...downloads, chooseSaveFile: () => null },
      { saved: false, cancelled: true, filename: 'b.json' },
    ],
    [
      'reports a failed write with its message',
      {
        ...downloads,
        chooseSaveFile: () => '/ro/b.json',
        writeTextToFile: () => Promise.reject(new Error('权限不足')),
      },
      { saved: false, cancelled: false, filename: 'b.json', error: '权限不足' },
    ],
    [
      'reports a string rejection as the message',
      { ...downloads, chooseSaveFile: () => Promise.reject('dialog broke') },
      { saved: false, cancelled: false, filename: 'b.json', error: 'dialog broke' },
    ],
  ])('inside the shell %s', async (_name, answers, expected) => {
    const { calls, save } = await insideShellWith(answers)
    expect(await save('b.json', '{"a": "中"}')).toEqual(expected)
    expect(calls.find(([c]) => c === 'chooseSaveFile')?.[1]).toEqual({
      defaultPath: '/home/u/Downloads/b.json',
      filters: [{ name: 'JSON 备份文件', extensions: ['json'] }],
    })
    const write = calls.find(([c]) => c === 'writeTextToFile')
    if (write) expect(write[1]).toEqual({ path: expect.any(String), contents: '{"a": "中"}' })
  })

  it('proposes the bare name when the Downloads folder is unknown', async () => {
    const { calls, save } = await insideShellWith({ chooseSaveFile: () => null })
    expect(await save('b.json', '')).toEqual({ saved: false, cancelled: true, filename: 'b.json' })
    expect(calls.find(([c]) => c === 'chooseSaveFile')?.[1]).toMatchObject({
      defaultPath: 'b.json',
    })
  })
})
