import { readFile } from 'node:fs/promises'
import { describe, expect, it } from 'vitest'
import { APPEARANCE_KEY, THEME_COLORS, readAppearance } from './appearance'
import { DARK, LIGHT } from './palette'

function storage(entries: Record<string, string> = {}, failing = false) {
  const items = new Map(Object.entries(entries))
  return {
    getItem(key: string) {
      if (failing) throw new Error('SecurityError')
      return items.get(key) ?? null
    },
    setItem: (key: string, value: string) => void items.set(key, value),
    removeItem: (key: string) => void items.delete(key),
  }
}

describe('the appearance', () => {
  it.each<[string, ReturnType<typeof storage> | undefined, string]>([
    ['nothing stored', storage(), 'system'],
    ['light', storage({ [APPEARANCE_KEY]: 'light' }), 'light'],
    ['dark', storage({ [APPEARANCE_KEY]: 'dark' }), 'dark'],
    ['a value of another version', storage({ [APPEARANCE_KEY]: 'sepia' }), 'system'],
    ['storage that refuses reads', storage({}, true), 'system'],
    ['no storage at all', undefined, 'system'],
  ])('reads %s as %s', (_name, kept, want) => {
    expect(readAppearance(kept)).toBe(want)
  })

  it('is set before the first frame with the palette’s own colours', async () => {
    const html = await readFile(new URL('../index.html', import.meta.url), 'utf8')
    const lower = html.toLowerCase()
    expect(html).toContain(`localStorage.getItem('${APPEARANCE_KEY}')`)
    expect(THEME_COLORS).toEqual({ light: LIGHT.cream[100], dark: DARK.cream[100] })
    for (const colour of [LIGHT.cream[100], DARK.cream[100], LIGHT.cream[50], DARK.cream[50]])
      expect(lower).toContain(colour.toLowerCase())
    expect(html).toMatch(/theme-color" content="#FDF8EF" media="\(prefers-color-scheme: light\)"/)
    expect(html).toMatch(/theme-color" content="#23201D" media="\(prefers-color-scheme: dark\)"/)
  })
})
