import { describe, expect, it } from 'vitest'
import { newTodo } from '../core/operations'
import { todo } from '../core/testing'
import { draftOf, editedTask, emptyDraft } from './taskDraft'

describe('the task draft', () => {
  it('gives back a task it was made from, field for field', () => {
    const task = todo({
      title: '买菜',
      notes: '鸡蛋',
      categoryId: 'c1',
      priority: 'high',
      dueDate: '2027-01-03',
    })
    const edited = editedTask(draftOf(task))
    expect(edited).toEqual({
      title: '买菜',
      notes: '鸡蛋',
      categoryId: 'c1',
      priority: 'high',
      dueDate: '2027-01-03',
    })
    // Every field it carries is a member of the task, so a patch of it changes only those.
    for (const key of Object.keys(edited ?? {})) expect(Object.hasOwn(task, key), key).toBe(true)
    expect(Object.keys(draftOf(task))).toEqual(Object.keys(emptyDraft()))
  })

  it('writes what a new task from the empty draft and a title would hold', () => {
    const edited = editedTask({ ...emptyDraft(), title: ' 买菜 ' })
    expect(edited).not.toBeNull()
    const built = newTodo({ title: '买菜' }, 'id', 0, 1)
    for (const [key, value] of Object.entries(edited ?? {}))
      expect(built, key).toHaveProperty(key, value)
  })

  it.each([
    ['empty', ''],
    ['white space only', ' \u3000\n'],
  ])('has nothing to write while the title is %s', (_, title) => {
    expect(editedTask({ ...emptyDraft(), title, notes: 'n' })).toBeNull()
  })

  it('trims the texts and writes null for no category and no date', () => {
    expect(
      editedTask({ title: ' a ', notes: ' b\n', categoryId: '', priority: 'low', dueDate: '' }),
    ).toEqual({ title: 'a', notes: 'b', categoryId: null, priority: 'low', dueDate: null })
  })

  it('reads values of the wrong type in a stored task as none', () => {
    const odd = todo({
      title: 7 as unknown as string,
      notes: null as unknown as string,
      categoryId: 3 as unknown as string,
      priority: 'urgent' as never,
      dueDate: 20270103 as unknown as string,
    })
    expect(draftOf(odd)).toEqual(emptyDraft())
  })
})
