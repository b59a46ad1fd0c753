// Connection places, trusted proxies and the loopback rule.
#include "limits.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "address.hpp"
#include "proxy.hpp"

namespace tavo {
namespace {

TEST(LoopbackHost, EveryCaseOfTheSharedTable) {
  // The path comes from the build as a macro. If the file can't be opened, text stays empty and
  // the JSON parse throws, so a missing table fails the test.
  std::ifstream in(TAVO_LOOPBACK_CASES);
  std::stringstream text;
  text << in.rdbuf();
  auto table = boost::json::parse(text.str()).as_object();
  const auto& hosts = table.at("hosts").as_array();
  // Without a minimum size, an empty or cut-down table would let the loop below pass with nothing
  // checked.
  ASSERT_GT(hosts.size(), 10u);
  for (const auto& item : hosts) {
    std::string host(item.at("host").as_string());
    EXPECT_EQ(is_loopback_host(host), item.at("loopback").as_bool()) << "\"" << host << "\"";
  }
}

TEST(ForwardedClient, BelievesTheHeaderOnlyThroughTrustedPeers) {
  TrustedProxies trusted;
  for (const char* cidr : {"10.0.0.0/8", "192.168.1.7", "fd00::/8", "::1"})
    ASSERT_TRUE(trusted.add(cidr)) << cidr;
  struct Case {
    const char* name;
    const char* peer;
    // One element per header line, each of which may hold several comma-separated hops. The views
    // point at string literals, so they outlive the table.
    std::vector<std::string_view> forwarded;
    const char* client;
  };
  const Case cases[] = {
      {"untrusted peer: the header is ignored", "203.0.113.5", {"198.51.100.1"}, "203.0.113.5"},
      {"untrusted peer, spoofed trusted hop", "203.0.113.5", {"10.0.0.1"}, "203.0.113.5"},
      {"trusted peer, one hop", "10.1.2.3", {"198.51.100.1"}, "198.51.100.1"},
      {"trusted peer, no header", "10.1.2.3", {}, "10.1.2.3"},
      {"spoofed left part: the rightmost untrusted hop counts",
       "10.1.2.3",
       {"1.1.1.1, 2.2.2.2, 198.51.100.1"},
       "198.51.100.1"},
      {"a chain of trusted proxies is walked through",
       "10.1.2.3",
       {"6.6.6.6, 198.51.100.1, 192.168.1.7,10.9.9.9"},
       "198.51.100.1"},
      {"several header lines read as one list",
       "10.1.2.3",
       {"6.6.6.6", "198.51.100.1, 10.0.0.9"},
       "198.51.100.1"},
      {"every hop trusted: the leftmost", "10.1.2.3", {"10.0.0.4, 10.0.0.5"}, "10.0.0.4"},
      {"IPv6 peer and hop", "::1", {"2001:db8::7"}, "2001:db8::7"},
      {"IPv6 hop in brackets", "fd12::1", {"[2001:db8::8]"}, "2001:db8::8"},
      {"IPv4-mapped peer counts as IPv4", "::ffff:10.0.0.1", {"198.51.100.2"}, "198.51.100.2"},
      {"IPv4-mapped hop given as IPv4", "10.0.0.1", {"::ffff:198.51.100.3"}, "198.51.100.3"},
      {"a malformed hop stops at the trusted one right of it",
       "10.1.2.3",
       {"198.51.100.1, not-an-address, 10.0.0.7"},
       "10.0.0.7"},
      {"malformed rightmost hop: the peer", "10.1.2.3", {"evil"}, "10.1.2.3"},
      {"a port is not an address", "10.1.2.3", {"198.51.100.1:4444"}, "10.1.2.3"},
      {"a zone is not an address", "10.1.2.3", {"fe80::1%eth0"}, "10.1.2.3"},
      {"an empty hop", "10.1.2.3", {"198.51.100.1, "}, "10.1.2.3"},
      {"an empty header", "10.1.2.3", {""}, "10.1.2.3"},
      {"an address outside a /8 is not trusted", "11.0.0.1", {"198.51.100.1"}, "11.0.0.1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(forwarded_client(c.peer, c.forwarded, trusted), c.client) << c.name;

  // With an empty list even a loopback peer gets no trust, so the header is ignored.
  TrustedProxies none;
  EXPECT_EQ(forwarded_client("127.0.0.1", {"198.51.100.1"}, none), "127.0.0.1");
}

TEST(TrustedProxies, ParsesNetworksAndRefusesTheRest) {
  // One list takes all the bad inputs, so the empty() check after the loop proves that a refused
  // entry leaves nothing behind.
  TrustedProxies t;
  for (const char* bad : {"", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0/8", "host.example",
                          "10.0.0.0/8x", "[10.0.0.1]", "fe80::1%eth0", "10.0.0.0/-1"})
    EXPECT_FALSE(t.add(bad)) << bad;
  EXPECT_TRUE(t.empty());
  ASSERT_TRUE(t.add("10.1.2.3/15"));  // host bits cleared: 10.0.0.0/15
  // The 47th bit is the second lowest of the third group, so ab (1010 1011) is masked to aa: the
  // network spans aa and ab, and ac lies just outside.
  ASSERT_TRUE(t.add("2001:db8:ab::/47"));
  auto in = [&](const char* a) { return t.contains(boost::asio::ip::make_address(a)); };
  EXPECT_TRUE(in("10.0.0.1"));
  EXPECT_TRUE(in("10.1.255.255"));
  EXPECT_FALSE(in("10.2.0.0"));
  EXPECT_TRUE(in("::ffff:10.1.0.1"));
  EXPECT_TRUE(in("2001:db8:ab:1::1"));
  EXPECT_FALSE(in("2001:db8:ac::1"));
  EXPECT_FALSE(in("::ffff:10.2.0.1"));
}

TEST(ConnectionCaps, OneClientHoldsAtMostItsShare) {
  struct Case {
    std::size_t total, per_client, share;
  };
  // The expected shares equal an eighth of the total, limited by per_client and never below 1:
  // 64/8 is 8, 4096/8 is 512 but cut to 256 or 20, and 4/8 rounds to 0 but gives 1.
  for (auto c : {Case{64, 256, 8}, Case{4096, 256, 256}, Case{4096, 20, 20}, Case{4, 256, 1}}) {
    ConnectionCaps caps(c.total, c.per_client);
    EXPECT_EQ(caps.share(), c.share);
    // The loop ends only when open returns null, so the number of places held is the limit
    // actually enforced, compared with what share() reports.
    std::vector<std::shared_ptr<ConnectionCaps::Slot>> held;
    while (auto slot = caps.open("a")) held.push_back(slot);
    EXPECT_EQ(held.size(), c.share) << c.total << "/" << c.per_client;
    EXPECT_TRUE(caps.open("b"));  // another client still gets in
    caps.close(*held.back());
    EXPECT_TRUE(caps.open("a"));
  }
}

TEST(ConnectionCaps, WhenFullTheLargestHolderGivesUpAnIdlePlace) {
  ConnectionCaps caps(16, 100);  // share 2
  std::vector<std::shared_ptr<ConnectionCaps::Slot>> held;
  std::vector<std::string> evicted;
  // The evict callback only records the client's name and frees nothing, so the test must call
  // close itself. It copies client because the reference parameter is gone by the time the
  // callback runs. held keeps the slots in opening order, which makes held[0] the oldest proxy
  // place.
  auto open = [&](const std::string& client, bool capped = true) {
    auto slot = caps.open(client, capped);
    if (slot) {
      slot->evict = [&evicted, client] { evicted.push_back(client); };
      held.push_back(slot);
    }
    return slot;
  };
  // A trusted proxy (uncapped) holds 10, seven clients hold 6 more: full.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(open("proxy", false));
  // These six clients take one place each, under the share of 2, so the refusal of new1 comes from
  // the total of 16 and not from a client's share.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(open("c" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(open("d" + std::to_string(i)));
  EXPECT_EQ(caps.count(), 16u);
  // Nobody idle: the newcomer is refused.
  EXPECT_FALSE(open("new1"));
  // The small holders' idle places are not taken; the largest holder's oldest idle one is.
  for (auto& s : held) s->idle = true;
  // The newcomer is admitted at once, before the evicted place is closed, so the count may pass
  // the total for a while.
  ASSERT_TRUE(open("new1"));
  EXPECT_EQ(evicted, (std::vector<std::string>{"proxy"}));
  EXPECT_EQ(caps.count(), 17u);  // until the chosen one ends
  caps.close(*held[0]);
  EXPECT_EQ(caps.count(), 16u);
  // A place already chosen is not chosen again.
  ASSERT_TRUE(open("new2"));
  // The count was back at 16, so new2 needed an eviction of its own: exactly one more callback
  // ran.
  EXPECT_EQ(evicted.size(), 2u);
}

}  // namespace
}  // namespace tavo
