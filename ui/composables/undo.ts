// Delete with undo: the last deleted task can be brought back while its notice is shown.
import { onBeforeUnmount, ref } from 'vue'
import { textOf, useTodoStore } from '../../core'

export const UNDO_MS = 5000

export interface UndoItem {
  id: string
  title: string
}

export function useUndo() {
  const todos = useTodoStore()
  const item = ref<UndoItem | null>(null)
  let timer: ReturnType<typeof setTimeout> | undefined

  function stopTimer() {
    clearTimeout(timer)
    timer = undefined
  }

  /** Deletes the task; true when it was found and its notice is now offered. */
  async function remove(id: string): Promise<boolean> {
    const found = todos.todos.find((t) => t.id === id)
    try {
      await todos.remove(id)
    } catch {
      return false
    }
    if (!found) return false
    item.value = { id, title: textOf(found.title) }
    stopTimer()
    timer = setTimeout(() => {
      item.value = null
    }, UNDO_MS)
    return true
  }

  /** Restores the offered task; its id, or null when nothing was restored. */
  async function undo(): Promise<string | null> {
    const current = item.value
    if (!current) return null
    try {
      await todos.restore(current.id)
    } catch {
      return null
    }
    item.value = null
    stopTimer()
    return current.id
  }

  onBeforeUnmount(stopTimer)

  return { item, remove, undo }
}
