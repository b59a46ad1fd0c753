import { expect, test, type Page } from '@playwright/test'
import { CATEGORY_NAME_MAX_LENGTH, TITLE_MAX_LENGTH } from '../../core/records'
import {
  addCategory,
  addTask,
  composer,
  dateIn,
  openApp,
  openSettings,
  row,
  sidebar,
  titles,
} from './helpers'

test.describe('page shell', () => {
  test('declares its head in order and serves its icons', async ({ page, request }) => {
    await page.goto('/')
    await expect(page.locator('html')).toHaveAttribute('lang', 'zh-CN')
    await expect(page).toHaveTitle('Tavo. — Go slow. Go light.')
    const head = await page.evaluate(() =>
      Array.from(document.head.children).map((el) => {
        const a = (n: string) => el.getAttribute(n) ?? ''
        return el.tagName === 'META'
          ? `meta ${a('charset') || a('name') || a('http-equiv')}=${a('content')}`
          : el.tagName === 'LINK'
            ? `link ${a('rel')} ${a('href')} ${a('type')}`.trim()
            : el.tagName.toLowerCase()
      }),
    )
    expect(head.slice(0, 16)).toEqual([
      'meta UTF-8=',
      expect.stringMatching(/^meta Content-Security-Policy=default-src 'none'; script-src 'self' /),
      'link icon /icon.svg image/svg+xml',
      'link apple-touch-icon /apple-touch-icon.png',
      'meta viewport=width=device-width, initial-scale=1.0, viewport-fit=cover, interactive-widget=resizes-content',
      'meta color-scheme=light dark',
      'meta theme-color=#FDF8EF',
      'meta theme-color=#23201D',
      'meta tavo-build=2026-12-10a',
      'meta description=Tavo — Go slow. Go light. 一个轻松、无负担的轻量 Todo 应用。',
      'meta apple-mobile-web-app-capable=yes',
      'meta apple-mobile-web-app-status-bar-style=default',
      'meta apple-mobile-web-app-title=Tavo',
      'title',
      // The first frame's ground, then the start-up script (appearance, early read).
      'style',
      'script',
    ])
    await expect(page.locator('head script[type="module"]')).toHaveAttribute('crossorigin', '')
    for (const [path, type] of [
      ['/icon.svg', 'image/svg+xml'],
      ['/icon-192.png', 'image/png'],
      ['/icon-512.png', 'image/png'],
      ['/apple-touch-icon.png', 'image/png'],
      ['/favicon.ico', 'image/x-icon'],
    ]) {
      const reply = await request.get(path as string)
      expect(reply.ok()).toBe(true)
      expect(reply.headers()['content-type']).toContain(type)
    }
  })
})

