// The fields a person edits on a task, as the composer and the row's edit area hold them while
// typing. Both screens go through these three functions, so a task field is added here once
// (and its control in TaskFields.vue) rather than in each screen.
import type { Priority, Todo } from '../core'
import { PRIORITIES, textOf, trimText } from '../core'

/** What the composer's `add` and the row's `update` carry: every edited field, always. */
export type EditedTask = Pick<Todo, 'title' | 'notes' | 'categoryId' | 'priority' | 'dueDate'>

/** The edit fields as the form controls bind them: text, with the empty text for "none". */
export interface TaskDraft {
  title: string
  notes: string
  /** A category id, or empty for none. */
  categoryId: string
  priority: Priority
  /** A local date "YYYY-MM-DD", or empty for none. */
  dueDate: string
}

/** The composer's fields when it starts and after each add. */
export function emptyDraft(): TaskDraft {
  return { title: '', notes: '', categoryId: '', priority: 'none', dueDate: '' }
}

/** A task's fields as the edit area starts from them; values of the wrong type read as none. */
export function draftOf(todo: Todo): TaskDraft {
  const { priority } = todo
  return {
    title: textOf(todo.title),
    notes: textOf(todo.notes),
    categoryId: typeof todo.categoryId === 'string' ? todo.categoryId : '',
    priority: PRIORITIES.includes(priority) ? priority : 'none',
    dueDate: typeof todo.dueDate === 'string' ? todo.dueDate : '',
  }
}

/** The fields to write: texts trimmed, empty choices as null. Null while the title is blank. */
export function editedTask(draft: TaskDraft): EditedTask | null {
  const title = trimText(draft.title)
  if (!title) return null
  return {
    title,
    notes: trimText(draft.notes),
    categoryId: draft.categoryId || null,
    priority: draft.priority,
    dueDate: draft.dueDate || null,
  }
}
