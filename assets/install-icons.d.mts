export interface InstallIcon {
  name: string
  size: number
  purpose: 'any' | 'maskable'
}
export const INSTALL_ICONS: InstallIcon[]
export const iconDir: URL
export const ICON_TILE: string
export function drawIcons(): Promise<Record<string, Buffer>>
