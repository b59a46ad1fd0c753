// Light or dark: the system's choice, or the device's own. The choice belongs to this device (it
// is not a preference that travels with the account or a backup) and is kept in the page's
// storage, where the start-up script in index.html reads it before the first frame is drawn.
import { ref } from 'vue'
import { DARK, LIGHT } from './palette'

export type Appearance = 'system' | 'light' | 'dark'

export const APPEARANCE_KEY = 'tavo-appearance'

export const APPEARANCE_CHOICES: { value: Appearance; text: string }[] = [
  { value: 'system', text: '跟随系统' },
  { value: 'light', text: '浅色' },
  { value: 'dark', text: '深色' },
]

/** The window's bar colour in each appearance: the ground of the icon's tile. */
export const THEME_COLORS = { light: LIGHT.cream[100], dark: DARK.cream[100] } as const

type Storage = Pick<globalThis.Storage, 'getItem' | 'setItem' | 'removeItem'>

function pageStorage(): Storage | undefined {
  try {
    return typeof localStorage === 'undefined' ? undefined : localStorage
  } catch {
    // A browser that gives the page no storage: the system's choice holds.
    return undefined
  }
}

export function readAppearance(storage: Storage | undefined = pageStorage()): Appearance {
  try {
    const value = storage?.getItem(APPEARANCE_KEY)
    return value === 'light' || value === 'dark' ? value : 'system'
  } catch {
    // Storage that refuses reads: as if nothing was chosen.
    return 'system'
  }
}

/** Marks the page with the choice (none for the system's) and gives the bar its colour. */
export function applyAppearance(choice: Appearance, doc: Document = document): void {
  const root = doc.documentElement
  if (choice === 'system') delete root.dataset.appearance
  else root.dataset.appearance = choice
  for (const meta of doc.querySelectorAll<HTMLMetaElement>('meta[name="theme-color"]')) {
    const scheme = meta.media.includes('dark') ? 'dark' : 'light'
    meta.content = THEME_COLORS[choice === 'system' ? scheme : choice]
  }
}

/** The choice on screen; other tabs' choices arrive through the storage event. */
export const appearance = ref<Appearance>('system')

export function setAppearance(choice: Appearance, storage: Storage | undefined = pageStorage()) {
  appearance.value = choice
  applyAppearance(choice)
  try {
    if (choice === 'system') storage?.removeItem(APPEARANCE_KEY)
    else storage?.setItem(APPEARANCE_KEY, choice)
  } catch (error) {
    // Shown for this page's life; the next start follows the system again.
    console.warn('[tavo] cannot keep the appearance', error)
  }
}

/** Follows the choice made in this page's other tabs; returns the removal. */
export function followAppearance(win: Window = window): () => void {
  appearance.value = readAppearance()
  const onStorage = (event: StorageEvent) => {
    if (event.key !== APPEARANCE_KEY && event.key !== null) return
    appearance.value = readAppearance()
    applyAppearance(appearance.value, win.document)
  }
  win.addEventListener('storage', onStorage)
  return () => win.removeEventListener('storage', onStorage)
}
