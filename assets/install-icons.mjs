// The icons a browser installs Tavo with, drawn from the app icon: `npm run icons` writes them into
// assets/public, where they are committed (the page build then only copies them, so it needs no
// image library; ui/installIcons.test.ts fails when the drawing changed and they were not redrawn).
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

const png = { compressionLevel: 9 }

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
  return drawn
}

if (process.argv[1] && new URL(`file://${process.argv[1]}`).href === import.meta.url) {
  for (const [name, bytes] of Object.entries(await drawIcons()))
    await writeFile(new URL(name, iconDir), bytes)
}
