import { describe, expect, it } from 'vitest'
import { TITLE_MAX_LENGTH } from '../core'
import { pageAddress, readLaunch, sharedDraft } from './launch'

const at = (path: string) => new URL(path, 'https://tavo.example/')

describe('opening the page from outside', () => {
  it.each<[string, ReturnType<typeof readLaunch>]>([
    ['/', { kind: 'none' }],
    ['/?shortcut=new', { kind: 'compose', title: '', notes: '' }],
    ['/?shortcut=today', { kind: 'today' }],
    ['/?shortcut=elsewhere', { kind: 'none' }],
    ['/share?title=买菜&text=牛奶%0A鸡蛋', { kind: 'compose', title: '买菜', notes: '牛奶\n鸡蛋' }],
    ['/share', { kind: 'compose', title: '', notes: '' }],
  ])('%s', (path, launch) => {
    expect(readLaunch(at(path))).toEqual(launch)
  })

  it.each<[string, Record<string, string>, { title: string; notes: string }]>([
    ['a title and text', { title: '周报', text: '周五前' }, { title: '周报', notes: '周五前' }],
    [
      'text alone, its first line the title',
      { text: '取快递\n驿站 3 号柜' },
      { title: '取快递', notes: '驿站 3 号柜' },
    ],
    [
      'a link repeated in the text',
      { text: 'https://a.example', url: 'https://a.example' },
      { title: 'https://a.example', notes: '' },
    ],
    [
      'blank parts',
      { title: '  ', text: '', url: 'https://b.example' },
      { title: 'https://b.example', notes: '' },
    ],
    ['nothing', {}, { title: '', notes: '' }],
  ])('takes %s', (_name, params, want) => {
    expect(sharedDraft(new URLSearchParams(params))).toEqual(want)
  })

  it('cuts a shared title to the field’s length', () => {
    const long = '长'.repeat(TITLE_MAX_LENGTH + 20)
    expect(sharedDraft(new URLSearchParams({ text: long })).title).toHaveLength(TITLE_MAX_LENGTH)
  })

  it.each([
    ['/share?text=x', 'https://tavo.example/'],
    ['/?shortcut=new#top', 'https://tavo.example/#top'],
  ])('goes back from %s to %s', (path, page) => {
    expect(pageAddress(at(path))).toBe(page)
  })
})