test.describe('main screen', () => {
  test('starts in the today view with the empty state and no search', async ({ page }) => {
    await openApp(page)
    await expect(page.getByRole('heading', { level: 1 })).toHaveText('今天')
    await expect(page.getByText('先做眼前这一件，其他的慢慢来。')).toBeVisible()
    await expect(page.getByText('这里空空的，刚刚好')).toBeVisible()
    await expect(page.getByText('在上面的输入框里写下一件小事，让今天从这里开始。')).toBeVisible()
    await expect(page.getByPlaceholder('搜索任务或备注…')).toHaveCount(0)
  })

  test('a new task carries its fields into the row', async ({ page }) => {
    await openApp(page)
    await addCategory(page, '工作')
    await page.getByRole('button', { name: '全部任务' }).click()
    const cases = [
      { title: '今天交', due: dateIn(0), label: '今天' },
      { title: '明天交', due: dateIn(1), label: '明天' },
      { title: '昨天就该交', due: dateIn(-1), label: '已逾期' },
      {
        title: '下周再说',
        due: dateIn(9),
        label: `${Number(dateIn(9).slice(5, 7))}月${Number(dateIn(9).slice(8))}日`,
      },
    ]
    for (const c of cases) await addTask(page, c.title, { due: c.due })
    for (const c of cases) await expect(row(page, c.title)).toContainText(c.label)

    await addTask(page, '  写周报  ', { notes: ' 周五前 ', category: '工作', priority: '高优先' })
    const r = row(page, '写周报')
    await expect(r).toContainText('周五前')
    await expect(r).toContainText('工作')
    await expect(r).toContainText('高优先')
  })

  test('edits a task in place; a blank title keeps the edit area open', async ({ page }) => {
    await openApp(page)
    await addTask(page, '读书', { notes: '第三章', priority: '低优先', due: dateIn(0) })
    const r = row(page, '读书')
    await r.getByRole('button', { name: '编辑' }).click()
    await r.getByPlaceholder('任务标题').fill('   ')
    await r.getByRole('button', { name: '保存' }).click()
    await expect(r.getByPlaceholder('任务标题')).toBeVisible()

    await r.getByRole('button', { name: '取消' }).click()
    await expect(page.getByPlaceholder('任务标题')).toHaveCount(0)
    await expect(row(page, '读书')).toContainText('低优先')

    await row(page, '读书').getByRole('button', { name: '编辑' }).click()
    const edit = row(page, '读书')
    await edit.getByPlaceholder('任务标题').fill('读完一本书')
    await edit.getByLabel('优先级').selectOption({ label: '普通' })
    await edit.getByLabel('截止日期').fill('')
    await edit.getByPlaceholder('任务标题').press('Enter')
    const saved = row(page, '读完一本书')
    await expect(saved).toContainText('第三章')
    await expect(saved).not.toContainText('优先')
    await expect(saved).not.toContainText('今天')
  })

  test('ticking moves a task to the completed section and back', async ({ page }) => {
    await openApp(page)
    await addTask(page, '浇花', { notes: '阳台', priority: '中优先' })
    await addTask(page, '洗碗')
    await row(page, '浇花').getByRole('button', { name: '标记为完成' }).click()
    await expect(page.getByRole('heading', { name: '已完成 · 1' })).toBeVisible()
    await expect.poll(() => titles(page, '已完成')).toEqual(['浇花'])
    const done = page.getByRole('list', { name: '已完成' }).getByRole('listitem')
    await expect(done).not.toContainText('阳台')
    await expect(done).not.toContainText('中优先')
    await expect(done.locator('p').first()).toHaveClass(/line-through/)

    await done.getByRole('button', { name: '标记为未完成' }).click()
    await expect(page.getByRole('list', { name: '已完成' })).toHaveCount(0)
    await expect.poll(() => titles(page, '待办')).toEqual(['浇花', '洗碗'])
  })

  test('the rows below a ticked task glide up into its place', async ({ page }) => {
    await openApp(page)
    for (const title of ['一', '二', '三']) await addTask(page, title)
    const starts = await page.evaluate(async () => {
      const rows = [
        ...document.querySelectorAll('[role="list"][aria-label="待办"] [role="listitem"]'),
      ]
      rows[0]!.querySelector<HTMLButtonElement>('button[aria-label="标记为完成"]')!.click()
      await new Promise((resolve) => requestAnimationFrame(resolve))
      return rows.slice(1).map((row) =>
        row
          .getAnimations()
          .filter((a) => a.id === 'row-move')
          .map((a) => (a.effect as KeyframeEffect).getKeyframes()[0]?.transform),
      )
    })
    // Each starts where it stood, one row lower than its new place.
    expect(starts).toEqual([
      [expect.stringMatching(/^translate\(0px, [1-9][\d.]*px\)$/)],
      [expect.stringMatching(/^translate\(0px, [1-9][\d.]*px\)$/)],
    ])
  })

  test('a ticked task fades out of its list and slides into the other, with no layout forced between', async ({
    page,
  }) => {
    await openApp(page)
    for (const title of ['一', '二', '三', '四']) await addTask(page, title)
    await row(page, '一').getByRole('button', { name: '标记为完成' }).click()
    await expect.poll(() => titles(page, '已完成')).toEqual(['一'])
    await page.waitForTimeout(300)
    const seen = await page.evaluate(async () => {
      let rowReads = 0
      let reflows = 0
      const read = Element.prototype.getBoundingClientRect
      Element.prototype.getBoundingClientRect = function (this: Element) {
        if (this.matches('[role="listitem"]')) rowReads++
        return read.call(this)
      }
      const height = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'offsetHeight')!
      Object.defineProperty(HTMLElement.prototype, 'offsetHeight', {
        configurable: true,
        get(this: HTMLElement) {
          if (this === document.body) reflows++
          return height.get!.call(this)
        },
      })
      const opacities = (el: Element, id: string) =>
        el
          .getAnimations()
          .filter((a) => a.id === id)
          .map((a) => (a.effect as KeyframeEffect).getKeyframes().map((k) => Number(k.opacity)))
      const drawn = document.querySelectorAll('[role="listitem"]').length
      const ticked = document.querySelector('[role="list"][aria-label="待办"] [role="listitem"]')!
      ticked.querySelector<HTMLButtonElement>('button[aria-label="标记为完成"]')!.click()
      await new Promise((resolve) => requestAnimationFrame(resolve))
      const id = ticked.getAttribute('data-task-id')
      const entered = document.querySelector(`[aria-label="已完成"] [data-task-id="${id}"]`)!
      const during = {
        rowReads,
        reflows,
        leaving: ticked.classList.contains('list-leave-active'),
        outOfLayout: getComputedStyle(ticked).position === 'absolute',
        leave: opacities(ticked, 'row-leave'),
        enter: opacities(entered, 'row-enter'),
      }
      await new Promise((resolve) => setTimeout(resolve, 400))
      return { ...during, gone: !ticked.isConnected, drawn }
    })
    expect(seen).toEqual({
      // The glide's reads: the four rows before the change, the three that stay after it.
      rowReads: 7,
      reflows: 0,
      leaving: true,
      outOfLayout: true,
      leave: [[1, 0]],
      enter: [[0, 1]],
      gone: true,
      drawn: 4,
    })
  })

  test('the sidebar shows a new view in the frame after the list, and new counts with it', async ({
    page,
  }) => {
    await openApp(page)
    await addTask(page, '一')
    const seen = await page.evaluate(async () => {
      const nav = document.querySelector('nav[aria-label="侧栏"]')!
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve))
      const screen = () => ({
        title: document.querySelector('h1')?.textContent?.trim(),
        open: document.querySelectorAll('[aria-label="待办"] > :not(.list-leave-active)').length,
        current: nav.querySelector('[aria-current="page"]')?.textContent?.replace(/\s+/g, ''),
      })
      const steps = []
      const all = [...nav.querySelectorAll('button')].find((b) =>
        b.textContent?.trim().startsWith('全部任务'),
      )!
      all.click()
      await frame()
      steps.push(screen())
      await frame()
      await frame()
      steps.push(screen())
      document.querySelector<HTMLButtonElement>('button[aria-label="标记为完成"]')!.click()
      await frame()
      steps.push(screen())
      await frame()
      await frame()
      steps.push(screen())
      return steps
    })
    expect(seen).toEqual([
      // The list and title change in the input's frame, the sidebar's current view in the frame
      // after it; counts change in the same frame as the list.
      { title: '全部任务', open: 1, current: '今天1' },
      { title: '全部任务', open: 1, current: '全部任务1' },
      { title: '全部任务', open: 0, current: '全部任务' },
      { title: '全部任务', open: 0, current: '全部任务' },
    ])
  })

  test('delete offers undo for the last deleted task only, for five seconds', async ({ page }) => {
    await openApp(page)
    for (const t of ['一', '二', '三']) await addTask(page, t)
    await row(page, '一').getByRole('button', { name: '删除' }).click()
    await expect(page.getByRole('status')).toHaveText(/已删除「一」\s*撤销/)
    await row(page, '二').getByRole('button', { name: '删除' }).click()
    await expect(page.getByRole('status')).toContainText('已删除「二」')
    await page.getByRole('button', { name: '撤销' }).click()
    await expect(page.getByRole('status')).toHaveCount(0)
    await expect.poll(() => titles(page, '待办')).toEqual(['二', '三'])

    await row(page, '三').getByRole('button', { name: '删除' }).click()
    await expect(page.getByRole('status')).toBeVisible()
    await page.waitForTimeout(5300)
    await expect(page.getByRole('status')).toHaveCount(0)
  })

  test('views filter and count the tasks', async ({ page }) => {
    await openApp(page)
    await addCategory(page, '家')
    await addTask(page, '无日期')
    await addTask(page, '今天的', { due: dateIn(0), category: '家' })
    await addTask(page, '以后的', { due: dateIn(3), category: '家' })
    await addTask(page, '做完的')
    await row(page, '做完的').getByRole('button', { name: '标记为完成' }).click()

    const nav = sidebar(page)
    const count = (name: string) => nav.getByRole('button', { name: new RegExp(`^${name}`) })
    await expect(count('今天')).toHaveText(/今天\s*2/)
    await expect(count('即将到来')).toHaveText(/即将到来\s*1/)
    await expect(count('全部任务')).toHaveText(/全部任务\s*3/)
    await expect(count('已完成')).toHaveText(/已完成\s*1/)
    await expect(nav.getByRole('button', { name: '家', exact: true })).toBeVisible()
    await expect(nav).toContainText(/家\s*2/)

    const views = [
      { button: '今天', title: '今天', open: ['无日期', '今天的'], done: ['做完的'] },
      { button: '即将到来', title: '即将到来', open: ['以后的'], done: [] },
      {
        button: '全部任务',
        title: '全部任务',
        open: ['无日期', '今天的', '以后的'],
        done: ['做完的'],
      },
      { button: '已完成', title: '已完成', open: [], done: ['做完的'] },
      { button: '家', title: '家', open: ['今天的', '以后的'], done: [] },
    ]
    for (const v of views) {
      await nav.getByRole('button', { name: new RegExp(`^${v.button}( \\d+)?$`) }).click()
      await expect(page.getByRole('heading', { level: 1 })).toHaveText(v.title)
      await expect.poll(() => titles(page, '待办')).toEqual(v.open)
      await expect.poll(() => titles(page, '已完成')).toEqual(v.done)
    }
  })

  test('search filters titles and notes and survives hiding and view changes', async ({ page }) => {
    await openApp(page)
    await addTask(page, 'Buy MILK')
    await addTask(page, '打电话', { notes: '问问 milk 的价格' })
    await addTask(page, '散步')
    await page.getByRole('button', { name: '搜索' }).click()
    const field = page.getByPlaceholder('搜索任务或备注…')
    await expect(field).toBeFocused()
    await field.fill('  Milk ')
    await expect.poll(() => titles(page, '待办')).toEqual(['Buy MILK', '打电话'])

    await page.getByRole('button', { name: '搜索' }).click()
    await expect(field).toHaveCount(0)
    await expect.poll(() => titles(page, '待办')).toEqual(['Buy MILK', '打电话'])
    await sidebar(page).getByRole('button', { name: '即将到来' }).click()
    await expect(page.getByText('没有找到匹配的任务')).toBeVisible()
    await expect(page.getByText('换个关键词试试，或者清空搜索。')).toBeVisible()

    await page.getByRole('button', { name: '搜索' }).click()
    await expect(field).toHaveValue('  Milk ')
    await field.fill('   ')
    await sidebar(page).getByRole('button', { name: '今天' }).click()
    await expect.poll(() => titles(page, '待办')).toEqual(['Buy MILK', '打电话', '散步'])
  })

  test('the three sort orders', async ({ page }) => {
    await openApp(page)
    await addTask(page, 'A 无日期低', { priority: '低优先' })
    await addTask(page, 'B 后天高', { priority: '高优先', due: dateIn(2) })
    await addTask(page, 'C 今天中', { priority: '中优先', due: dateIn(0) })
    await addTask(page, 'D 无日期高', { priority: '高优先' })
    await sidebar(page).getByRole('button', { name: '全部任务' }).click()
    const orders = [
      { mode: '截止', expected: ['C 今天中', 'B 后天高', 'A 无日期低', 'D 无日期高'] },
      { mode: '优先', expected: ['B 后天高', 'D 无日期高', 'C 今天中', 'A 无日期低'] },
      { mode: '手动', expected: ['A 无日期低', 'B 后天高', 'C 今天中', 'D 无日期高'] },
    ]
    for (const o of orders) {
      await openSettings(page)
      const segment = page
        .getByRole('group', { name: '排序方式' })
        .getByRole('button', { name: o.mode })
      await segment.click()
      await expect(segment).toHaveAttribute('aria-pressed', 'true')
      await page.getByRole('dialog').getByRole('button', { name: '关闭' }).click()
      await expect.poll(() => titles(page, '待办')).toEqual(o.expected)
    }
  })

  test('showing completed tasks is a preference', async ({ page }) => {
    await openApp(page)
    await addTask(page, '留着')
    await addTask(page, '完成了')
    await row(page, '完成了').getByRole('button', { name: '标记为完成' }).click()
    await openSettings(page)
    const toggle = page.getByRole('switch', { name: '显示已完成任务' })
    await expect(toggle).toHaveAttribute('aria-checked', 'true')
    await toggle.click()
    await expect(toggle).toHaveAttribute('aria-checked', 'false')
    await page.getByRole('dialog').getByRole('button', { name: '关闭' }).click()
    await expect(page.getByRole('list', { name: '已完成' })).toHaveCount(0)
    await sidebar(page).getByRole('button', { name: '已完成' }).click()
    await expect.poll(() => titles(page, '已完成')).toEqual(['完成了'])

    await page.reload()
    await expect(page.getByRole('heading', { level: 1 })).toHaveText('今天')
    await expect.poll(() => titles(page, '待办')).toEqual(['留着'])
    await expect(page.getByRole('list', { name: '已完成' })).toHaveCount(0)
  })
})

