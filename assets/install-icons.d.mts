export interface InstallIcon {
  name: string
  size: number
  purpose: 'any' | 'maskable'
}
export const INSTALL_ICONS: InstallIcon[]
export interface PageIcon {
  name: string
  size: number
  purpose: 'opaque' | 'favicon'
  sizes?: number[]
}
export const PAGE_ICONS: PageIcon[]
export function icoOf(images: { size: number; bytes: Buffer }[]): Buffer
export function imagesOfIco(file: Buffer): { size: number; bytes: Buffer }[]
export const iconDir: URL
export const ICON_TILE: string
export function drawIcons(): Promise<Record<string, Buffer>>
