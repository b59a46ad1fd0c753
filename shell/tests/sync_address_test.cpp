/*
 * Covers how the sync address is picked and which addresses are accepted. chooseSyncAddress takes
 * the command line and an optional environment value and yields either an address or a refusal,
 * while syncAddressProblem judges one address and isLoopbackHost decides whether a host is this
 * machine. The rule running through the cases is that https may go to any well-formed host and
 * plain http only to loopback.
 */
#include "sync_address.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace tavo {
namespace {

struct AddressCase {
  const char* name;
  const char* address;
  bool ok;
};

class SyncAddress : public testing::TestWithParam<AddressCase> {};

// syncAddressProblem returns a description of what is wrong, so an empty text means the address is
// accepted.
TEST_P(SyncAddress, TakesOnlySafeAddresses) {
  const auto& c = GetParam();
  EXPECT_EQ(syncAddressProblem(c.address).empty(), c.ok) << c.address;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncAddress,
    testing::Values(AddressCase{"https", "https://tavo.example.org/api", true},
                    AddressCase{"https_port_path", "https://tavo.example.org:8443/x/api", true},
                    AddressCase{"http_loopback", "http://127.0.0.1:8787/api", true},
                    AddressCase{"http_loopback_other", "http://127.3.4.5:8787", true},
                    AddressCase{"http_localhost", "http://localhost:8787/api", true},
                    AddressCase{"http_ipv6_loopback", "http://[::1]:8787/api", true},
                    AddressCase{"http_sub_localhost", "http://app.localhost:8787/api", false},
                    AddressCase{"http_ipv6_other", "http://[::2]:8787/api", false},
                    AddressCase{"http_ipv6_bad", "http://[1::2::1]:8787/api", false},
                    AddressCase{"http_ipv4_octal", "http://0177.0.0.1:8787/api", false},
                    AddressCase{"http_remote", "http://tavo.example.org/api", false},
                    AddressCase{"http_lan", "http://192.168.1.5:8787/api", false},
                    AddressCase{"http_lookalike", "http://127.0.0.1.example.org/api", false},
                    AddressCase{"http_user_trick", "http://127.0.0.1@evil.example/api", false},
                    AddressCase{"other_scheme", "ftp://tavo.example.org", false},
                    AddressCase{"no_scheme", "tavo.example.org", false},
                    AddressCase{"no_host", "https:///api", false},
                    AddressCase{"quote", "https://x.example/'+alert(1)+'", false},
                    AddressCase{"script_end", "https://x.example/</script>", false},
                    AddressCase{"space", "https://x.example/a b", false},
                    AddressCase{"non_ascii", "https://例子.example/api", false},
                    AddressCase{"bad_port", "https://x.example:80x/api", false},
                    AddressCase{"loopback_then_colon", "http://127.0.0.1:1:2/api", false},
                    AddressCase{"open_bracket", "http://[::1:8787/api", false}),
    [](const auto& info) { return std::string(info.param.name); });

#ifdef TAVO_LOOPBACK_CASES
// The hosts the page, the shell and the service each count as this machine, from one table.
TEST(SyncAddress, LoopbackHostsAsInTheSharedTable) {
  std::ifstream file(TAVO_LOOPBACK_CASES);
  ASSERT_TRUE(file) << TAVO_LOOPBACK_CASES;
  std::stringstream text;
  text << file.rdbuf();
  const std::string json = text.str();
  // Matches one row with "host" before "loopback" and no quote inside the host. A row laid out
  // differently is skipped without an error, so the table has to keep this shape.
  static const std::regex row(R"re(\{\s*"host":\s*"([^"]*)",\s*"loopback":\s*(true|false)\s*\})re");
  int rows = 0;
  // The iterator refers to both the text and the pattern instead of copying them, so both need to
  // be named objects that outlive the loop.
  for (std::sregex_iterator it(json.begin(), json.end(), row), end; it != end; ++it, ++rows) {
    const std::string host = (*it)[1];
    const bool loopback = (*it)[2] == "true";
    EXPECT_EQ(isLoopbackHost(host), loopback) << host;
    if (!host.empty()) {
      // Ties the two functions together: over plain http an address is accepted exactly when its
      // host is loopback.
      EXPECT_EQ(syncAddressProblem("http://" + host + ":8787/api").empty(), loopback) << host;
    }
  }
  // If the pattern matched nothing, the loop would check nothing and the test would pass; a
  // minimum count prevents that.
  EXPECT_GT(rows, 10);
}
#endif

TEST(SyncAddress, FlagBeatsEnvironmentAndTheLastFlagWins) {
  const std::optional<std::string_view> env = "https://env.example/api";
  EXPECT_EQ(chooseSyncAddress({"tavo"}, env).address, "https://env.example/api");
  EXPECT_EQ(chooseSyncAddress({"tavo", "--sync-url", "https://a.example/api"}, env).address,
            "https://a.example/api");
  // Both spellings, "--sync-url=X" and "--sync-url X", count as the same flag, so the later one
  // wins whichever form it has.
  EXPECT_EQ(chooseSyncAddress(
                {"tavo", "--sync-url=https://a.example/api", "--sync-url", "https://b.example/api"},
                std::nullopt)
                .address,
            "https://b.example/api");
  EXPECT_FALSE(chooseSyncAddress({"tavo"}, std::nullopt).address);
  // An environment value that is set but empty counts as not set.
  EXPECT_FALSE(chooseSyncAddress({"tavo"}, "").address);
  auto refused = chooseSyncAddress({"tavo", "--sync-url", "http://tavo.example.org"}, env);
  EXPECT_FALSE(refused.address);
  EXPECT_NE(refused.refusal.find("https://"), std::string::npos);
}

}  // namespace
}  // namespace tavo