test.describe('composer', () => {
  test('expands on focus and adds only a non-blank title', async ({ page }) => {
    await openApp(page)
    const input = page.getByPlaceholder('添加一件小事…')
    const box = composer(page)
    await input.click()
    await expect(box.getByPlaceholder('备注（可选）')).toBeVisible()
    await input.fill('   ')
    await expect(box.getByRole('button', { name: '添加' })).toHaveCount(0)
    await input.press('Enter')
    await expect(input).toBeFocused()
    await expect(page.getByRole('listitem')).toHaveCount(0)

    await box.getByLabel('优先级').selectOption({ label: '高优先' })
    await input.fill('第一件')
    await box.getByRole('button', { name: '添加' }).click()
    await expect(input).toBeFocused()
    await expect(box.getByLabel('优先级')).toHaveValue('none')
    await expect(box.getByLabel('分类')).toHaveValue('')
    await expect(box.getByLabel('截止日期')).toHaveValue('')
  })

  test('Escape, focus leaving and "收起" collapse it with their own resets', async ({ page }) => {
    await openApp(page)
    const input = page.getByPlaceholder('添加一件小事…')
    const box = composer(page)
    const notes = box.getByPlaceholder('备注（可选）')
    await input.click()
    await notes.fill('记得带伞')
    await box.getByLabel('截止日期').fill(dateIn(1))
    await input.fill('出门')
    await input.press('Escape')
    await expect(notes).toHaveCount(0)
    await expect(input).toHaveValue('')
    await input.click()
    await expect(notes).toHaveValue('记得带伞')
    await expect(box.getByLabel('截止日期')).toHaveValue(dateIn(1))

    // Tabbing between its own controls keeps it open; clicking outside collapses, keeping values.
    await notes.focus()
    await page.keyboard.press('Tab')
    await expect(notes).toBeVisible()
    await page.getByRole('heading', { level: 1 }).click()
    await expect(notes).toHaveCount(0)
    await input.click()
    await expect(notes).toHaveValue('记得带伞')

    await box.getByRole('button', { name: '收起' }).click()
    await expect(notes).toHaveCount(0)
    await input.click()
    await expect(notes).toHaveValue('')
  })

  test('fields refuse characters past their limit, typed or pasted', async ({ page }) => {
    await openApp(page)
    const input = page.getByPlaceholder('添加一件小事…')
    await input.click()
    await page.keyboard.insertText('字'.repeat(TITLE_MAX_LENGTH + 10))
    await expect(input).toHaveValue('字'.repeat(TITLE_MAX_LENGTH))
    await page.getByRole('button', { name: '新增分类' }).click()
    const field = sidebar(page).getByPlaceholder('分类名称')
    await page.keyboard.insertText('x'.repeat(CATEGORY_NAME_MAX_LENGTH + 6))
    await expect(field).toHaveValue('x'.repeat(CATEGORY_NAME_MAX_LENGTH))
  })
})

