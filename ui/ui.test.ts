import { describe, expect, it } from 'vitest'
import { category } from '../core/testing'
import { pathsOf } from './icons'
import { localDateTime, messageOf } from './messages'
import { colorStyle, priorityStyle } from './theme'
import { viewTitle } from './views'

const cat = (id: string, name: unknown) => category(id, { name: name as string, order: 1 })

describe('viewTitle', () => {
  const categories = [cat('a1', '工作'), cat('b2', 42)]
  it.each([
    ['today', '今天', '先做眼前这一件，其他的慢慢来。'],
    ['upcoming', '即将到来', '提前看一眼，心里就从容些。'],
    ['done', '已完成', '每一件划掉的小事，都值得被看见。'],
    ['all', '全部任务', '所有小事都在这里，不急不慌。'],
    ['cat:a1', '工作', '专注在这一类事情上。'],
    // A name of another type reads as empty text; a removed category falls back to "分类".
    ['cat:b2', '', '专注在这一类事情上。'],
    ['cat:gone', '分类', '专注在这一类事情上。'],
    ['toString', '分类', '专注在这一类事情上。'],
  ])('%s', (view, title, subtitle) => {
    expect(viewTitle(view, categories)).toEqual({ title, subtitle })
  })
})

describe('style lookups', () => {
  it.each([
    ['peach', 'bg-peach-500', 'bg-peach-50 text-peach-600'],
    ['sky', 'bg-sky-500', 'bg-sky-50 text-sky-600'],
    ['crimson', 'bg-cream-300', 'bg-cream-100 text-ink-soft'],
    [7, 'bg-cream-300', 'bg-cream-100 text-ink-soft'],
    ['constructor', 'bg-cream-300', 'bg-cream-100 text-ink-soft'],
  ])('colour %s', (color, dot, chip) => {
    expect(colorStyle(color)).toMatchObject({ dot, chip })
  })

  it.each([
    ['none', null],
    ['urgent', null],
    [undefined, null],
    ['high', '高'],
    ['low', '低'],
  ])('priority %s', (priority, label) => {
    expect(priorityStyle(priority)?.label ?? null).toBe(label)
  })

  it('draws nothing for an icon outside the set', () => {
    expect(pathsOf('nope')).toEqual([])
    expect(pathsOf('hasOwnProperty')).toEqual([])
    expect(pathsOf('check')).toEqual(['m5 12.5 4.5 4.5L19 7.5'])
  })
})

describe('messages', () => {
  it.each([
    [new Error('无法连接服务器'), '无法连接服务器'],
    [new Error(''), '兜底'],
    ['文字', '文字'],
    [{ message: '对象' }, '对象'],
    [{ message: 3 }, '兜底'],
    [null, '兜底'],
    [undefined, '兜底'],
  ])('%o', (error, shown) => {
    expect(messageOf(error, '兜底')).toBe(shown)
  })

  it('writes local date and time as zh-CN does by default', () => {
    expect(localDateTime(new Date(2026, 2, 5, 9, 7, 2).getTime())).toBe('2026/3/5 09:07:02')
    expect(localDateTime(new Date(2026, 11, 31, 23, 59, 9).getTime())).toBe('2026/12/31 23:59:09')
  })
})
