// Long lists are drawn in slices as the page scrolls towards their end, so that a list of
// thousands of tasks opens and reacts at once; order, sections and transitions are unchanged.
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
import type { Todo, ViewKey } from '../../core'

const FIRST_SLICE = 30
const SLICE = 60
// How far below the window the end of the drawn rows may be before the next slice is drawn.
const LOOKAHEAD_PX = 400
// The height of the shortest row (a title alone) with the gap below it.
const SHORTEST_ROW_PX = 46

/**
 * Rows drawn in the first frame of a new list: as many as the window can show even with the
 * shortest rows (at most the first slice); the rest of the first slice follows once they are on
 * screen.
 */
function onScreenRows(): number {
  return Math.min(FIRST_SLICE, Math.max(1, Math.ceil(window.innerHeight / SHORTEST_ROW_PX)))
}

export function useListSlices(
  view: Ref<ViewKey>,
  open: Ref<readonly Todo[]>,
  done: Ref<readonly Todo[]>,
  /** Anything whose change starts the list again from its first slice. */
  resetOn: WatchSource[],
) {
  const limit = ref(onScreenRows())
  const sentinel = ref<HTMLElement | null>(null)

  const showsOpen = computed(() => view.value !== 'done')
  const shownOpen = computed(() => (showsOpen.value ? open.value.slice(0, limit.value) : []))
  const openComplete = computed(
    () => !showsOpen.value || shownOpen.value.length === open.value.length,
  )
  const shownDone = computed(() =>
    openComplete.value
      ? done.value.slice(0, Math.max(0, limit.value - shownOpen.value.length))
      : [],
  )
  const moreToShow = computed(
    () =>
      (showsOpen.value && shownOpen.value.length < open.value.length) ||
      shownDone.value.length < done.value.length,
  )

  // Growing the list waits until the frame that shows the current rows has been drawn, so that
  // what is on screen never waits for rows below it.
  let frame = 0
  let timer = 0
  function afterFrame(run: () => void) {
    if (frame || timer) return
    frame = requestAnimationFrame(() => {
      frame = 0
      timer = window.setTimeout(() => {
        timer = 0
        run()
      }, 0)
    })
  }

  function check() {
    if (limit.value < FIRST_SLICE) {
      // Only when there are more rows: a new limit alone would draw the list again for nothing.
      if (moreToShow.value) limit.value = FIRST_SLICE
      return
    }
    const el = sentinel.value
    if (!el || !moreToShow.value) return
    if (el.getBoundingClientRect().top < window.innerHeight + LOOKAHEAD_PX) limit.value += SLICE
  }
  function scheduleCheck() {
    afterFrame(check)
  }

  watch([limit, open, done], () => void nextTick(scheduleCheck))
  watch(resetOn, () => {
    limit.value = onScreenRows()
  })

  onMounted(() => {
    window.addEventListener('scroll', scheduleCheck, { passive: true })
    window.addEventListener('resize', scheduleCheck)
  })
  onBeforeUnmount(() => {
    window.removeEventListener('scroll', scheduleCheck)
    window.removeEventListener('resize', scheduleCheck)
    cancelAnimationFrame(frame)
    clearTimeout(timer)
  })

  return { sentinel, shownOpen, shownDone, openComplete, moreToShow }
}
