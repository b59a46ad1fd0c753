// The icons a browser installs Tavo with, drawn from the app icon: `npm run icons` writes them into
// assets/public, where they are committed (the page build then only copies them, so it needs no
// image library; ui/installIcons.test.ts fails when the drawing changed and they were not redrawn).
import { Buffer } from 'node:buffer'
import { readFile, writeFile } from 'node:fs/promises'

const source = new URL('./app-icon.svg', import.meta.url)
export const iconDir = new URL('./public/', import.meta.url)
/** The tile's cream: a maskable icon's background reaches every edge of the mask. */
export const ICON_TILE = '#FDF8EF'

export const INSTALL_ICONS = [
  { name: 'icon-192.png', size: 192, purpose: 'any' },
  { name: 'icon-512.png', size: 512, purpose: 'any' },
  // The check mark and its disc keep inside the central circle every mask leaves visible (80 %).
  { name: 'icon-maskable-512.png', size: 512, purpose: 'maskable' },
]

/**
 * Icons the page names itself: the home-screen icon of iOS, which turns transparent corners
 * black, so it is drawn on the tile; and the favicon.ico browsers ask any site for, at three sizes.
 */
export const PAGE_ICONS = [
  { name: 'apple-touch-icon.png', size: 180, purpose: 'opaque' },
  { name: 'favicon.ico', size: 48, purpose: 'favicon', sizes: [16, 32, 48] },
]

const png = { compressionLevel: 9 }

/** An ICO file holding `images` (PNG bytes, each of the given edge length). */
export function icoOf(images) {
  const header = Buffer.alloc(6 + 16 * images.length)
  header.writeUInt16LE(0, 0)
  header.writeUInt16LE(1, 2)
  header.writeUInt16LE(images.length, 4)
  let offset = header.length
  images.forEach(({ size, bytes }, i) => {
    const at = 6 + 16 * i
    header.writeUInt8(size >= 256 ? 0 : size, at)
    header.writeUInt8(size >= 256 ? 0 : size, at + 1)
    header.writeUInt16LE(1, at + 4)
    header.writeUInt16LE(32, at + 6)
    header.writeUInt32LE(bytes.length, at + 8)
    header.writeUInt32LE(offset, at + 12)
    offset += bytes.length
  })
  return Buffer.concat([header, ...images.map((image) => image.bytes)])
}

/** The PNG images inside an ICO file, with their edge lengths. */
export function imagesOfIco(file) {
  const count = file.readUInt16LE(4)
  return Array.from({ length: count }, (_, i) => {
    const at = 6 + 16 * i
    const size = file.readUInt8(at) || 256
    const length = file.readUInt32LE(at + 8)
    const offset = file.readUInt32LE(at + 12)
    return { size, bytes: file.subarray(offset, offset + length) }
  })
}

/** Each icon's PNG bytes, as `npm run icons` writes them. */
export async function drawIcons() {
  // Loaded only to draw: the page build reads the list above and needs no image library.
  const { generateMaskableAsset, generateTransparentAsset } =
    await import('@vite-pwa/assets-generator/api')
  const svg = await readFile(source)
  const drawn = {}
  for (const icon of INSTALL_ICONS) {
    const size = { width: icon.size, height: icon.size }
    const image =
      icon.purpose === 'maskable'
        ? await generateMaskableAsset('png', svg, size, {
            padding: 0.1,
            resizeOptions: { background: ICON_TILE, fit: 'contain' },
            outputOptions: png,
          })
        : await generateTransparentAsset('png', svg, size, {
            padding: 0,
            resizeOptions: { background: { r: 0, g: 0, b: 0, alpha: 0 }, fit: 'contain' },
            outputOptions: png,
          })
    drawn[icon.name] = await image.toBuffer()
  }
  const transparent = (edge) =>
    generateTransparentAsset(
      'png',
      svg,
      { width: edge, height: edge },
      {
        padding: 0,
        resizeOptions: { background: { r: 0, g: 0, b: 0, alpha: 0 }, fit: 'contain' },
        outputOptions: png,
      },
    ).then((image) => image.toBuffer())
  for (const icon of PAGE_ICONS) {
    if (icon.purpose === 'favicon') {
      const images = []
      for (const size of icon.sizes) images.push({ size, bytes: await transparent(size) })
      drawn[icon.name] = icoOf(images)
    } else {
      const size = { width: icon.size, height: icon.size }
      // The app icon's own rounded tile, on the tile colour to the corners.
      const image = await generateMaskableAsset('png', svg, size, {
        padding: 0,
        resizeOptions: { background: ICON_TILE, fit: 'contain' },
        outputOptions: png,
      })
      drawn[icon.name] = await image.toBuffer()
    }
  }
  return drawn
}

if (process.argv[1] && new URL(`file://${process.argv[1]}`).href === import.meta.url) {
  for (const [name, bytes] of Object.entries(await drawIcons()))
    await writeFile(new URL(name, iconDir), bytes)
}
