// Long lists are drawn in slices as the page scrolls towards their end, so that a list of
// thousands of tasks opens and reacts at once; order and sections are unchanged, and rows the list
// adds itself enter without the slide-in that new tasks get.
import {
  computed,
  nextTick,
  onBeforeUnmount,
  onMounted,
  ref,
  watch,
  type Ref,
  type WatchSource,
} from 'vue'
import type { Todo } from '../../core'
import { afterPaint } from './afterPaint'

const FIRST_SLICE = 30
const SLICE = 60
// How far below the window the end of the drawn rows may be before the next slice is drawn.
const LOOKAHEAD_PX = 400
// The height of the shortest row (a title alone) with the gap below it.
const SHORTEST_ROW_PX = 46
// A first guess at a row's height with its gap: most rows carry a line of chips. A list of shorter
// rows gets the rows it lacks before its first frame is painted (fillWindow).
const USUAL_ROW_PX = 64
// How long a new list stays as first drawn before the rest of its first slice joins it: the frame
// reaches the screen first, and quick typing in the search field draws no rows it would discard.
const SETTLE_MS = 100

/**
 * Rows drawn first for a new list: as many as usual rows fit between the list's top (`top`, in
 * window coordinates, when known) and the window's bottom, at most the first slice; shorter rows
 * are topped up before the frame is painted, and the rest of the first slice follows later.
 */
function onScreenRows(top: number | undefined): number {
  const room = window.innerHeight - Math.max(0, top ?? 0)
  return Math.min(FIRST_SLICE, Math.max(1, Math.ceil(room / USUAL_ROW_PX)))
}

/** `open` and `done` are the view's two sections as core/ sorts them (the done view has no open tasks). */
export function useListSlices(
  open: Ref<readonly Todo[]>,
  done: Ref<readonly Todo[]>,
  /** Anything whose change starts the list again from its first slice. */
  resetOn: WatchSource[],
  /** Where the drawn list starts, in window coordinates; undefined when none is drawn. */
  listTop: () => number | undefined,
) {
  const limit = ref(onScreenRows(undefined))
  const sentinel = ref<HTMLElement | null>(null)
  /** True while a render adds rows of the list itself rather than new tasks: they enter still. */
  const growing = ref(false)

  function setLimit(rows: number) {
    if (rows <= limit.value) return
    limit.value = rows
    growing.value = true
    void nextTick(() => (growing.value = false))
  }

  // A slice keeps its array while it holds the same records, so a change past the rows drawn
  // (a task added at the end of a long list) leaves the drawn rows alone.
  const shownOpen = computed<readonly Todo[]>((last) =>
    sameOrNew(last, open.value.slice(0, limit.value)),
  )
  const openComplete = computed(() => shownOpen.value.length === open.value.length)
  const shownDone = computed<readonly Todo[]>((last) =>
    sameOrNew(
      last,
      openComplete.value
        ? done.value.slice(0, Math.max(0, limit.value - shownOpen.value.length))
        : [],
    ),
  )
  const moreToShow = computed(
    () => shownOpen.value.length < open.value.length || shownDone.value.length < done.value.length,
  )

  // Growing the list waits until the frame that shows the current rows has been drawn, so that
  // what is on screen never waits for rows below it; a new list's first rows stay alone a little
  // longer (SETTLE_MS), unless the page scrolls.
  let cancelAfter: (() => void) | null = null
  let settle = 0
  let fill = 0
  function afterFrame(run: () => void) {
    cancelAfter ??= afterPaint(() => {
      cancelAfter = null
      run()
    })
  }

  /**
   * Runs before a frame of a list still short of its first slice is painted: when the drawn rows
   * end above the window's bottom, rows to fill the rest join them in the same frame.
   */
  function fillWindow() {
    fill = 0
    const el = sentinel.value
    if (!el || limit.value >= FIRST_SLICE || !moreToShow.value) return
    const gap = window.innerHeight - el.getBoundingClientRect().top
    if (gap > 0) setLimit(Math.min(FIRST_SLICE, limit.value + Math.ceil(gap / SHORTEST_ROW_PX)))
  }
  function grow() {
    const el = sentinel.value
    if (!el || !moreToShow.value) return
    if (el.getBoundingClientRect().top < window.innerHeight + LOOKAHEAD_PX) {
      setLimit(limit.value + SLICE)
    }
  }
  function fillFirstSlice() {
    clearTimeout(settle)
    settle = 0
    // Only when there are more rows: a new limit alone would draw the list again for nothing.
    if (limit.value < FIRST_SLICE && moreToShow.value) setLimit(FIRST_SLICE)
  }
  function check() {
    if (limit.value >= FIRST_SLICE) grow()
    else if (moreToShow.value && !settle) settle = window.setTimeout(fillFirstSlice, SETTLE_MS)
  }
  function onScroll() {
    afterFrame(() => (limit.value < FIRST_SLICE ? fillFirstSlice() : grow()))
  }

  watch([limit, open, done], () => {
    void nextTick(() => {
      if (limit.value < FIRST_SLICE && !fill) fill = requestAnimationFrame(fillWindow)
      afterFrame(check)
    })
  })
  watch(resetOn, () => {
    clearTimeout(settle)
    settle = 0
    // Growth the old list asked for (a scroll just before the switch) is not the new list's: it
    // would draw the whole first slice into the new list's first frame.
    cancelAfter?.()
    cancelAfter = null
    // The old list is still drawn here, where the new one will start.
    limit.value = onScreenRows(listTop())
  })

  onMounted(() => {
    window.addEventListener('scroll', onScroll, { passive: true })
    window.addEventListener('resize', onScroll)
  })
  onBeforeUnmount(() => {
    window.removeEventListener('scroll', onScroll)
    window.removeEventListener('resize', onScroll)
    cancelAfter?.()
    cancelAnimationFrame(fill)
    clearTimeout(settle)
  })

  return { sentinel, shownOpen, shownDone, openComplete, moreToShow, growing }
}

/** `next`, or `last` when it holds the same records in the same order. */
function sameOrNew<T>(last: readonly T[] | undefined, next: readonly T[]): readonly T[] {
  return last && sameItems(last, next) ? last : next
}

/** Whether both hold the same things (by identity) in the same order. */
export function sameItems(a: readonly unknown[], b: readonly unknown[]): boolean {
  return a.length === b.length && a.every((item, i) => item === b[i])
}
