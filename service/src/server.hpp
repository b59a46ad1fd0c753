#pragma once
// The socket side: accepts connections, reads HTTP/1.1 requests with Beast, hands each to
// a worker thread running Service::handle_request, and writes the response back.
#include <cstdint>
#include <string>

#include "service.hpp"

namespace tavo {

struct ServerOptions {
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t max_body = 0;
  int workers = 64;
};

// Serves until SIGTERM or SIGINT, then lets in-flight requests finish and returns.
// `on_listening` gets the bound port (useful with port 0). Throws when it cannot listen.
void serve(Service& service, const ServerOptions& options,
           const std::function<void(std::uint16_t)>& on_listening);

}  // namespace tavo
