#pragma once
// Listen addresses and the loopback rule: which hosts plain http (or SMTP without TLS, or the
// development codes) may use because traffic to them never leaves this machine.
#include <cstdint>
#include <string>

namespace tavo {

// Splits "HOST:PORT" ("[::1]:8787" for IPv6). False when malformed.
bool split_host_port(const std::string& listen, std::string& host, std::uint16_t& port);
// Whether plain http to `host` stays on this machine: a literal loopback address (IPv6 bare or
// in brackets, as in a URL) or the name localhost in any case.
bool is_loopback_host(const std::string& host);

}  // namespace tavo
