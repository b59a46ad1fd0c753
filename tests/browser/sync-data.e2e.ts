import { expect, test, type Page } from '@playwright/test'
import { TITLE_MAX_LENGTH } from '../../core/records'
import { MAX_ID_BYTES } from '../../core/rules'
import {
  addTask,
  backupFile,
  openApp,
  openSettings,
  row,
  signIn,
  task,
  uniqueEmail,
} from './helpers'

// Data that once stopped an account from syncing, against the real sync service of the tier
// (started with a small --max-body, so a long journal needs several push batches).
const panel = (page: Page) => page.getByRole('dialog', { name: '设置与数据' })
const notices = (page: Page) => page.locator('[data-notice]')

async function syncNow(page: Page, expected: RegExp | string): Promise<void> {
  await openSettings(page)
  await panel(page).getByRole('button', { name: '立即同步' }).click()
  // Megabytes of notes take a while on a loaded machine.
  await expect(panel(page).getByRole('status')).toHaveText(expected, { timeout: 150_000 })
  await panel(page).getByRole('button', { name: '关闭' }).click()
}

/** Writes tasks and their pending journal entries straight into the page's database. */
async function journal(
  page: Page,
  records: { id: string; title: string; notes: string; deletedAt?: number }[],
) {
  const tasks = records.map((r) =>
    task(r.id, r.title, { notes: r.notes, deletedAt: r.deletedAt ?? null }),
  )
  await page.evaluate(async (list) => {
    const db = await new Promise<IDBDatabase>((resolve, reject) => {
      const open = indexedDB.open('tavo')
      open.onsuccess = () => resolve(open.result)
      open.onerror = () => reject(open.error)
    })
    const tx = db.transaction(['todos', 'syncQueue'], 'readwrite')
    let at = Date.now()
    for (const r of list) {
      const payload = { ...r, createdAt: at, updatedAt: at }
      tx.objectStore('todos').put(payload)
      tx.objectStore('syncQueue').put({
        id: crypto.randomUUID(),
        entity: 'todo',
        entityId: r.id,
        action: 'create',
        payload,
        createdAt: at,
        syncedAt: null,
        // The mark that puts a pending entry in the page's index of pending entries.
        pendingAt: at++,
      })
    }
    await new Promise((resolve, reject) => {
      tx.oncomplete = resolve
      tx.onerror = () => reject(tx.error)
    })
    db.close()
  }, tasks)
}

test.describe('data that must not stop a sync', () => {
  test.describe.configure({ timeout: 300_000 })

  test('a backup with a bad id is refused with its message and changes nothing', async ({
    page,
  }) => {
    await openApp(page)
    await addTask(page, '原有的')
    await openSettings(page)
    await page
      .getByTestId('backup-file')
      .setInputFiles(
        backupFile(
          [
            task('00000000-0000-4000-8000-000000000001', '好的'),
            task('x'.repeat(MAX_ID_BYTES + 1), '坏的'),
          ],
          [],
        ),
      )
    await expect(panel(page).getByRole('status')).toHaveText(
      '备份中的第 2 条任务无法导入：记录的标识无效。文件未导入，本地数据没有改动。',
    )
    await panel(page).getByRole('button', { name: '关闭' }).click()
    await expect(row(page, '原有的')).toBeVisible()
    await expect(row(page, '好的')).toHaveCount(0)
  })

  test('a title pasted at the limit with an emoji at the cut syncs', async ({ page, browser }) => {
    const email = uniqueEmail('emoji')
    await openApp(page)
    await signIn(page, email)
    const title = page.getByPlaceholder('添加一件小事…')
    // Pasted: the field keeps what fits and leaves the emoji out rather than cut it in two.
    await title.click()
    await page.keyboard.insertText(`${'a'.repeat(TITLE_MAX_LENGTH - 1)}😀`)
    await expect(title).toHaveValue('a'.repeat(TITLE_MAX_LENGTH - 1))
    // A browser that cuts at the limit itself leaves half the emoji; the page drops that half.
    await title.evaluate(
      (el: HTMLInputElement, kept) => {
        el.value = `${kept}\ud83d`
        el.dispatchEvent(new InputEvent('input', { bubbles: true }))
      },
      'b'.repeat(TITLE_MAX_LENGTH - 1),
    )
    await expect(title).toHaveValue('b'.repeat(TITLE_MAX_LENGTH - 1))
    await title.press('Enter')
    await expect(row(page, 'b'.repeat(TITLE_MAX_LENGTH - 1))).toBeVisible()
    // The scheduler may have sent it already, two seconds after the change.
    await syncNow(page, /^同步完成：上传 [01] 项，更新 0 项$/)
    await expect(notices(page)).toHaveCount(0)

    const other = await browser.newPage()
    await openApp(other)
    await signIn(other, email)
    await expect(row(other, 'b'.repeat(TITLE_MAX_LENGTH - 1))).toBeVisible()
    await other.close()
  })

  test('a journal larger than the service body limit syncs completely', async ({ page }) => {
    await openApp(page)
    await signIn(page, uniqueEmail('long-journal'))
    // 14 records with notes of 400,000 characters: about 5.6 MB, over the 5 MiB limit. They are
    // deleted ones (which travel like any other), so the lists need not lay out megabytes of text.
    const records = Array.from({ length: 14 }, (_, i) => ({
      id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
      title: `长备注 ${i}`,
      notes: `${i}`.padEnd(400_000, 'x'),
      deletedAt: 1,
    }))
    await journal(page, records)
    // A focus may have started a run of the scheduler first; either way all of it went.
    await syncNow(page, /^同步完成：上传 (14|0) 项，更新 0 项$/)
    await syncNow(page, '同步完成：上传 0 项，更新 0 项')
    await openSettings(page)
    await expect(panel(page).locator('[data-sync-error]')).toHaveCount(0)
  })

  test('an operation that cannot travel is told once and does not stop the others', async ({
    page,
  }) => {
    await openApp(page)
    await signIn(page, uniqueEmail('rejected'))
    await journal(page, [
      { id: 'x'.repeat(MAX_ID_BYTES + 1), title: '标识过长的任务', notes: '' },
      { id: '00000000-0000-4000-8000-0000000000aa', title: '正常的任务', notes: '' },
    ])
    await syncNow(page, /^同步完成：上传 [01] 项，更新 0 项$/)
    await expect(notices(page)).toHaveCount(1)
    await expect(notices(page)).toContainText('「标识过长的任务」未能同步：记录的标识无效')
    // It leaves by itself after a few seconds.
    await expect(notices(page)).toHaveCount(0, { timeout: 20_000 })
    await syncNow(page, '同步完成：上传 0 项，更新 0 项')
    await expect(notices(page)).toHaveCount(0)
  })
})
