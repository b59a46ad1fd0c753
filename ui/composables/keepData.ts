import { watch } from 'vue'
import { useTodoStore } from '../../core'
import { usePersistenceStore } from '../../core/persistence'

/** Once there are tasks to lose, asks the browser to keep the page's data (the store asks once). */
export function useKeepData(): void {
  const todos = useTodoStore()
  const persistence = usePersistenceStore()
  watch(
    () => todos.todos.length > 0,
    (hasTasks) => {
      if (hasTasks) void persistence.askToKeep()
    },
    { immediate: true },
  )
}
