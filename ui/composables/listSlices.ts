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

export function useListSlices(
  view: Ref<ViewKey>,
  open: Ref<readonly Todo[]>,
  done: Ref<readonly Todo[]>,
  /** Anything whose change starts the list again from its first slice. */
  resetOn: WatchSource[],
) {
  const limit = ref(FIRST_SLICE)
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

  let frame = 0
  function check() {
    frame = 0
    const el = sentinel.value
    if (!el || !moreToShow.value) return
    if (el.getBoundingClientRect().top < window.innerHeight + LOOKAHEAD_PX) limit.value += SLICE
  }
  function scheduleCheck() {
    if (!frame) frame = requestAnimationFrame(check)
  }

  watch([limit, open, done], () => void nextTick(scheduleCheck))
  watch(resetOn, () => {
    limit.value = FIRST_SLICE
  })

  onMounted(() => {
    window.addEventListener('scroll', scheduleCheck, { passive: true })
    window.addEventListener('resize', scheduleCheck)
  })
  onBeforeUnmount(() => {
    window.removeEventListener('scroll', scheduleCheck)
    window.removeEventListener('resize', scheduleCheck)
    if (frame) cancelAnimationFrame(frame)
  })

  return { sentinel, shownOpen, shownDone, openComplete, moreToShow }
}