test.describe('sidebar categories', () => {
  test('the add field trims, stays open for the next name and closes when blank', async ({
    page,
  }) => {
    await openApp(page)
    const nav = sidebar(page)
    await expect(nav.getByText('还没有分类')).toBeVisible()
    await nav.getByRole('button', { name: '新增分类' }).click()
    const field = nav.getByPlaceholder('分类名称')
    await expect(field).toBeFocused()
    await expect(nav.getByText('还没有分类')).toHaveCount(0)
    await field.fill('  学习  ')
    await field.press('Enter')
    await expect(nav.getByRole('button', { name: '学习', exact: true })).toBeVisible()
    await expect(field).toBeFocused()
    await expect(field).toHaveValue('')

    await field.fill('运动')
    await page.getByRole('heading', { level: 1 }).click()
    await expect(nav.getByRole('button', { name: '运动', exact: true })).toBeVisible()
    await expect(field).toBeFocused()
    await page.getByRole('heading', { level: 1 }).click()
    await expect(field).toHaveCount(0)

    await nav.getByRole('button', { name: '新增分类' }).click()
    await field.fill('旅行')
    await field.press('Escape')
    await expect(field).toHaveCount(0)
    await expect(nav.getByRole('button', { name: '旅行', exact: true })).toHaveCount(0)
    await nav.getByRole('button', { name: '新增分类' }).click()
    await expect(field).toHaveValue('旅行')
  })

  test('removing the current category keeps the view under the title "分类"', async ({ page }) => {
    await openApp(page)
    await addCategory(page, '杂事')
    const nav = sidebar(page)
    await nav.getByRole('button', { name: '杂事', exact: true }).click()
    await expect(page.getByRole('heading', { level: 1 })).toHaveText('杂事')
    await expect(page.getByText('专注在这一类事情上。')).toBeVisible()
    await nav.getByRole('button', { name: '删除分类' }).click()
    await expect(page.getByRole('heading', { level: 1 })).toHaveText('分类')
    await expect(nav.getByText('还没有分类')).toBeVisible()
  })
})

