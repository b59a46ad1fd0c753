// Top document of https://tavo.localhost only: the frozen `window.__TAVO_HOST__` over the web
// view's message channel. WebView2 runs every script of the page in this one world, so what the
// bridge needs is taken before the page's own scripts run and the object cannot be replaced; the
// page's Content-Security-Policy keeps any script but the page's own from running at all, and the
// host answers only calls whose source is this origin's top document.
;(function () {
  if (window.top !== window || window.location.origin !== 'https://tavo.localhost') return
  var webview = window.chrome && window.chrome.webview
  if (!webview) return
  var apply = Reflect.apply
  var post = webview.postMessage
  var listen = webview.addEventListener
  var stringify = JSON.stringify
  var freeze = Object.freeze
  var define = Object.defineProperty
  var Promise_ = Promise
  var Error_ = Error
  var String_ = String
  // No prototype in the way: a page script cannot hook the lookups.
  var pending = Object.create(null)
  var nextId = 1
  apply(listen, webview, [
    'message',
    function (event) {
      var reply = event.data
      if (!reply || typeof reply.id !== 'number') return // not an answer to a call
      var waiter = pending[reply.id]
      if (!waiter) return // not one of ours, or already answered
      delete pending[reply.id]
      if (reply.ok === true) waiter.resolve(reply.value)
      else waiter.reject(new Error_(String_(reply.error)))
    },
  ])
  var host = freeze({
    invoke: function (command, args) {
      return new Promise_(function (resolve, reject) {
        var id = nextId++
        var text
        try {
          text = stringify({
            id: id,
            command: String_(command),
            args: args === undefined ? null : args,
          })
        } catch {
          reject(new Error_('invalid arguments for ' + String_(command)))
          return
        }
        pending[id] = { resolve: resolve, reject: reject }
        try {
          apply(post, webview, [text])
        } catch (error) {
          delete pending[id]
          reject(new Error_('cannot reach the host: ' + String_((error && error.message) || error)))
        }
      })
    },
  })
  define(window, '__TAVO_HOST__', {
    value: host,
    enumerable: false,
    configurable: false,
    writable: false,
  })
})()
