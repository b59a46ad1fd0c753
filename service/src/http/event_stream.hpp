#pragma once
// Writes one change-event stream on a connection that the server hands over once the handler
// has accepted it: the response head, a "ready" event, a "change" event whenever the account's
// number moves past what the device knows, and a heartbeat comment. It ends when the client
// goes away, a write stalls, or the hub stops (SIGTERM).
#include <boost/beast/core/tcp_stream.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "events.hpp"

namespace tavo {

// `on_end` runs once on the connection's executor after the socket is closed.
void run_event_stream(boost::beast::tcp_stream stream,
                      std::vector<std::pair<std::string, std::string>> headers,
                      std::shared_ptr<StreamStart> start, std::function<void()> on_end);

}  // namespace tavo
