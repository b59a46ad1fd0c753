import { readFile } from 'node:fs/promises'
import sharp from 'sharp'
import { describe, expect, it } from 'vitest'
import {
  drawIcons,
  iconDir,
  imagesOfIco,
  INSTALL_ICONS,
  PAGE_ICONS,
} from '../assets/install-icons.mjs'

const pixels = (bytes: Buffer) =>
  sharp(bytes).ensureAlpha().raw().toBuffer({ resolveWithObject: true })

describe('the install icons', () => {
  it('are the app icon as committed: redrawn from assets/app-icon.svg they match pixel for pixel', async () => {
    const drawn = await drawIcons()
    for (const icon of INSTALL_ICONS) {
      const committed = await readFile(new URL(icon.name, iconDir))
      const [want, have] = await Promise.all(
        [drawn[icon.name]!, committed].map((bytes) =>
          sharp(bytes).ensureAlpha().raw().toBuffer({ resolveWithObject: true }),
        ),
      )
      expect(have!.info, `${icon.name}: run npm run icons`).toMatchObject({
        width: icon.size,
        height: icon.size,
      })
      expect(have!.data.equals(want!.data), `${icon.name}: run npm run icons`).toBe(true)
    }
  })

  it('fill every edge of the maskable one, where a mask may cut, with the tile colour', async () => {
    const icon = INSTALL_ICONS.find((i) => i.purpose === 'maskable')!
    const { data, info } = await sharp(await readFile(new URL(icon.name, iconDir)))
      .ensureAlpha()
      .raw()
      .toBuffer({ resolveWithObject: true })
    const at = (x: number, y: number) => [
      ...data.subarray((y * info.width + x) * 4, (y * info.width + x) * 4 + 4),
    ]
    for (const [x, y] of [
      [0, 0],
      [info.width - 1, 0],
      [0, info.height - 1],
      [info.width - 1, info.height - 1],
      [info.width >> 1, 0],
    ])
      expect(at(x!, y!), `pixel ${x},${y}`).toEqual([0xfd, 0xf8, 0xef, 255])
  })

  it('include the page’s own: a touch icon opaque to its corners, a favicon.ico as drawn', async () => {
    const drawn = await drawIcons()
    const touch = PAGE_ICONS.find((i) => i.purpose === 'opaque')!
    const committed = await readFile(new URL(touch.name, iconDir))
    const { data, info } = await pixels(committed)
    expect(info).toMatchObject({ width: touch.size, height: touch.size })
    expect(data.equals((await pixels(drawn[touch.name]!)).data), 'run npm run icons').toBe(true)
    for (let at = 3; at < data.length; at += 4) if (data[at] !== 255) expect(at).toBe('opaque')

    const favicon = PAGE_ICONS.find((i) => i.purpose === 'favicon')!
    const have = imagesOfIco(await readFile(new URL(favicon.name, iconDir)))
    const want = imagesOfIco(drawn[favicon.name]!)
    expect(have.map((i) => i.size)).toEqual(favicon.sizes)
    for (const [i, image] of have.entries()) {
      const read = await pixels(image.bytes)
      expect(read.info).toMatchObject({ width: image.size, height: image.size })
      expect(read.data.equals((await pixels(want[i]!.bytes)).data), 'run npm run icons').toBe(true)
    }
  })
})
