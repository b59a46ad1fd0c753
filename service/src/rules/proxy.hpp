#pragma once
// Who a request comes from when it arrives through reverse proxies the operator trusts.
#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

// Networks whose peers are trusted to say, in X-Forwarded-For, whom they forward for.
class TrustedProxies {
 public:
  // "10.0.0.0/8", "fd00::/8" or a single address; false (and nothing added) when malformed.
  bool add(std::string_view cidr);
  bool empty() const { return nets_.empty(); }
  bool contains(const boost::asio::ip::address& address) const;

 private:
  struct Net {
    boost::asio::ip::address_v6::bytes_type bytes;  // IPv4 as its mapped IPv6 form
    unsigned prefix;                                // over those 128 bits
  };
  std::vector<Net> nets_;
};

// The address a request counts against. Without a trusted peer that is the peer, whatever the
// header says. From a trusted peer it is the rightmost X-Forwarded-For hop that is not itself
// trusted, reading right to left over `forwarded` (the header's values in the order they came).
// A hop that is not a bare IP address (IPv6 may be in brackets) ends the walk: the last address
// read, a trusted one, stands for the client, since what lies left of it was written by
// someone no trusted proxy vouches for. IPv4-mapped IPv6 addresses are given as IPv4.
std::string forwarded_client(const std::string& peer,
                             const std::vector<std::string_view>& forwarded,
                             const TrustedProxies& trusted);

}  // namespace tavo
