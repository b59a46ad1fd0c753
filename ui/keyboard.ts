// The on-screen keyboard of a phone takes the lower part of the window. Browsers bring a field
// into view as it takes focus, but not when the keyboard opens or grows a moment later; the
// window (interactive-widget=resizes-content, index.html) or only its visible part then shrinks
// under the field. On such a shrink the field being typed in is brought back into sight, with
// the area it belongs to (a task's edit area, the composer) when that fits, so that its buttons
// stay within reach.

const NOT_TYPED = [
  'checkbox',
  'radio',
  'file',
  'button',
  'submit',
  'reset',
  'range',
  'color',
  'date',
]
const TOUCH = '(pointer: coarse)'

function typedField(el: Element | null): HTMLElement | null {
  if (el instanceof HTMLTextAreaElement) return el
  return el instanceof HTMLInputElement && !NOT_TYPED.includes(el.type) ? el : null
}

/** Height of the part of the window that shows at the page's own scale, in CSS pixels. */
function visibleHeight(win: Window): number {
  const view = win.visualViewport
  return view ? view.height * view.scale : win.innerHeight
}

// What an open keyboard takes at least; the browser's own bars come and go by less.
const KEYBOARD_MIN = 120

function reveal(win: Window): void {
  const field = typedField(win.document.activeElement)
  if (!field) return
  const area = field.closest<HTMLElement>('[data-typing-area]')
  const target = area && area.getBoundingClientRect().height <= visibleHeight(win) ? area : field
  target.scrollIntoView({ block: 'nearest', inline: 'nearest' })
}

/**
 * Keeps the focused field in sight while the window shrinks under it, and marks the page with
 * `data-keyboard` while the keyboard is up (ui/style.css hides the bottom bar then). The mark
 * goes when the window has its height back, not when the field loses focus: a tap on a button
 * just above the keyboard blurs the field first, and a bar drawn at that moment would take the
 * tap. Touch screens only.
 */
export function keepTypingInSight(win: Window = window): () => void {
  if (!win.matchMedia(TOUCH).matches) return () => {}
  const root = win.document.documentElement
  let width = win.innerWidth
  let fullHeight = visibleHeight(win)
  let lastHeight = fullHeight
  let frame = 0
  const onResize = () => {
    const height = visibleHeight(win)
    if (win.innerWidth !== width) {
      // Turned: the full height is that of the new shape.
      width = win.innerWidth
      fullHeight = height
    }
    fullHeight = Math.max(fullHeight, height)
    const shrank = height < lastHeight
    lastHeight = height
    if (height > fullHeight - KEYBOARD_MIN) delete root.dataset.keyboard
    else if (typedField(win.document.activeElement)) root.dataset.keyboard = 'open'
    if (!shrank || frame) return
    // After the layout has followed the new size.
    frame = win.requestAnimationFrame(() => {
      frame = 0
      reveal(win)
    })
  }
  win.addEventListener('resize', onResize)
  win.visualViewport?.addEventListener('resize', onResize)
  return () => {
    win.removeEventListener('resize', onResize)
    win.visualViewport?.removeEventListener('resize', onResize)
    if (frame) win.cancelAnimationFrame(frame)
    delete root.dataset.keyboard
  }
}
