// Scripts the shell injects into the main window's page.
#pragma once

namespace tavo {

// The script world that alone holds the bridge's message handler. Page scripts and iframes run
// in the normal world and never see `window.webkit`.
inline constexpr const char* kBridgeWorld = "tavo-host";
inline constexpr const char* kBridgeHandler = "tavoHost";

// Runs in the main frame at the start of every document load. A page build without the
// `tavo-build` marker is a stale one kept by an old Service Worker: drop the workers and caches
// and reload once per program run.
inline constexpr const char* kStartupScript = R"JS(
(function () {
  var KEY = '__tavo_sw_cleared__';
  function cleanUp() {
    try {
      if (document.querySelector('meta[name="tavo-build"]')) return;
      var cleared = false;
      try { cleared = window.sessionStorage.getItem(KEY) === '1'; } catch (e) {}
      if (cleared) return;
      try { window.sessionStorage.setItem(KEY, '1'); } catch (e) {}
      var tasks = [];
      try {
        if (navigator.serviceWorker && navigator.serviceWorker.getRegistrations) {
          tasks.push(navigator.serviceWorker.getRegistrations().then(function (all) {
            return Promise.all(all.map(function (r) { return r.unregister(); }));
          }));
        }
      } catch (e) {}
      try {
        if (window.caches && window.caches.keys) {
          tasks.push(window.caches.keys().then(function (names) {
            return Promise.all(names.map(function (n) { return window.caches.delete(n); }));
          }));
        }
      } catch (e) {}
      Promise.allSettled(tasks).then(function () {
        try { window.location.reload(true); } catch (e) {}
      });
    } catch (e) {}
  }
  try {
    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', cleanUp, { once: true });
    } else {
      cleanUp();
    }
  } catch (e) {}
})();
)JS";

// Page world, top frame of tavo://localhost only: the frozen `window.__TAVO_HOST__`. Requests
// and replies cross to the relay as JSON text in DOM events, the only thing both worlds share.
inline constexpr const char* kBridgeScript = R"JS(
(function () {
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listen = EventTarget.prototype.addEventListener;
  var Event_ = CustomEvent, parse = JSON.parse, stringify = JSON.stringify, Error_ = Error;
  var pending = new Map();
  var nextId = 1;
  listen.call(window, '__tavo_host_reply__', function (event) {
    var reply;
    try { reply = parse(event.detail); } catch (e) { return; }
    var waiter = reply && pending.get(reply.id);
    if (!waiter) return;
    pending.delete(reply.id);
    if (reply.ok) waiter.resolve(reply.value);
    else waiter.reject(new Error_(String(reply.error)));
  });
  var host = Object.freeze({
    invoke: function (command, args) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        var text;
        try {
          text = stringify({ id: id, command: String(command), args: args === undefined ? null : args });
        } catch (e) {
          reject(new Error_('invalid arguments for ' + String(command)));
          return;
        }
        pending.set(id, { resolve: resolve, reject: reject });
        dispatch.call(window, new Event_('__tavo_host_request__', { detail: text }));
      });
    },
  });
  Object.defineProperty(window, '__TAVO_HOST__', { value: host, enumerable: false, configurable: false, writable: false });
})();
)JS";

// The bridge world's relay: passes requests to the host and answers back into the page.
inline constexpr const char* kRelayScript = R"JS(
(function () {
  var handler = window.webkit.messageHandlers.tavoHost;
  function answer(reply) {
    window.dispatchEvent(new CustomEvent('__tavo_host_reply__', { detail: JSON.stringify(reply) }));
  }
  window.addEventListener('__tavo_host_request__', function (event) {
    var request;
    try { request = JSON.parse(event.detail); } catch (e) { return; }
    if (!request || typeof request.id !== 'number') return;
    var id = request.id;
    Promise.resolve()
      .then(function () { return handler.postMessage({ command: request.command, args: request.args }); })
      .then(
        function (value) { answer({ id: id, ok: true, value: value === undefined ? null : value }); },
        function (error) { answer({ id: id, ok: false, error: String((error && error.message) || error) }); }
      );
  });
})();
)JS";

}  // namespace tavo
