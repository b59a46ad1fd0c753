#include "url.h"

#include <gtest/gtest.h>

#include <string>

namespace tavo {
namespace {

// When parsed is false the fields after it are not compared and are only filled in to complete the
// row.
struct UrlCase {
  const char* name;
  const char* url;
  bool parsed;
  const char* scheme;
  bool userInfo;
  const char* host;
  const char* port;
};

class SplitUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(SplitUrl, ReadsSchemeUserInfoHostAndPort) {
  const UrlCase& c = GetParam();
  std::optional<UrlParts> parts = splitUrl(c.url);
  // Asserted so that a mismatch ends the case here; past the next line the optional is known to
  // hold a value.
  ASSERT_EQ(parts.has_value(), c.parsed) << c.url;
  if (!parts) return;
  EXPECT_EQ(parts->scheme, c.scheme);
  EXPECT_EQ(parts->hasUserInfo, c.userInfo);
  EXPECT_EQ(parts->host, c.host);
  EXPECT_EQ(parts->port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitUrl,
    testing::Values(
        UrlCase{"plain", "tavo://localhost/index.html", true, "tavo", false, "localhost", ""},
        UrlCase{"port_query_fragment", "HTTPS://Example.COM:0443/x?y#z", true, "HTTPS", false,
                "Example.COM", "0443"},
        UrlCase{"ipv6_keeps_brackets", "http://[::1]:8787/api", true, "http", false, "[::1]",
                "8787"},
        UrlCase{"user_info", "http://user:pw@host:1/", true, "http", true, "host", "1"},
        UrlCase{"last_at_wins", "http://127.0.0.1@evil.example/api", true, "http", true,
                "evil.example", ""},
        UrlCase{"query_ends_authority", "tavo://localhost?x", true, "tavo", false, "localhost", ""},
        UrlCase{"empty_port", "tavo://localhost:/", true, "tavo", false, "localhost", ""},
        UrlCase{"no_host", "https:///api", true, "https", false, "", ""},
        UrlCase{"escapes_stay", "tavo://local%68ost/", true, "tavo", false, "local%68ost", ""},
        UrlCase{"no_authority", "tavo:localhost/", false, "", false, "", ""},
        UrlCase{"blob", "blob:tavo://localhost/1", false, "", false, "", ""},
        UrlCase{"no_scheme", "://host/", false, "", false, "", ""},
        UrlCase{"scheme_starts_with_digit", "1abc://host/", false, "", false, "", ""},
        UrlCase{"bare_name", "tavo.example.org", false, "", false, "", ""},
        UrlCase{"port_not_digits", "tavo://localhost:x/", false, "", false, "", ""},
        UrlCase{"port_too_long", "http://host:123456/", false, "", false, "", ""},
        UrlCase{"second_colon", "http://a:1:2/", false, "", false, "", ""},
        UrlCase{"open_bracket", "http://[::1:8787/api", false, "", false, "", ""},
        UrlCase{"text_after_bracket", "http://[::1]x/", false, "", false, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The path starts at the slash that ends the authority and stops before "?" or "#". A slash after
// either of those is not a path, so "?x=/y" gives "", which stays distinct from "/". An escaped
// slash is left alone: "/a%2Fb/" is not turned into "/a/b/".
TEST(SplitUrl, ReadsThePathUpToTheQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://tavo.localhost/assets/a.js?v=1#x", "/assets/a.js"},
      {"https://tavo.localhost/", "/"},
      {"https://tavo.localhost", ""},
      {"https://tavo.localhost?x=/y", ""},
      {"https://tavo.localhost#/y", ""},
      {"https://user@tavo.localhost:8443/a%2Fb/", "/a%2Fb/"},
      {"http://[::1]:8787/api#", "/api"},
  };
  for (const auto& [url, path] : cases) {
    auto parts = splitUrl(url);
    ASSERT_TRUE(parts) << url;
    EXPECT_EQ(parts->path, path) << url;
  }
}

}  // namespace
}  // namespace tavo
