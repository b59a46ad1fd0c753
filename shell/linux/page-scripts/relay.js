// The bridge world's relay, top frame of tavo://localhost only: passes requests to the host and
// answers back into the page. Only this world sees the message handler.
;(function () {
  var handler = window.webkit.messageHandlers.tavoHost
  function answer(reply) {
    window.dispatchEvent(new CustomEvent('__tavo_host_reply__', { detail: JSON.stringify(reply) }))
  }
  window.addEventListener('__tavo_host_request__', function (event) {
    var request
    try {
      request = JSON.parse(event.detail)
    } catch {
      // The bridge object writes only JSON; other text is an event some page script made up,
      // and a request without an id has no caller to answer.
      return
    }
    if (!request || typeof request.id !== 'number') return // the same: no caller to answer
    var id = request.id
    Promise.resolve()
      .then(function () {
        return handler.postMessage({ command: request.command, args: request.args })
      })
      .then(
        function (value) {
          answer({ id: id, ok: true, value: value === undefined ? null : value })
        },
        function (error) {
          answer({ id: id, ok: false, error: String((error && error.message) || error) })
        },
      )
  })
})()
