#pragma once
// Listen addresses and the loopback rule: which hosts plain http (or SMTP without TLS, or the
// development codes) may use because traffic to them never leaves this machine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

// Splits "HOST:PORT" ("[::1]:8787" for IPv6). False when malformed.
bool split_host_port(const std::string& listen, std::string& host, std::uint16_t& port);
// Whether plain http to `host` stays on this machine: a literal loopback address (IPv6 bare or
// in brackets, as in a URL) or the name localhost in any case.
bool is_loopback_host(const std::string& host);

// A Host header (or a --public-name) taken apart: a name in lower case, or an IP literal
// (IPv6 in brackets, as sent), and the port if one was given. nullopt for anything a browser
// would not send: a trailing dot, empty labels, characters outside a name, a zone, an IPv6
// literal without brackets, a port that is not 1 to 65535 written plainly.
struct HostName {
  std::string host;
  std::optional<std::uint16_t> port;
  bool literal = false;  // an IP address rather than a name
};
std::optional<HostName> parse_host(std::string_view text);

// The names this service answers to. A DNS rebinding attack points a name the attacker owns
// at this machine: the browser then sends that name, so a request naming anything else is not
// meant for us. An IP literal names no one's domain and `localhost` is never an attacker's,
// so both pass; other names only as the operator gave them (--public-name).
class OwnNames {
 public:
  // `listen` as --listen has it; `port` the port actually bound.
  void listen_on(const std::string& listen_host, std::uint16_t port);
  void add(const HostName& name) { names_.push_back(name); }
  // Whether a request's Host header names this service. An absent header names no other
  // site either (HTTP/1.0, or requests built in-process).
  bool accepts(std::string_view host_header) const;

 private:
  std::vector<HostName> names_;
  bool localhost_ = false;
};

}  // namespace tavo
