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

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::optional<HostName> parse_host(std::string_view text) {
  HostName out;
  std::string_view host = text, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return std::nullopt;  // "name:" or an IPv6 literal without brackets
  }
  if (!port.empty()) {
    if (port.size() > 5 || port.front() == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  if (host.empty() || host.size() > 253) return std::nullopt;
  boost::system::error_code ec;
  if (host.front() == '[') {
    std::string inner(host.substr(1, host.size() - 2));
    if (inner.find('%') != std::string::npos) return std::nullopt;
    auto v6 = boost::asio::ip::make_address_v6(inner, ec);
    if (ec) return std::nullopt;
    out.host = "[" + v6.to_string() + "]";
    out.literal = true;
    return out;
  }
  std::string lower;
  lower.reserve(host.size());
  for (char c : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Dotted decimal only: other forms ("127.1", "0x7f.0.0.1") are names to some resolvers,
  // and a browser writes an address in this form anyway.
  auto v4 = boost::asio::ip::make_address_v4(lower, ec);
  if (!ec && v4.to_string() == lower) {
    out.host = lower;
    out.literal = true;
    return out;
  }
  std::size_t label = 0;
  for (char c : lower) {
    if (c == '.') {
      if (label == 0 || label > 63) return std::nullopt;  // empty label, trailing dot included
      label = 0;
    } else if (name_char(c)) {
      ++label;
    } else {
      return std::nullopt;
    }
  }
  if (label == 0 || label > 63) return std::nullopt;
  out.host = std::move(lower);
  return out;
}

void OwnNames::listen_on(const std::string& listen_host, std::uint16_t port) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(listen_host, ec);
  // localhost reaches a loopback listener, and one on every address.
  if (is_loopback_host(listen_host) || (!ec && addr.is_unspecified())) localhost_ = true;
  if (!ec) return;  // an address: literals pass anyway
  if (auto name = parse_host(listen_host)) {
    name->port = port;
    names_.push_back(*name);
  }
}

bool OwnNames::accepts(std::string_view host_header) const {
  if (host_header.empty()) return true;
  auto asked = parse_host(host_header);
  if (!asked) return false;
  if (asked->literal) return true;
  if (localhost_ && asked->host == "localhost") return true;
  // A name given without a port is that of a proxy on the usual ports, which browsers leave
  // out of Host; one given with a port matches that port only.
  auto usual = [](std::optional<std::uint16_t> p) { return !p || *p == 80 || *p == 443; };
  for (const auto& own : names_) {
    if (own.host != asked->host) continue;
    if (own.port ? asked->port == own.port || (!asked->port && usual(own.port))
                 : usual(asked->port))
      return true;
  }
  return false;
}

}  // namespace tavo
