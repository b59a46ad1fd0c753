// Rows that change place in a list glide there over the list's 220 ms. The positions are read
// once before the change (while the layout from the last frame still holds) and once after it;
// moved rows near the window are animated with the Web Animations API, which needs no forced
// layout in between. Entering and leaving rows are TransitionGroup's, whose own move handling is
// left off (its move class has no transition).
import { onBeforeUpdate, onUpdated } from 'vue'

const MOVE_MS = 220
const LEAVING = 'list-leave-active'

/**
 * `lists`: the list elements, read at each update (a list may be there or not). `listKey`: what
 * names the lists; when it changes the lists are drawn afresh and no row moves, so nothing is read.
 */
export function useRowMoves(lists: (() => Element | null | undefined)[], listKey: () => string) {
  let before = new Map<Element, DOMRect>()
  let drawnKey = listKey()

  onBeforeUpdate(() => {
    before = new Map()
    if (listKey() !== drawnKey) return
    for (const list of lists) {
      for (const row of list()?.children ?? []) {
        if (!row.classList.contains(LEAVING)) before.set(row, row.getBoundingClientRect())
      }
    }
  })

  onUpdated(() => {
    drawnKey = listKey()
    const height = window.innerHeight
    for (const [row, old] of before) {
      if (!row.isConnected || row.classList.contains(LEAVING)) continue
      const now = row.getBoundingClientRect()
      const dx = old.left - now.left
      const dy = old.top - now.top
      if (!dx && !dy) continue
      // A row off screen before and after the change has no move to see.
      if ((old.bottom < 0 && now.bottom < 0) || (old.top > height && now.top > height)) continue
      row.animate([{ transform: `translate(${dx}px, ${dy}px)` }, { transform: 'none' }], {
        duration: MOVE_MS,
        easing: 'ease',
      })
    }
    before = new Map()
  })
}
