import { readFile } from 'node:fs/promises'
import sharp from 'sharp'
import { describe, expect, it } from 'vitest'
import { drawIcons, iconDir, INSTALL_ICONS } from '../assets/install-icons.mjs'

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
})
