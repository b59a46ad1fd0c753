// The theme's two palettes under one set of names. The light one is the theme as designed; the
// dark one gives every name the same role on a dark ground: grounds become dark and warm, text
// light, accents keep their hue (the solid 500 shades stay as they are), the pale 50/100 shades
// turn into tints of the dark ground, and the 600 shades used as text become lighter than the
// 500s so that they read on those tints. `white` is the raised surface (fields, selected items)
// and the text on solid accents, so in the dark it is the surface colour; `ink` is the undo
// notice's ground, light in the dark. Every text colour of the dark palette stands at least
// 4.5:1 against each ground it is drawn on (ui/palette.test.ts holds the pairs).
import { COLOR_SWATCHES } from '../core/records'

export type Palette = {
  white: string
  black: string
  cream: Record<'50' | '100' | '200' | '300', string>
  ink: Record<'DEFAULT' | 'soft' | 'faint', string>
  mint: Record<'50' | '100' | '300' | '500' | '600', string>
  peach: Record<'50' | '500' | '600', string>
  butter: Record<'50' | '500' | '600', string>
  lilac: Record<'50' | '100' | '300' | '500' | '600', string>
  sky: Record<'50' | '500' | '600', string>
}

export const LIGHT: Palette = {
  white: '#FFFFFF',
  black: '#000000',
  cream: { 50: '#FFFCF7', 100: '#FDF8EF', 200: '#F7EDE0', 300: '#EFE0CE' },
  ink: { DEFAULT: '#4A4540', soft: '#7A736C', faint: '#A9A099' },
  mint: { 50: '#F0FAF5', 100: '#DFF2E8', 300: '#A8D8C0', 500: COLOR_SWATCHES.mint, 600: '#5EAE8D' },
  peach: { 50: '#FFF4F1', 500: COLOR_SWATCHES.peach, 600: '#D98273' },
  butter: { 50: '#FFFAEB', 500: COLOR_SWATCHES.butter, 600: '#D2AE4A' },
  lilac: {
    50: '#F7F4FC',
    100: '#EDE6F7',
    300: '#D3C4EA',
    500: COLOR_SWATCHES.lilac,
    600: '#9E86C7',
  },
  sky: { 50: '#F1F8FC', 500: COLOR_SWATCHES.sky, 600: '#6FA5C2' },
}

export const DARK: Palette = {
  white: '#2A2622',
  black: '#000000',
  cream: { 50: '#1C1A17', 100: '#23201D', 200: '#2F2B27', 300: '#4A443E' },
  ink: { DEFAULT: '#EFE8E0', soft: '#CFC6BC', faint: '#ADA397' },
  mint: { 50: '#1C2A24', 100: '#2B4639', 300: '#2E6F54', 500: COLOR_SWATCHES.mint, 600: '#97D8BA' },
  peach: { 50: '#36221E', 500: COLOR_SWATCHES.peach, 600: '#F5B7AB' },
  butter: { 50: '#2F2816', 500: COLOR_SWATCHES.butter, 600: '#EFD58A' },
  lilac: {
    50: '#27222F',
    100: '#312A3D',
    300: '#5E4F7D',
    500: COLOR_SWATCHES.lilac,
    600: '#CFC0EB',
  },
  sky: { 50: '#1A262E', 500: COLOR_SWATCHES.sky, 600: '#ABD3E7' },
}

/** Every colour by its utility name ("cream-50", "ink", "ink-soft"), in lower-case hex. */
export function paletteEntries(palette: Palette): [string, string][] {
  const out: [string, string][] = []
  for (const [family, value] of Object.entries(palette)) {
    if (typeof value === 'string') out.push([family, value.toLowerCase()])
    else
      for (const [shade, hex] of Object.entries(value as Record<string, string>))
        out.push([shade === 'DEFAULT' ? family : `${family}-${shade}`, hex.toLowerCase()])
  }
  return out
}

/** "#RRGGBB" as the channels a CSS variable holds ("255 252 247"). */
export function channels(hex: string): string {
  const n = Number.parseInt(hex.slice(1), 16)
  return `${(n >> 16) & 255} ${(n >> 8) & 255} ${n & 255}`
}

function luminance(hex: string): number {
  const [r, g, b] = channels(hex)
    .split(' ')
    .map((c) => {
      const v = Number(c) / 255
      return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4
    }) as [number, number, number]
  return 0.2126 * r + 0.7152 * g + 0.0722 * b
}

/** WCAG 2 contrast ratio of two opaque colours. */
export function contrastRatio(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number]
  return (hi + 0.05) / (lo + 0.05)
}

/** `top` at `alpha` laid over the opaque `ground`, as the screen shows it. */
export function over(top: string, alpha: number, ground: string): string {
  const t = channels(top).split(' ').map(Number)
  const g = channels(ground).split(' ').map(Number)
  return `#${t
    .map((c, i) => Math.round(c * alpha + g[i]! * (1 - alpha)))
    .map((c) => c.toString(16).padStart(2, '0'))
    .join('')}`
}
