// Where keyboard focus goes around overlays and rows. Overlays are modal: opening one moves focus
// into it, Tab and Shift+Tab go round inside the top one, and closing it gives focus back to the
// control that opened it. No key closes an overlay.
import { LEAVING } from './composables/rowMoves'

const CONTROLS = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',')

const NOT_FIELDS = ['checkbox', 'radio', 'file', 'button', 'submit', 'reset', 'range', 'color']

function shown(el: Element): boolean {
  return el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden'
}

/** The controls inside `root` that Tab reaches, in document order. */
export function tabbables(root: Element): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(CONTROLS)].filter(
    (el) => el.tabIndex >= 0 && shown(el),
  )
}

function isField(el: HTMLElement): boolean {
  if (el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) return true
  return el instanceof HTMLInputElement && !NOT_FIELDS.includes(el.type)
}

/** Focuses `el` when it is still on the page and can take focus; true when it did. */
export function focusIfPossible(el: Element | null | undefined): boolean {
  if (!(el instanceof HTMLElement) || !el.isConnected || !shown(el)) return false
  el.focus()
  return document.activeElement === el
}

interface OpenOverlay {
  root: HTMLElement
  opener: Element | null
}

const stack: OpenOverlay[] = []
// Openers outlive their overlay: a dialog opened from a control of an overlay that closed at the
// same moment (the settings panel) gives focus back to what opened that overlay.
const openers = new WeakMap<Element, Element | null>()

function top(): OpenOverlay | undefined {
  for (let i = stack.length - 1; i >= 0; i--) {
    const entry = stack[i] as OpenOverlay
    // A layer hidden by the layout (the category sheet in a wide window) holds nothing.
    if (shown(entry.root)) return entry
  }
  return undefined
}

function onKeydown(event: KeyboardEvent) {
  if (event.key !== 'Tab' || event.defaultPrevented) return
  const entry = top()
  if (!entry) return
  const controls = tabbables(entry.root)
  const first = controls[0]
  const last = controls[controls.length - 1]
  const active = document.activeElement
  if (!first || !last) {
    event.preventDefault()
    return
  }
  const inside = active instanceof Node && entry.root.contains(active)
  if (!inside || (event.shiftKey && active === first) || (!event.shiftKey && active === last)) {
    event.preventDefault()
    ;(event.shiftKey ? last : first).focus()
  }
}

function onFocusin(event: FocusEvent) {
  const entry = top()
  if (!entry || !(event.target instanceof Node) || entry.root.contains(event.target)) return
  tabbables(entry.root)[0]?.focus()
}

let listening = false
function listen() {
  if (listening) return
  listening = true
  document.addEventListener('keydown', onKeydown)
  document.addEventListener('focusin', onFocusin)
}

/**
 * An overlay has opened with `root` drawn: remember what had focus and move focus to its first
 * field (`prefer` "field"), else, or with `prefer` "control", to its first control.
 */
export function overlayOpened(root: HTMLElement, prefer: 'field' | 'control' = 'field') {
  listen()
  const active = document.activeElement
  const opener = active && active !== document.body ? active : null
  openers.set(root, opener)
  stack.push({ root, opener })
  const controls = tabbables(root)
  const target = (prefer === 'field' ? controls.find(isField) : undefined) ?? controls[0]
  if (target) target.focus()
  else {
    root.tabIndex = -1
    root.focus()
  }
}

/** An overlay is closing: give focus back to its opener when focus was inside it or lost. */
export function overlayClosed(root: HTMLElement) {
  const at = stack.findIndex((e) => e.root === root)
  if (at < 0) return
  const [entry] = stack.splice(at, 1)
  const active = document.activeElement
  const focusLost = !active || active === document.body || root.contains(active)
  if (!focusLost) return
  let opener = entry?.opener ?? null
  const seen = new Set<Element>()
  while (opener && !seen.has(opener)) {
    if (focusIfPossible(opener)) return
    seen.add(opener)
    const host = opener.closest('[data-overlay]')
    opener = host ? (openers.get(host) ?? null) : null
  }
  const below = top()
  if (below) tabbables(below.root)[0]?.focus()
}

const LIVE_ROW = `[data-task-id]:not(.${LEAVING})`

/** Where focus sits in the task lists: the row's task, which control, and the row's place. */
export interface TaskFocus {
  id: string
  part: string
  list: string | null
  index: number
}

export function taskFocus(): TaskFocus | null {
  const active = document.activeElement
  const row = active?.closest('[data-task-id]')
  if (!active || !row) return null
  const list = row.closest('[role="list"]')
  const rows = list ? [...list.querySelectorAll(LIVE_ROW)] : []
  return {
    id: row.getAttribute('data-task-id') ?? '',
    part: active.closest('[data-part]')?.getAttribute('data-part') ?? 'check',
    list: list?.getAttribute('aria-label') ?? null,
    index: rows.indexOf(row),
  }
}

function rowControl(row: Element | null | undefined, part: string): HTMLElement | null {
  if (!row) return null
  return (
    row.querySelector<HTMLElement>(`[data-part="${part}"]`) ??
    row.querySelector<HTMLElement>('[data-part="check"]')
  )
}

/** Focuses `part` of the task's row, wherever it is drawn now; true when it did. */
export function focusTask(id: string, part: string): boolean {
  const row = [...document.querySelectorAll(LIVE_ROW)].find(
    (r) => r.getAttribute('data-task-id') === id,
  )
  return focusIfPossible(rowControl(row, part))
}

/**
 * After a change to the task that held focus (`before`): when focus was lost (its row left the
 * list or moved to the other one), put it on the task's row where it is now, else on the row that
 * took its place, else on the one above, else on the composer.
 */
export function keepTaskFocus(before: TaskFocus | null) {
  if (!before) return
  const active = document.activeElement
  const lost = !active || active === document.body || !!active.closest(`.${LEAVING}, [inert]`)
  if (!lost) return
  if (focusTask(before.id, before.part)) return
  const list = before.list
    ? document.querySelector(`[role="list"][aria-label="${before.list}"]`)
    : null
  const rows = list ? [...list.querySelectorAll(LIVE_ROW)] : []
  const neighbour = rows[before.index] ?? rows[before.index - 1]
  if (focusIfPossible(rowControl(neighbour, before.part))) return
  focusIfPossible(document.querySelector('[data-composer-title]'))
}
