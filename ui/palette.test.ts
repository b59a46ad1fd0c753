import { describe, expect, it } from 'vitest'
import { DARK, LIGHT, contrastRatio, over, paletteEntries, type Palette } from './palette'

/** A colour of the palette by utility name, "white/80" being white at 80 % over `ground`. */
function colour(palette: Palette, name: string, ground?: string): string {
  const [token, percent] = name.split('/') as [string, string | undefined]
  const hex = new Map(paletteEntries(palette)).get(token)
  if (!hex) throw new Error(`no colour ${token}`)
  return percent === undefined ? hex : over(hex, Number(percent) / 100, ground!)
}

/** Grounds as drawn: a translucent one over what lies beneath it ("white/80 on cream-50"). */
function groundOf(palette: Palette, name: string): string {
  const [top, beneath] = name.split(' on ') as [string, string | undefined]
  return beneath ? colour(palette, top, colour(palette, beneath)) : colour(palette, top)
}

const NEUTRAL_GROUNDS = [
  'cream-50',
  'cream-100',
  'cream-200',
  'white',
  'white/80 on cream-50',
  'white/70 on cream-50',
  'white/70 on mint-50',
  'cream-50/95 on cream-50',
  'mint-50',
]

// Each text colour with the grounds the screens draw it on.
const TEXT_ON: [string, string[]][] = [
  ['ink', [...NEUTRAL_GROUNDS, 'butter-50', 'lilac-50', 'peach-50']],
  ['ink-soft', [...NEUTRAL_GROUNDS, 'butter-50', 'lilac-50']],
  ['ink-faint', NEUTRAL_GROUNDS],
  ['mint-600', [...NEUTRAL_GROUNDS]],
  ['mint-500', ['cream-50', 'mint-50', 'white']],
  ['peach-600', ['peach-50', 'cream-50', 'white', 'mint-50', 'cream-100']],
  ['butter-600', ['butter-50', 'cream-50', 'white']],
  ['sky-600', ['sky-50', 'cream-50', 'white']],
  ['lilac-600', ['lilac-50', 'lilac-100', 'cream-50', 'white']],
  ['white', ['mint-500', 'mint-600', 'peach-500', 'peach-600', 'ink', 'lilac-500']],
  ['white/70', ['ink']],
  ['mint-300', ['ink']],
]

describe('the dark palette', () => {
  it('has every colour the light one has, by the same names', () => {
    expect(paletteEntries(DARK).map(([name]) => name)).toEqual(
      paletteEntries(LIGHT).map(([name]) => name),
    )
  })

  it.each(TEXT_ON)('draws %s at 4.5:1 or more on each of its grounds', (text, grounds) => {
    const low = grounds
      .map((name) => {
        const ground = groundOf(DARK, name)
        return { name, ratio: contrastRatio(colour(DARK, text, ground), ground) }
      })
      .filter(({ ratio }) => ratio < 4.5)
      .map(({ name, ratio }) => `${name} ${ratio.toFixed(2)}`)
    expect(low).toEqual([])
  })
})

describe('contrastRatio', () => {
  it.each<[string, string, number]>([
    ['#000000', '#FFFFFF', 21],
    ['#FFFFFF', '#FFFFFF', 1],
    ['#777777', '#FFFFFF', 4.48],
    ['#4A4540', '#FFFCF7', 9.26],
  ])('%s on %s is %s:1', (a, b, ratio) => {
    expect(contrastRatio(a, b)).toBeCloseTo(ratio, 1)
  })
})
