// Runs in the main frame at the start of every document load (page world). A page build without
// the `tavo-build` marker is a stale one kept by an old service worker: drop the workers and
// caches and reload once per program run. The desktop app never keeps a service worker.
;(function () {
  var KEY = '__tavo_sw_cleared__'

  // The page's log is its console (the web inspector with developer tools on).
  function report(what, error) {
    console.error('[tavo] ' + what + ': ' + String((error && error.message) || error))
  }

  function settleAll(label, work) {
    return work.then(function (results) {
      results.forEach(function (result) {
        if (result.status === 'rejected') report(label, result.reason)
      })
    })
  }

  function cleanUp() {
    if (document.querySelector('meta[name="tavo-build"]')) return
    // The mark in session storage keeps this to one reload per run; without it every load of the
    // stale page would reload again, so when the storage refuses the mark the workers and caches
    // are still removed but the page is not reloaded (the next start loads the embedded one).
    var marked = false
    try {
      if (window.sessionStorage.getItem(KEY) === '1') return
      window.sessionStorage.setItem(KEY, '1')
      marked = true
    } catch (error) {
      report('cannot mark the stale page as cleared, so it is not reloaded', error)
    }
    var tasks = []
    if (navigator.serviceWorker && navigator.serviceWorker.getRegistrations) {
      tasks.push(
        navigator.serviceWorker.getRegistrations().then(function (all) {
          return settleAll(
            'cannot remove a service worker',
            Promise.allSettled(
              all.map(function (registration) {
                return registration.unregister()
              }),
            ),
          )
        }),
      )
    }
    if (window.caches && window.caches.keys) {
      tasks.push(
        window.caches.keys().then(function (names) {
          return settleAll(
            'cannot remove a cache',
            Promise.allSettled(
              names.map(function (name) {
                return window.caches.delete(name)
              }),
            ),
          )
        }),
      )
    }
    // What could not be removed is reported above; the reload loads the embedded page either way.
    settleAll('cannot list the service workers or caches', Promise.allSettled(tasks)).then(
      function () {
        if (marked) window.location.reload()
      },
    )
  }

  function run() {
    try {
      cleanUp()
    } catch (error) {
      report('cannot clear a stale page', error)
    }
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', run, { once: true })
  } else {
    run()
  }
})()
