// @vitest-environment jsdom
import { afterEach, expect, it, vi } from 'vitest'
import { browserEnvironment, type TriggerKind } from './scheduler'

afterEach(() => {
  vi.restoreAllMocks()
})

it('hears focus, coming back online and becoming visible, and stops hearing at removal', () => {
  const env = browserEnvironment()
  const heard: TriggerKind[] = []
  const removals = (['focus', 'online', 'visible'] as const).map((kind) =>
    env.listen(kind, () => heard.push(kind)),
  )
  const visibility = vi.spyOn(document, 'visibilityState', 'get')

  window.dispatchEvent(new Event('focus'))
  window.dispatchEvent(new Event('online'))
  visibility.mockReturnValue('hidden')
  document.dispatchEvent(new Event('visibilitychange'))
  visibility.mockReturnValue('visible')
  document.dispatchEvent(new Event('visibilitychange'))
  expect(heard).toEqual(['focus', 'online', 'visible'])

  for (const remove of removals) remove()
  window.dispatchEvent(new Event('focus'))
  document.dispatchEvent(new Event('visibilitychange'))
  expect(heard).toHaveLength(3)
})

it.each([
  [true, false],
  [false, true],
])('navigator.onLine %s reads as offline %s', (online, offline) => {
  vi.spyOn(navigator, 'onLine', 'get').mockReturnValue(online)
  expect(browserEnvironment().isOffline()).toBe(offline)
})
