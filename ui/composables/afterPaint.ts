// Work that waits until the next frame has been painted.
import { ReactiveEffect, onScopeDispose, shallowRef, type Ref } from 'vue'

/** Runs `run` once the next frame has been painted; returns what cancels it. */
export function afterPaint(run: () => void): () => void {
  let timer = 0
  const frame = requestAnimationFrame(() => {
    timer = window.setTimeout(run, 0)
  })
  return () => {
    cancelAnimationFrame(frame)
    clearTimeout(timer)
  }
}

/** Runs `run` at the start of the frame after the next one, so the next frame is drawn without it. */
export function frameAfterNext(run: () => void): () => void {
  let inner = 0
  const outer = requestAnimationFrame(() => {
    inner = requestAnimationFrame(run)
  })
  return () => {
    cancelAnimationFrame(outer)
    cancelAnimationFrame(inner)
  }
}

/**
 * `source`'s value, brought up to date only in the frame after the one that shows a change
 * elsewhere (and worked out only then). For parts of the screen far from where a change is shown,
 * such as the sidebar beside the lists: a frame repaints the box around everything that changed
 * in it, and in software drawing that box's size is what a frame costs.
 */
export function shownAfterPaint<T>(source: () => T): Readonly<Ref<T>> {
  let cancel: (() => void) | null = null
  const reader = new ReactiveEffect(source)
  // A change only marks the value as out of date; it is read again once the frame is painted.
  reader.scheduler = () => {
    cancel ??= frameAfterNext(() => {
      cancel = null
      shown.value = reader.run()
    })
  }
  const shown = shallowRef(reader.run())
  onScopeDispose(() => {
    cancel?.()
    reader.stop()
  })
  return shown
}
