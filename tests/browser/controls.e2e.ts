// Form controls drawn in the page's style, checked on pictures of what chromium drew: the
// composer's drop-downs, the search field's clear control, and a long category name in its chip.
import { readFileSync } from 'node:fs'
import { expect, test, type Locator, type Page } from '@playwright/test'
import { addCategory, addTask, composer, openApp, row } from './helpers'

const selectLook = readFileSync(new URL('../shared/select-look.js', import.meta.url), 'utf8')

async function look(page: Page, control: Locator) {
  const picture = await control.screenshot()
  const box = await control.boundingBox()
  return page.evaluate(
    async ([source, data, width, height]) => {
      const read = new Function(`${source}; return selectLook`)() as (
        url: string,
        rect: object,
      ) => Promise<{ pageStyle: boolean }>
      return read(`data:image/png;base64,${data}`, { x: 0, y: 0, width, height })
    },
    [
      selectLook,
      picture.toString('base64'),
      Math.round(box!.width),
      Math.round(box!.height),
    ] as const,
  )
}

test('drop-downs, the search clear control and chips are drawn in the page style', async ({
  page,
}, info) => {
  await openApp(page)
  const long = '一个非常非常长的分类名称用来测试省略号效果啊'
  await addCategory(page, long)
  await addTask(page, '带长分类的任务', { category: long, priority: '高优先' })
  await page.setViewportSize({ width: 390, height: 860 })

  await page.getByPlaceholder('添加一件小事…').click()
  const box = composer(page)
  for (const label of ['分类', '优先级']) {
    const select = box.getByLabel(label)
    expect(await select.evaluate((el) => getComputedStyle(el).appearance)).toBe('none')
    expect(await look(page, select), label).toMatchObject({ pageStyle: true })
  }
  await box.screenshot({ path: info.outputPath('composer-390.png') })

  // The chip keeps to one line, cut with an ellipsis, inside its row.
  const chip = row(page, '带长分类的任务').locator('.chip').filter({ hasText: '一个非常' })
  const fits = await chip.evaluate((el) => {
    const name = el.lastElementChild as HTMLElement
    const rowBox = el.closest('[data-task-id]')!.getBoundingClientRect()
    const chipBox = el.getBoundingClientRect()
    return {
      oneLine: chipBox.height <= 26,
      cut:
        name.scrollWidth > name.clientWidth && getComputedStyle(name).textOverflow === 'ellipsis',
      inside: chipBox.right <= rowBox.right,
    }
  })
  expect(fits).toEqual({ oneLine: true, cut: true, inside: true })
  await row(page, '带长分类的任务').screenshot({ path: info.outputPath('row-390.png') })

  // The clear control: the icon set's close in ink-faint, no colour from outside the palette.
  await page.getByRole('button', { name: '搜索' }).click()
  const search = page.getByPlaceholder('搜索任务或备注…')
  await search.fill('任务')
  const picture = await search.screenshot({ path: info.outputPath('search-390.png') })
  const clear = await page.evaluate(async (data) => {
    const image = new Image()
    image.src = `data:image/png;base64,${data}`
    await image.decode()
    const canvas = document.createElement('canvas')
    canvas.width = image.width
    canvas.height = image.height
    const context = canvas.getContext('2d')!
    context.drawImage(image, 0, 0)
    // The right end of the field, where the control sits, clear of the border's round corners.
    const top = Math.round(image.height / 4)
    const pixels = context.getImageData(image.width - 36, top, 26, image.height - 2 * top).data
    let darkest = [255, 255, 255]
    let bluish = 0
    for (let i = 0; i < pixels.length; i += 4) {
      const [r, g, b] = [pixels[i]!, pixels[i + 1]!, pixels[i + 2]!]
      if (b > r + 12) bluish++
      if (r + g + b < darkest[0]! + darkest[1]! + darkest[2]!) darkest = [r, g, b]
    }
    return { darkest, bluish }
  }, picture.toString('base64'))
  const faint = [0xa9, 0xa0, 0x99]
  expect(clear.bluish).toBe(0)
  expect(Math.hypot(...clear.darkest.map((v, i) => v - faint[i]!))).toBeLessThan(40)
})
