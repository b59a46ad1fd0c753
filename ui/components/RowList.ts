// A list of task rows: a row added slides in from the left and a row removed fades out to the
// left, over the list's 220 ms. The animations run through the Web Animations API, so adding or
// removing a row reads no layout or style in the middle of an update (Vue's TransitionGroup read
// every row's position on each render and forced a layout for each leaving row). Rows that change
// place glide there by ui/composables/rowMoves.ts.
import {
  defineComponent,
  getCurrentInstance,
  getTransitionRawChildren,
  h,
  resolveTransitionHooks,
  setTransitionHooks,
  useTransitionState,
  type BaseTransitionProps,
} from 'vue'
import { LEAVING, LIST_MS } from '../composables/rowMoves'

const AWAY: Keyframe = { opacity: 0, transform: 'translateX(-10px)' }
const HERE: Keyframe = { opacity: 1, transform: 'none' }
const TIMING: KeyframeAnimationOptions = { duration: LIST_MS, easing: 'ease' }

const running = new WeakMap<Element, Animation>()

function play(el: Element, id: string, frames: Keyframe[], done: () => void, fill?: FillMode) {
  running.get(el)?.cancel()
  const animation = el.animate(frames, { ...TIMING, id, fill })
  running.set(el, animation)
  // A cancelled animation (the row came back, or a new animation took over) ends the step too.
  animation.onfinish = animation.oncancel = () => {
    if (running.get(el) === animation) running.delete(el)
    done()
  }
}

export default defineComponent({
  name: 'RowList',
  props: {
    /** Off while the list adds rows of its own (slices): those appear without the slide-in. */
    animate: { type: Boolean, default: true },
  },
  setup(props, { slots }) {
    const instance = getCurrentInstance()!
    const state = useTransitionState()
    const hooks: BaseTransitionProps<Element> = {
      onEnter(el, done) {
        if (!props.animate) return done()
        play(el, 'row-enter', [AWAY, HERE], done)
      },
      onEnterCancelled(el) {
        running.get(el)?.cancel()
      },
      onLeave(el, done) {
        el.classList.add(LEAVING)
        if (!props.animate) return done()
        play(el, 'row-leave', [HERE, AWAY], done, 'forwards')
      },
      onLeaveCancelled(el) {
        running.get(el)?.cancel()
        el.classList.remove(LEAVING)
      },
    }
    return () => {
      const rows = slots.default ? getTransitionRawChildren(slots.default()) : []
      for (const row of rows) {
        if (row.key != null) {
          setTransitionHooks(row, resolveTransitionHooks(row, hooks, state, instance))
        }
      }
      return h('div', null, rows)
    }
  },
})
