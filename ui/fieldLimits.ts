// Field length limits enforced in code: a browser's own `maxlength` may cut a pasted text in the
// middle of a surrogate pair (or not at all), which would leave half an emoji in a title.
import { cutText } from '../core/rules'

/** The text within `limit` UTF-16 units, with no surrogate pair cut in two at its end. */
export function fitToLimit(text: string, limit: number): string {
  const cut = cutText(text, limit)
  const last = cut.charCodeAt(cut.length - 1)
  // A high surrogate at the very end lost its partner to a cut made elsewhere.
  return last >= 0xd800 && last <= 0xdbff ? cut.slice(0, -1) : cut
}

type Field = HTMLInputElement | HTMLTextAreaElement

function limitOf(target: EventTarget | null): Field | null {
  if (!(target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement)) return null
  return target.maxLength > 0 ? target : null
}

function enforce(event: Event): void {
  const field = limitOf(event.target)
  // While an input method composes, the text is not final; it is checked when composing ends.
  if (!field || (event instanceof InputEvent && event.isComposing)) return
  const fitted = fitToLimit(field.value, field.maxLength)
  if (fitted !== field.value) field.value = fitted
}

/**
 * Keeps every field that declares `maxlength` within it. The listeners run in the capture phase,
 * before the fields' own handlers, so bound values only ever see the fitted text.
 */
export function enforceFieldLimits(root: Document = document): () => void {
  root.addEventListener('input', enforce, true)
  root.addEventListener('compositionend', enforce, true)
  return () => {
    root.removeEventListener('input', enforce, true)
    root.removeEventListener('compositionend', enforce, true)
  }
}
