#pragma once
// The socket side: accepts connections, reads HTTP/1.1 requests with Beast, hands each to
// a worker thread running Service::handle_request, and writes the response back.
#include <chrono>
#include <cstdint>
#include <string>

#include "proxy.hpp"
#include "service.hpp"

namespace tavo {

struct ServerOptions {
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t max_body = 0;
  int workers = 64;
  std::chrono::milliseconds header_timeout{10'000};
  std::uint64_t body_min_rate = 1024;        // bytes per second a body must keep up on average
  std::chrono::seconds body_window{20};      // the most credit a fast start buys
  std::uint64_t reply_min_rate = 32 * 1024;  // bytes per second a reply is written at, at least
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_client = 256;
  // Peers whose X-Forwarded-For names the client that limits are counted by.
  TrustedProxies trusted_proxies;
  // Called once when SIGTERM starts the drain (ends the change-event streams).
  std::function<void()> on_drain;
};

// Serves until SIGTERM or SIGINT, then lets in-flight requests finish and returns.
// `on_listening` gets the bound port (useful with port 0). Throws when it cannot listen.
void serve(Service& service, const ServerOptions& options,
           const std::function<void(std::uint16_t)>& on_listening);

// `wanted` connections, or fewer when the open-file limit leaves less room.
std::size_t connection_room(std::size_t wanted);

}  // namespace tavo
