// Scripts the shell injects into the main window's page.
#pragma once

#include "page_scripts_text.h"

namespace tavo {

// The script world that alone holds the bridge's message handler. Page scripts and iframes run
// in the normal world and never see `window.webkit`.
inline constexpr const char* kBridgeWorld = "tavo-host";
inline constexpr const char* kBridgeHandler = "tavoHost";

// The scripts' text: linux/page-scripts/*.js, embedded at build time (shell/CMakeLists.txt).
//   kStartupScript  startup.js: every document of the main frame; drops a stale build's
//                   service workers and caches
//   kBridgeScript   bridge.js: page world, top frame of tavo://localhost; window.__TAVO_HOST__
//   kRelayScript    relay.js: world kBridgeWorld, top frame of tavo://localhost; the relay

}  // namespace tavo
