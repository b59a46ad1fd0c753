#include "address.hpp"

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <string_view>

namespace tavo {

bool split_host_port(const std::string& listen, std::string& host, std::uint16_t& port) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = listen.substr(0, colon);
  if (host.front() == '[') {
    if (host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  std::string digits = listen.substr(colon + 1);
  if (digits.empty() || digits.size() > 19) return false;
  std::uint64_t p = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (p > 65535) return false;
  port = static_cast<std::uint16_t>(p);
  boost::system::error_code ec;
  boost::asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  return !ec;
}

bool is_loopback_host(const std::string& host) {
  // Only literal loopback addresses and the name localhost: any other name, *.localhost
  // included, goes to a resolver that may answer with another machine.
  constexpr std::string_view name = "localhost";
  if (host.size() == name.size()) {
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i)
      same = same && std::tolower(static_cast<unsigned char>(host[i])) == name[i];
    if (same) return true;
  }
  std::string literal = host;
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']' &&
      literal.find(':') != std::string::npos)
    literal = literal.substr(1, literal.size() - 2);
  // A scope ("fe80::1%eth0") or anything else make_address tolerates beyond the bare literal.
  if (literal.find('%') != std::string::npos) return false;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(literal, ec);
  return !ec && addr.is_loopback();
}

}  // namespace tavo
