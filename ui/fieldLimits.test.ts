// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { enforceFieldLimits, fitToLimit } from './fieldLimits'

describe('field limits', () => {
  it.each([
    ['within the limit', 'abc', 5, 'abc'],
    ['over it', 'abcdefg', 5, 'abcde'],
    ['an emoji across the cut is left out whole', `${'a'.repeat(4)}😀`, 5, 'aaaa'],
    ['an emoji just inside stays', `aaa😀b`, 5, 'aaa😀'],
    ['half an emoji a browser left at the end goes', 'aaaa\ud83d', 5, 'aaaa'],
  ])('%s', (_, text, limit, expected) => {
    expect(fitToLimit(text, limit)).toBe(expected)
  })

  it('fits a field before its own input handlers see the text', () => {
    const stop = enforceFieldLimits(document)
    const field = document.createElement('input')
    field.maxLength = 5
    document.body.append(field)
    const seen: string[] = []
    field.addEventListener('input', () => seen.push(field.value))
    field.value = 'aaaa\ud83d'
    field.dispatchEvent(new InputEvent('input', { bubbles: true }))
    // While an input method composes, nothing is touched.
    field.value = 'aaaa\ud83d'
    field.dispatchEvent(new InputEvent('input', { bubbles: true, isComposing: true }))
    expect(seen).toEqual(['aaaa', 'aaaa\ud83d'])
    field.dispatchEvent(new CompositionEvent('compositionend', { bubbles: true }))
    expect(field.value).toBe('aaaa')
    stop()
    field.remove()
  })
})
