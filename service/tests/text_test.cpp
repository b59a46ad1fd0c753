#include "text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "config.hpp"
#include "rules.hpp"

namespace tavo {
namespace {

TEST(NormalizeEmail, TrimsLowersAndRefusesWhatCannotBeAnAddress) {
  struct Case {
    const char* raw;
    const char* expected;  // nullptr: refused
  };
  const Case cases[] = {
      {"  Alice@Example.COM  ", "alice@example.com"},
      {"\u3000bob@example.org\u00a0\n", "bob@example.org"},  // ideographic and no-break spaces
      {"\ufeffcarol@example.net\u2028", "carol@example.net"},
      {"ÄNNE@Example.de", "änne@example.de"},  // beyond ASCII, like toLowerCase
      {"a@b.c", "a@b.c"},
      {"a@b", nullptr},      // no dot in the domain
      {"a@.bc", nullptr},    // the dot needs a character before it
      {"a@b..c", "a@b..c"},  // the page's own rule allows it
      {"a@bc.", nullptr},
      {"@b.c", nullptr},
      {"a@@b.c", nullptr},
      {"a b@c.d", nullptr},  // white space inside
      {"a\u3000b@c.d", nullptr},
      {"a@b.c\r\nBcc: x@y.z", nullptr},  // header injection
      {"<a@b.c>", nullptr},
      {"a,b@c.d", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"\xff@b.c", nullptr},  // invalid UTF-8
  };
  for (const auto& c : cases) {
    auto got = rules::normalize_email(c.raw);
    if (c.expected) {
      ASSERT_TRUE(got) << c.raw;
      EXPECT_EQ(*got, c.expected) << c.raw;
    } else {
      EXPECT_FALSE(got) << c.raw << " -> " << got.value_or("");
    }
  }
  EXPECT_FALSE(rules::normalize_email(std::string(250, 'a') + "@b.cd"));
}

TEST(ParseCursor, AcceptsOnlyPlainNonNegativeIntegers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {"9007199254740992", 9007199254740992},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.5", std::nullopt},
      {"abc", std::nullopt},
      {"1e3", std::nullopt},
      {" 1", std::nullopt},
      {"9007199254740993", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cursor(c.text), c.expected) << c.text;
}

TEST(QueryParam, DecodesAndReportsBrokenEscapes) {
  bool broken = false;
  EXPECT_EQ(query_param("a=1&cursor=%35", "cursor", broken), "5");
  EXPECT_FALSE(query_param("a=1", "cursor", broken));
  EXPECT_FALSE(broken);
  EXPECT_FALSE(query_param("cursor=%zz", "cursor", broken));
  EXPECT_TRUE(broken);
  EXPECT_FALSE(query_param("cursor=%3", "cursor", broken));
  EXPECT_TRUE(broken);
}

TEST(ParseArgs, RefusesUnsafeOrIncompleteConfigurations) {
  struct Case {
    std::vector<const char*> argv;
    int exit_code;  // 0 with a config: accepted
    const char* message_part;
  };
  const Case cases[] = {
      {{"tavo-sync", "--dev-codes"}, 0, ""},
      {{"tavo-sync", "--dev-codes", "--listen", "[::1]:0"}, 0, ""},
      {{"tavo-sync", "--dev-codes", "--listen", "0.0.0.0:8787"}, 2, "loopback"},
      {{"tavo-sync", "--dev-codes", "--listen", "192.168.1.4:8787"}, 2, "loopback"},
      {{"tavo-sync"}, 2, "no way to deliver"},
      {{"tavo-sync", "--smtp-url", "smtp://mail.example.com:587"}, 2, "no way to deliver"},
      {{"tavo-sync", "--smtp-url", "smtp://mail.example.com", "--mail-from", "noreply@example.com"},
       0,
       ""},
      {{"tavo-sync", "--smtp-url", "http://x", "--mail-from", "a@b.c"}, 2, "smtp://"},
      {{"tavo-sync", "--dev-codes", "--smtp-password", "secret"}, 2, "process list"},
      {{"tavo-sync", "--dev-codes", "--listen", "nowhere"}, 2, "HOST:PORT"},
      {{"tavo-sync", "--dev-codes", "--max-body", "12k"}, 2, "--max-body"},
      {{"tavo-sync", "--dev-codes", "--allow-origin", "*"}, 2, "origin"},
      {{"tavo-sync", "--dev-codes", "--frobnicate"}, 2, "unknown option"},
      {{"tavo-sync", "--dev-codes", "--db"}, 2, "needs a value"},
      {{"tavo-sync", "--help"}, 0, "TAVO_SYNC_MAX_BODY"},
      {{"tavo-sync", "--smtp-url", "smtp://m.example.com", "--mail-from", "Tavo <no-reply@x.org>"},
       0,
       ""},
      {{"tavo-sync", "--smtp-url", "smtp://m.example.com", "--mail-from",
        "\"Tavo 同步\" <a@x.org>"},
       0,
       ""},
      {{"tavo-sync", "--smtp-url", "smtp://m.example.com", "--mail-from", "Ta\rvo <a@x.org>"},
       2,
       "--mail-from"},
      {{"tavo-sync", "--smtp-url", "smtp://m.example.com", "--mail-from", "Tavo <a@x.org"},
       2,
       "--mail-from"},
      {{"tavo-sync", "--dev-codes=1"}, 2, "takes no value"},
      {{"tavo-sync", "--dev-codes", "--trusted-proxy", "10.0.0.0/8"}, 0, ""},
      {{"tavo-sync", "--dev-codes", "--trusted-proxy", "10.0.0.0/33"}, 2, "--trusted-proxy"},
      {{"tavo-sync", "--dev-codes", "--trusted-proxy", "proxy.example.org"}, 2, "--trusted-proxy"},
      {{"tavo-sync", "--dev-codes", "--reply-min-rate", "0"}, 2, "--reply-min-rate"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_args(static_cast<int>(c.argv.size()), c.argv.data());
    std::string joined;
    for (auto* a : c.argv) joined += std::string(a) + " ";
    EXPECT_EQ(parsed.exit_code, c.exit_code) << joined << parsed.message;
    EXPECT_NE(parsed.message.find(c.message_part), std::string::npos) << joined << parsed.message;
  }
  const char* argv[] = {"tavo-sync", "--dev-codes", "--allow-origin=http://a:1", "--allow-origin",
                        "http://b:2"};
  auto parsed = parse_args(5, argv);
  ASSERT_TRUE(parsed.config);
  EXPECT_EQ(parsed.config->allow_origins, (std::vector<std::string>{"http://a:1", "http://b:2"}));
}

TEST(ParseArgs, TheSenderKeepsItsNameApartFromItsAddress) {
  const char* argv[] = {"tavo-sync", "--smtp-url", "smtp://m.example.com", "--mail-from",
                        "Tavo <No-Reply@Example.org>"};
  auto parsed = parse_args(5, argv);
  ASSERT_TRUE(parsed.config) << parsed.message;
  EXPECT_EQ(parsed.config->mail_from, "no-reply@example.org");
  EXPECT_EQ(parsed.config->mail_from_name, "Tavo");
}

TEST(ParseArgs, HelpListsEveryFlagWithItsTwin) {
  const char* argv[] = {"tavo-sync", "--help"};
  std::string help = parse_args(2, argv).message;
  for (const char* part : {"--listen", "TAVO_SYNC_LISTEN", "--db", "TAVO_SYNC_DB", "--dev-codes",
                           "TAVO_SYNC_DEV_CODES", "--threads", "TAVO_SYNC_THREADS"})
    EXPECT_NE(help.find(part), std::string::npos) << part;
}

TEST(ParseArgs, EnvironmentTwinsFillWhatFlagsLeaveOpen) {
  ::setenv("TAVO_SYNC_DEV_CODES", "1", 1);
  ::setenv("TAVO_SYNC_ALLOW_ORIGIN", "http://a:1, http://b:2", 1);
  ::setenv("TAVO_SYNC_LISTEN", "127.0.0.1:9999", 1);
  ::setenv("TAVO_SYNC_MAX_BODY", "4096", 1);
  ::setenv("TAVO_SYNC_TRUSTED_PROXY", "127.0.0.1, ::1", 1);
  const char* argv[] = {"tavo-sync", "--listen", "127.0.0.1:7777"};
  auto parsed = parse_args(3, argv);
  for (const char* name : {"TAVO_SYNC_DEV_CODES", "TAVO_SYNC_ALLOW_ORIGIN", "TAVO_SYNC_LISTEN",
                           "TAVO_SYNC_MAX_BODY", "TAVO_SYNC_TRUSTED_PROXY"})
    ::unsetenv(name);
  ASSERT_TRUE(parsed.config) << parsed.message;
  EXPECT_TRUE(parsed.config->dev_codes);
  EXPECT_EQ(parsed.config->listen, "127.0.0.1:7777");  // the flag wins
  EXPECT_EQ(parsed.config->max_body, 4096u);
  EXPECT_EQ(parsed.config->allow_origins, (std::vector<std::string>{"http://a:1", "http://b:2"}));
  // The origins' default was replaced; no list flag touches another's.
  EXPECT_EQ(parsed.config->trusted_proxies, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

TEST(RedactUrl, MasksThePasswordInEveryFormOfDatabaseUrl) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"postgresql://tavo:s3cret@db.example:5432/tavo",
       "postgresql://tavo:***@db.example:5432/tavo"},
      {"postgresql://tavo@db/tavo?password=s3cret&sslmode=require",
       "postgresql://tavo@db/tavo?password=***&sslmode=require"},
      {"postgresql:///tavo?host=/run/pg&PASSWORD=s3cret",
       "postgresql:///tavo?host=/run/pg&PASSWORD=***"},
      {"postgresql://u:a@b@db/x?sslpassword=s3cret", "postgresql://u:***@db/x?sslpassword=***"},
      {"postgresql:///tavo?host=/run/pg", "postgresql:///tavo?host=/run/pg"},
      {"sqlite:/var/lib/tavo/sync.db", "sqlite:/var/lib/tavo/sync.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.shown) << c.url;
}

TEST(ParseDuration, TakesAUnitAndRefusesTheRest) {
  using std::chrono::milliseconds;
  EXPECT_EQ(parse_duration("90d"), milliseconds(90ll * 86'400'000));
  EXPECT_EQ(parse_duration("30s"), milliseconds(30'000));
  EXPECT_EQ(parse_duration("500ms"), milliseconds(500));
  EXPECT_EQ(parse_duration("12h"), milliseconds(12ll * 3'600'000));
  for (const char* bad : {"", "30", "0s", "s", "1.5h", "-3s", "10 s", "3w"})
    EXPECT_FALSE(parse_duration(bad)) << bad;
}

}  // namespace
}  // namespace tavo
