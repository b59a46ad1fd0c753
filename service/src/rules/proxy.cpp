/*
 * Works out which address a request counts against, from the connecting peer and the forwarded
 * header values. Addresses are brought to one form first, so an IPv4-mapped IPv6 address compares
 * and prints as IPv4. Networks are kept as 128-bit prefixes, which lets one loop test both
 * families. The walk over the hops starts at the right and moves left only while the address just
 * read lies in a stored network.
 */
#include "proxy.hpp"

#include <optional>

namespace tavo {
namespace ip = boost::asio::ip;

namespace {

ip::address plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<ip::address> literal(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Brackets are accepted only around text with a colon, so a bracketed IPv4 address is refused.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    if (text.find(':') == std::string_view::npos) return std::nullopt;
  }
  // Zones, ports and names are not addresses a limit can be keyed by.
  if (text.empty() || text.size() > 45 || text.find_first_of("%[]") != std::string_view::npos)
    return std::nullopt;
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return plain(a);
}

ip::address_v6::bytes_type as_v6_bytes(const ip::address& a) {
  if (a.is_v4()) return ip::make_address_v6(ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

}  // namespace

bool TrustedProxies::add(std::string_view cidr) {
  auto slash = cidr.find('/');
  auto address = literal(cidr.substr(0, slash));
  if (!address) return false;
  unsigned width = address->is_v4() ? 32 : 128;
  unsigned prefix = width;
  if (slash != std::string_view::npos) {
    std::string_view digits = cidr.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return false;
    prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    if (prefix > width) return false;
  }
  // An IPv4 prefix moves past the 96 fixed bits of the mapped form: 8 becomes 104, and 0 becomes
  // 96, which matches IPv4 addresses alone.
  Net net{as_v6_bytes(*address), prefix + (128 - width)};
  // Host bits are cleared, so "10.1.2.3/8" means 10.0.0.0/8.
  for (unsigned bit = net.prefix; bit < 128; ++bit)
    net.bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  nets_.push_back(net);
  return true;
}

bool TrustedProxies::contains(const ip::address& address) const {
  auto bytes = as_v6_bytes(plain(address));
  for (const auto& net : nets_) {
    unsigned full = net.prefix / 8, rest = net.prefix % 8;
    bool in = std::equal(bytes.begin(), bytes.begin() + full, net.bytes.begin());
    if (in && rest) {
      // The cast keeps the low byte: with rest 3, 0xFF00 >> 3 is 0x1FE0 and the mask 0xE0. With
      // rest 0 this step must be skipped, since a full 128-bit prefix makes `full` 16, one past
      // the last byte.
      auto mask = static_cast<unsigned char>(0xFF00u >> rest);
      in = (bytes[full] & mask) == net.bytes[full];
    }
    if (in) return true;
  }
  return false;
}

std::string forwarded_client(const std::string& peer,
                             const std::vector<std::string_view>& forwarded,
                             const TrustedProxies& trusted) {
  auto current = literal(peer);
  // A peer that does not parse is returned as it stands, and the header is not read.
  if (!current) return peer;
  if (trusted.empty() || !trusted.contains(*current)) return current->to_string();
  for (auto value = forwarded.rbegin(); value != forwarded.rend(); ++value) {
    std::string_view rest = *value;
    while (true) {
      // An empty piece, such as the one after a trailing comma, fails in literal() and ends the
      // walk.
      auto comma = rest.rfind(',');
      std::string_view hop = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
      auto address = literal(hop);
      if (!address) return current->to_string();
      current = address;
      if (!trusted.contains(*current)) return current->to_string();
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  // Every hop was a trusted proxy: the leftmost one is as near to the client as is known.
  return current->to_string();
}

}  // namespace tavo
