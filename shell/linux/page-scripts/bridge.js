// Page world, top frame of tavo://localhost only: the frozen `window.__TAVO_HOST__`. Requests
// and replies cross to the relay as JSON text in DOM events, the only thing both worlds share.
// The built-ins are taken before the page's own scripts run, so the page cannot hook them.
;(function () {
  var dispatch = EventTarget.prototype.dispatchEvent
  var listen = EventTarget.prototype.addEventListener
  var Event_ = CustomEvent
  var parse = JSON.parse
  var stringify = JSON.stringify
  var Error_ = Error
  var pending = new Map()
  var nextId = 1
  listen.call(window, '__tavo_host_reply__', function (event) {
    var reply
    try {
      reply = parse(event.detail)
    } catch {
      // The relay writes only JSON; other text is an event some page script made up, and the
      // page's own calls are still waiting for the relay's answer.
      return
    }
    var waiter = reply && pending.get(reply.id)
    if (!waiter) return // not one of ours, or already answered
    pending.delete(reply.id)
    if (reply.ok) waiter.resolve(reply.value)
    else waiter.reject(new Error_(String(reply.error)))
  })
  var host = Object.freeze({
    invoke: function (command, args) {
      return new Promise(function (resolve, reject) {
        var id = nextId++
        var text
        try {
          text = stringify({
            id: id,
            command: String(command),
            args: args === undefined ? null : args,
          })
        } catch {
          reject(new Error_('invalid arguments for ' + String(command)))
          return
        }
        pending.set(id, { resolve: resolve, reject: reject })
        dispatch.call(window, new Event_('__tavo_host_request__', { detail: text }))
      })
    },
  })
  Object.defineProperty(window, '__TAVO_HOST__', {
    value: host,
    enumerable: false,
    configurable: false,
    writable: false,
  })
})()
