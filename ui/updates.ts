// The service worker of the page in a browser: it keeps the build's files for use without network
// (vite.config.ts builds it), and a new build never takes over a running page. It installs beside
// the old one and waits; the page offers a reload, and only the person's click lets it take over,
// right before the reload. Inside the desktop app none is registered: the app serves its files
// itself, and its start-up script clears any worker an older build left.
import { insideShell } from '../core/host'
import type { NoticeStore } from '../core/userNotices'

export const UPDATE_MESSAGE = 'Tavo 已更新，重新载入即可使用新版本'
export const UPDATE_ACTION = '重新载入'
/** How often an open page asks whether a new build is served, besides on return and reconnection. */
const CHECK_EVERY_MS = 30 * 60_000

/** Registers the worker once the page has loaded; a no-op in the desktop app. */
export function startServiceWorker(notices: NoticeStore): void {
  // Outside a secure context (plain http from another machine) browsers offer no workers; the
  // development server builds none.
  if (insideShell || import.meta.env.DEV || !('serviceWorker' in navigator)) return
  const begin = () => {
    register(notices).catch((error: unknown) => {
      // The page works as before, only not without network; nothing for the person to do.
      console.warn('Tavo: the service worker could not be registered:', error)
    })
  }
  if (document.readyState === 'complete') begin()
  else window.addEventListener('load', begin, { once: true })
}

async function register(notices: NoticeStore): Promise<void> {
  const registration = await navigator.serviceWorker.register('/sw.js', { scope: '/' })

  const offer = () =>
    notices.show(UPDATE_MESSAGE, {
      label: UPDATE_ACTION,
      run: () => {
        // The newest waiting build (a later one replaces an earlier one while the notice is on
        // view); none when another tab already let it take over.
        const worker = registration.waiting
        if (!worker) {
          window.location.reload()
          return
        }
        // It takes over (dropping the old build's files as it activates), then this page loads
        // again from it. A page no worker controlled gets no controllerchange, so the worker's
        // own state is watched.
        worker.addEventListener('statechange', () => {
          if (worker.state === 'activated') window.location.reload()
        })
        worker.postMessage({ type: 'SKIP_WAITING' })
      },
    })

  // A build that arrived while no page of this origin was open waits already.
  if (registration.waiting && registration.active) offer()
  registration.addEventListener('updatefound', () => {
    const worker = registration.installing
    worker?.addEventListener('statechange', () => {
      // Installed with another worker active: a new build. The first worker just activates.
      if (worker.state === 'installed' && registration.active) offer()
    })
  })

  const check = () => {
    registration.update().catch(() => {
      // No network or the service is away: the next check asks again.
    })
  }
  window.addEventListener('online', check)
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') check()
  })
  setInterval(check, CHECK_EVERY_MS)
}
