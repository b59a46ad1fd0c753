// Delete with undo: the last deleted task can be brought back while its notice is shown. The
// notice's time runs only while neither focus nor the pointer is on it, so nobody loses the
// chance to undo while reading or reaching it.
import { onBeforeUnmount, ref } from 'vue'
import { textOf, useNoticeStore, useTodoStore } from '../../core'
import { messageOf } from '../messages'

export const UNDO_MS = 5000

export interface UndoItem {
  id: string
  title: string
}

export type UndoHold = 'focus' | 'pointer'

export function useUndo() {
  const todos = useTodoStore()
  const notices = useNoticeStore()
  const item = ref<UndoItem | null>(null)
  const holds = new Set<UndoHold>()
  let timer: ReturnType<typeof setTimeout> | undefined
  let remaining = UNDO_MS
  let startedAt = 0

  function stopTimer() {
    clearTimeout(timer)
    timer = undefined
  }

  function runTimer() {
    stopTimer()
    if (!item.value || holds.size > 0) return
    startedAt = Date.now()
    timer = setTimeout(() => {
      timer = undefined
      item.value = null
      holds.clear()
    }, remaining)
  }

  /** Focus or the pointer came onto the notice (`on`) or left it. */
  function hold(kind: UndoHold, on: boolean) {
    const wasHeld = holds.size > 0
    if (on) holds.add(kind)
    else holds.delete(kind)
    if (!wasHeld && holds.size > 0 && timer !== undefined) {
      remaining = Math.max(0, remaining - (Date.now() - startedAt))
      stopTimer()
    } else if (wasHeld && holds.size === 0) {
      runTimer()
    }
  }

  /** Deletes the task; true when it was found and its notice is now offered. */
  async function remove(id: string): Promise<boolean> {
    const found = todos.todos.find((t) => t.id === id)
    try {
      await todos.remove(id)
    } catch (error) {
      notices.show(messageOf(error, '删除失败，请重试'))
      return false
    }
    if (!found) return false
    item.value = { id, title: textOf(found.title) }
    remaining = UNDO_MS
    runTimer()
    return true
  }

  /** Restores the offered task; its id, or null when nothing was restored. */
  async function undo(): Promise<string | null> {
    const current = item.value
    if (!current) return null
    try {
      await todos.restore(current.id)
    } catch (error) {
      notices.show(messageOf(error, '撤销失败，请重试'))
      return null
    }
    item.value = null
    holds.clear()
    stopTimer()
    return current.id
  }

  onBeforeUnmount(stopTimer)

  return { item, remove, undo, hold }
}