test.describe('layouts', () => {
  test('wide windows show the sidebar and no bottom bar', async ({ page }) => {
    await openApp(page, 1280)
    await expect(sidebar(page)).toBeVisible()
    await expect(page.getByRole('navigation', { name: '视图' })).toBeHidden()
    await expect(page.getByRole('button', { name: '分类', exact: true })).toBeHidden()
  })

  test('narrow windows use the bottom bar and the category sheet', async ({ page }) => {
    await openApp(page, 390)
    await expect(sidebar(page)).toBeHidden()
    const bar = page.getByRole('navigation', { name: '视图' })
    const tabs = [
      { label: '即将', title: '即将到来' },
      { label: '全部', title: '全部任务' },
      { label: '完成', title: '已完成' },
      { label: '今天', title: '今天' },
    ]
    for (const t of tabs) {
      await bar.getByRole('button', { name: t.label }).click()
      await expect(page.getByRole('heading', { level: 1 })).toHaveText(t.title)
      await expect(bar.getByRole('button', { name: t.label })).toHaveClass(/text-mint-600/)
    }

    await page.getByRole('button', { name: '分类', exact: true }).click()
    const sheet = page.getByRole('dialog', { name: '按分类查看' })
    await expect(sheet.getByText('还没有分类，在下面添加第一个吧。')).toBeVisible()
    const add = sheet.getByRole('button', { name: '添加' })
    await expect(add).toBeDisabled()
    await sheet.getByPlaceholder('新分类名称').fill('  阅读 ')
    await expect(add).toBeEnabled()
    await sheet.getByPlaceholder('新分类名称').press('Enter')
    await expect(sheet.getByRole('button', { name: '阅读' })).toBeVisible()
    await expect(sheet.getByPlaceholder('新分类名称')).toHaveValue('')
    await sheet.getByRole('button', { name: '阅读' }).click()
    await expect(sheet).toHaveCount(0)
    await expect(page.getByRole('heading', { level: 1 })).toHaveText('阅读')

    await page.getByRole('button', { name: '分类', exact: true }).click()
    await page.mouse.click(200, 40)
    await expect(page.getByRole('dialog', { name: '按分类查看' })).toHaveCount(0)

    await bar.getByRole('button', { name: '设置' }).click()
    await expect(page.getByRole('dialog', { name: '设置与数据' })).toBeVisible()
    await expect(bar.getByRole('button', { name: '设置' })).toHaveClass(/text-mint-600/)
  })
})

