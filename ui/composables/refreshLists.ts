import { useCategoryStore, useTodoStore } from '../../core'

/** Reads the tasks and categories again, after a change the stores did not make themselves. */
export function useRefreshLists(): () => Promise<unknown> {
  const todos = useTodoStore()
  const categories = useCategoryStore()
  return () => Promise.all([todos.refresh(), categories.refresh()])
}
