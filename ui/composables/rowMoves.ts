// Rows that change place in a list glide there over the list's 220 ms. The positions are read
// once before the change (while the layout from the last frame still holds) and once after it;
// moved rows near the window are animated with the Web Animations API, which needs no forced
// layout in between. Entering and leaving rows are the list's own (components/RowList.ts).
import { onBeforeUpdate, onUpdated } from 'vue'
import { sameItems } from './listSlices'

/** How long a row takes to enter, leave or glide to its new place. */
export const LIST_MS = 220
/** Marks a row on its way out: it has left the layout (style.css) and is no longer a task. */
export const LEAVING = 'list-leave-active'

/**
 * `lists`: the list elements, read at each update (a list may be there or not). `listKey`: what
 * names the lists; when it changes the lists are drawn afresh and no row moves, so nothing is read.
 * `drawn`: everything the rows are drawn from (each list's slice of records, kept while unchanged,
 * and whatever else shapes a row); when none of it changed, no row can move and nothing is read
 * either.
 */
export function useRowMoves(
  lists: (() => Element | null | undefined)[],
  listKey: () => string,
  drawn: () => readonly unknown[],
) {
  let before = new Map<Element, DOMRect>()
  let drawnKey = listKey()
  let drawnFrom = drawn()

  onBeforeUpdate(() => {
    before = new Map()
    if (listKey() !== drawnKey) return
    // An update elsewhere on the screen (a count in the sidebar, a task added past the rows
    // drawn) moves no row. Reading positions then would force a layout of those other changes in
    // the middle of the update, which the desktop app's software drawing pays for with a repaint
    // of a far larger area.
    if (sameItems(drawn(), drawnFrom)) return
    for (const list of lists) {
      for (const row of list()?.children ?? []) {
        if (!row.classList.contains(LEAVING)) before.set(row, row.getBoundingClientRect())
      }
    }
  })

  onUpdated(() => {
    drawnKey = listKey()
    drawnFrom = drawn()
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
        id: 'row-move',
        duration: LIST_MS,
        easing: 'ease',
      })
    }
    before = new Map()
  })
}