test.describe('long lists', () => {
  /** Merges `n` open tasks (every 50th from the 8th completed) from a backup, in manual order. */
  async function importTasks(page: Page, n: number) {
    const todos = Array.from({ length: n }, (_, i) => ({
      id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
      title: `第 ${i} 件`,
      notes: '',
      completed: i % 50 === 7,
      categoryId: null,
      priority: 'none',
      dueDate: null,
      createdAt: 1,
      updatedAt: 1,
      completedAt: null,
      // Manual order runs against id order, so the list must really be sorted.
      order: n - i,
      deletedAt: null,
      version: 1,
    }))
    const doc = {
      app: 'tavo',
      version: 1,
      exportedAt: '',
      todos,
      categories: [],
      settings: [],
      metadata: [],
    }
    await openSettings(page)
    await page.getByTestId('backup-file').setInputFiles({
      name: 'many.json',
      mimeType: 'application/json',
      buffer: Buffer.from(JSON.stringify(doc)),
    })
    await expect(page.getByRole('status')).toHaveText(`已合并导入 ${n} 条任务、0 个分类`)
    await page.getByRole('dialog').getByRole('button', { name: '关闭' }).click()
    return todos
  }

  test('rows beyond the first screens arrive while scrolling, in order and by section', async ({
    page,
  }) => {
    await openApp(page)
    const todos = await importTasks(page, 260)

    const byOrder = todos.slice().sort((a, b) => a.order - b.order)
    const open = byOrder.filter((t) => !t.completed).map((t) => t.title)
    const done = byOrder.filter((t) => t.completed).map((t) => t.title)
    await expect
      .poll(async () => (await titles(page, '待办')).slice(0, 5))
      .toEqual(open.slice(0, 5))
    expect((await titles(page, '待办')).length).toBeLessThan(open.length)
    await expect(page.getByRole('heading', { name: `已完成 · ${done.length}` })).toHaveCount(0)

    await expect
      .poll(
        async () => {
          await page.mouse.wheel(0, 4000)
          return page.getByRole('heading', { name: `已完成 · ${done.length}` }).count()
        },
        { intervals: [200], timeout: 30_000 },
      )
      .toBe(1)
    expect(await titles(page, '待办')).toEqual(open)
    await expect.poll(() => titles(page, '已完成')).toEqual(done)
  })

  test('a change that moves no drawn row reads none of their positions', async ({ page }) => {
    await openApp(page)
    await importTasks(page, 100)
    await expect.poll(() => page.locator('[aria-label="待办"] > *').count()).toBe(30)
    await page.evaluate(() => {
      const seen = window as unknown as { __rowReads: number }
      seen.__rowReads = 0
      const read = Element.prototype.getBoundingClientRect
      Element.prototype.getBoundingClientRect = function (this: Element) {
        if (this.matches('[role="listitem"]')) seen.__rowReads++
        return read.call(this)
      }
    })
    // Under manual order a new task joins the end of the list, past the rows drawn; only the
    // counts change on screen.
    await addTask(page, '最后一件')
    const nav = page.getByRole('navigation', { name: '侧栏' })
    await expect(nav.getByRole('button', { name: /^今天/ })).toHaveText(/99$/)
    expect(
      await page.evaluate(() => (window as unknown as { __rowReads: number }).__rowReads),
    ).toBe(0)
  })

  test('a new list covers the window in its first frame, and its first 30 rows follow', async ({
    page,
  }) => {
    await openApp(page)
    await importTasks(page, 100)
    const nav = page.getByRole('navigation', { name: '侧栏' })
    // 今天 shows these same tasks, 30 rows once settled: the switch away is awaited as such, or a
    // click lost while the settings panel was still leaving would leave 今天's settled list to be
    // "switched" to below, with nothing new drawn.
    await nav.getByRole('button', { name: /^全部任务/ }).click()
    await expect(nav.getByRole('button', { name: /^全部任务/ })).toHaveAttribute(
      'aria-current',
      'page',
    )
    await expect.poll(() => page.locator('[aria-label="待办"] > *').count()).toBe(30)

    // Straight after the switch, once the frame that first shows the new list was drawn. The
    // old list was scrolled just before (the growth a scroll asks for waits for the frame after
    // it; the switch comes before that growth would run): it does not grow the new list.
    const first = await page.evaluate(async () => {
      const button = [...document.querySelectorAll('nav[aria-label="侧栏"] button')].find((b) =>
        b.textContent?.trim().startsWith('今天'),
      ) as HTMLElement
      if (button.getAttribute('aria-current')) throw new Error('今天 is already the current view')
      window.scrollBy({ top: 1, behavior: 'instant' })
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)))
      button.click()
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)))
      const rows = [...document.querySelectorAll('[aria-label="待办"] > *')]
      const last = rows.at(-1)!
      return {
        rows: rows.length,
        top: rows[0]!.getBoundingClientRect().top,
        bottom: last.getBoundingClientRect().bottom,
        height: window.innerHeight,
        // Rows that fill the window are there at once, not sliding in.
        opacity: getComputedStyle(last).opacity,
        transform: getComputedStyle(last).transform,
      }
    })
    // The window's last 2 px may be the gap below the last row.
    expect(first.bottom).toBeGreaterThanOrEqual(first.height - 2)
    expect([first.opacity, first.transform]).toEqual(['1', 'none'])
    // Only what the window shows, even were every row a title alone (46 px with its 2 px gap).
    expect(first.rows).toBeLessThanOrEqual(Math.ceil((first.height - first.top + 2) / 46))
    await expect.poll(() => page.locator('[aria-label="待办"] > *').count()).toBe(30)
  })
})
