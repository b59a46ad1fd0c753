import { IDBFactory, IDBKeyRange } from 'fake-indexeddb'
import { createPinia, setActivePinia } from 'pinia'
import { createApp } from 'vue'
import { afterEach, describe, expect, it } from 'vitest'
import {
  TabChannel,
  attachContext,
  createContext,
  readTabNews,
  useCategoryStore,
  usePreferencesStore,
  useTodoStore,
} from '../core'
import { ServiceClient, attachServiceClient, MemoryTokenStore, useAccountStore } from '../sync'
import { TEST_BASE, fakeFetch } from '../sync/testing'
import { followTabs } from './composables/followTabs'

const user = { id: 'u-1', email: 'ann@x.io' }
let channel = 0
const stops: (() => void)[] = []
afterEach(() => {
  for (const stop of stops.splice(0)) stop()
})

/** A Pinia installed in an app, as the page's is: stores find it by injection. */
function installedPinia() {
  const pinia = createPinia()
  createApp({}).use(pinia)
  return pinia
}

/** Two tabs of one browser: one database, one credential slot, one channel between them. */
function browser() {
  const indexedDB = new IDBFactory()
  const tokens = new MemoryTokenStore()
  const name = `tavo-tabs-test-${++channel}`
  const fake = fakeFetch((r) =>
    r.path === '/auth/verify'
      ? { body: { token: 'tok', user } }
      : r.path === '/auth/me'
        ? { body: { user } }
        : { body: { ok: true } },
  )
  function tab() {
    const pinia = installedPinia()
    const ctx = createContext({ indexedDB, IDBKeyRange }, 'tavo-tabs')
    attachContext(pinia, ctx)
    attachServiceClient(pinia, new ServiceClient({ baseUrl: TEST_BASE, tokens, fetch: fake.fetch }))
    setActivePinia(pinia)
    stops.push(followTabs({ pinia, channel: new TabChannel(new BroadcastChannel(name)) }))
    return {
      todos: useTodoStore(pinia),
      categories: useCategoryStore(pinia),
      prefs: usePreferencesStore(pinia),
      account: useAccountStore(pinia),
    }
  }
  return { tab, requests: fake.requests }
}

async function until(check: () => boolean): Promise<void> {
  for (let i = 0; i < 200 && !check(); i++) await new Promise((r) => setTimeout(r, 5))
  expect(check()).toBe(true)
}

describe('tabs follow each other', () => {
  it('shows the other tab’s tasks, categories, preferences, sign-in and sign-out', async () => {
    const b = browser()
    const one = b.tab()
    const two = b.tab()
    await Promise.all([one.todos.init(), two.todos.init(), one.prefs.load(), two.prefs.load()])

    const task = await one.todos.add({ title: '买牛奶' })
    await one.categories.add({ name: '家' })
    await until(() => two.todos.todos.some((t) => t.id === task.id))
    await until(() => two.categories.categories.some((c) => c.name === '家'))
    await two.todos.update(task.id, { completed: true })
    await until(() => one.todos.todos.find((t) => t.id === task.id)?.completed === true)

    await one.prefs.setSortMode('due')
    await until(() => two.prefs.sortMode === 'due')

    await one.account.requestCode('ann@x.io')
    await one.account.signIn('123456')
    await until(() => two.account.user?.id === 'u-1')
    await two.account.signOut()
    await until(() => one.account.user === null)
    // The sign-out reached the other tab from the shared slot: no check of the service.
    expect(b.requests.filter((r) => r.path === '/auth/me')).toHaveLength(1)
  })

  it('passes no news back: a tab reading the other’s change tells nothing', async () => {
    const posted: unknown[] = []
    const port = new BroadcastChannel(`tavo-tabs-test-${++channel}`)
    const spy = new BroadcastChannel(port.name)
    spy.addEventListener('message', (e) => posted.push(e.data))
    stops.push(() => spy.close())
    const pinia = installedPinia()
    attachContext(pinia, createContext({ indexedDB: new IDBFactory(), IDBKeyRange }, 'x'))
    setActivePinia(pinia)
    stops.push(followTabs({ pinia, channel: new TabChannel(port) }))
    const todos = useTodoStore(pinia)
    await todos.init()
    spy.postMessage({ news: ['data', 'preferences'] })
    await new Promise((r) => setTimeout(r, 150))
    expect(posted).toEqual([])
  })
})

describe('readTabNews', () => {
  it.each<[unknown, string[]]>([
    [{ news: ['data', 'account'] }, ['data', 'account']],
    [{ news: ['data', 'nonsense', 3] }, ['data']],
    [{ news: 'data' }, []],
    ['data', []],
    [null, []],
  ])('reads %j', (message, news) => {
    expect(readTabNews(message)).toEqual(news)
  })
})
