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

/** Height of the part of the window that shows, in CSS pixels. */
function visibleHeight(): number {
  return window.visualViewport?.height ?? window.innerHeight
}

function reveal(): void {
  const field = typedField(document.activeElement)
  if (!field) return
  const area = field.closest<HTMLElement>('[data-typing-area]')
  const target = area && area.getBoundingClientRect().height <= visibleHeight() ? area : field
  target.scrollIntoView({ block: 'nearest', inline: 'nearest' })
}

/** Keeps the focused field in sight while the window shrinks under it; touch screens only. */
export function keepTypingInSight(win: Window = window): () => void {
  if (!win.matchMedia(TOUCH).matches) return () => {}
  let lastHeight = visibleHeight()
  let frame = 0
  const onResize = () => {
    const height = visibleHeight()
    const shrank = height < lastHeight
    lastHeight = height
    if (!shrank || frame) return
    // After the layout has followed the new size.
    frame = win.requestAnimationFrame(() => {
      frame = 0
      reveal()
    })
  }
  win.addEventListener('resize', onResize)
  win.visualViewport?.addEventListener('resize', onResize)
  return () => {
    win.removeEventListener('resize', onResize)
    win.visualViewport?.removeEventListener('resize', onResize)
    if (frame) win.cancelAnimationFrame(frame)
  }
}
