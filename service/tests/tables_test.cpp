// The service's tables against what is written elsewhere: the route table against
// docs/api.md's endpoint list and against how each route is gated, and the table of codes and
// messages (error.hpp) against the sources and the docs.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "crypto.hpp"
#include "events.hpp"
#include "routes.hpp"
#include "service.hpp"

namespace tavo {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The section of a Markdown text under `heading`, up to the next heading of its level.
std::string section(const std::string& text, const std::string& heading) {
  auto from = text.find("\n" + heading + "\n");
  if (from == std::string::npos) return {};
  auto to = text.find("\n## ", from + heading.size() + 2);
  return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

std::string route_name(std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(path);
}

TEST(Routes, DocsListEveryRouteOnceAndNoOther) {
  std::set<std::string> table;
  for (const auto& r : Service::routes())
    EXPECT_TRUE(table.insert(std::string(r.path)).second) << "two rows for " << r.path;
  table.clear();
  for (const auto& r : Service::routes()) table.insert(route_name(r.method, r.path));

  // Rows such as "| `GET /sync/pull?cursor=N[&limit=M]` | ...": the path below /api, then
  // its query.
  std::string endpoints = section(read_file(TAVO_API_DOC), "## Endpoints");
  ASSERT_FALSE(endpoints.empty()) << "docs/api.md has no \"## Endpoints\" section";
  std::set<std::string> documented;
  std::regex row(R"(\n\| `([A-Z]+) (/[^`?\[ ]*)[^`]*` \|)");
  for (std::sregex_iterator it(endpoints.begin(), endpoints.end(), row), end; it != end; ++it)
    EXPECT_TRUE(documented.insert(route_name((*it)[1].str(), "/api" + (*it)[2].str())).second)
        << "documented twice: " << (*it)[0];
  EXPECT_EQ(documented, table) << "docs/api.md's endpoint list and the route table differ";
}

class Gates : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tavo-sync-tables-" + to_hex(random_bytes(6)));
    std::filesystem::create_directories(dir_);
    store_ = Store::open("sqlite:" + (dir_ / "sync.db").string(), 2);
    Config config;
    config.dev_codes = true;
    config.rate_limit = 0;
    service_ = std::make_unique<Service>(config, *store_, nullptr, Service::Clock{}, &events_);
  }
  void TearDown() override {
    service_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  Request request(std::string_view method, std::string_view path) {
    Request r;
    r.method = method;
    r.target = path;
    r.origin = "tavo://localhost";
    r.client = "192.0.2.9";
    return r;
  }
  static std::string header(const Response& r, std::string_view name) {
    for (const auto& [key, value] : r.headers)
      if (key == name) return value;
    return {};
  }

  // A new session of a new account, by code, as the page signs in.
  std::string sign_in(const std::string& email) {
    Request send = request("POST", "/api/auth/send-code");
    send.body = R"({"email":")" + email + R"("})";
    Response sent = service_->handle_request(send);
    EXPECT_EQ(sent.status, 200) << sent.body;
    Request verify = request("POST", "/api/auth/verify");
    verify.body = R"({"email":")" + email + R"(","code":")" +
                  std::string(boost::json::parse(sent.body).at("devCode").as_string()) + R"("})";
    Response verified = service_->handle_request(verify);
    EXPECT_EQ(verified.status, 200) << verified.body;
    return std::string(boost::json::parse(verified.body).at("token").as_string());
  }

  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
  EventHub events_{{}};
  std::unique_ptr<Service> service_;
};

// Every row means what it says, whichever file it comes from: its method alone is allowed
// (405 with Allow otherwise, a preflight names it), and a signed-in route is refused from its
// header, before any body is read, when no token comes along.
TEST_F(Gates, EveryRouteIsGatedAsItsRowSays) {
  for (const auto& r : Service::routes()) {
    std::string name = route_name(r.method, r.path);
    std::string allowed = std::string(r.method) + ", OPTIONS";

    Request wrong = request(r.method == "GET" ? "DELETE" : "GET", r.path);
    Response refused = service_->handle_request(wrong);
    EXPECT_EQ(refused.status, 405) << name;
    EXPECT_EQ(header(refused, "Allow"), allowed) << name;

    Response preflight = service_->handle_request(request("OPTIONS", r.path));
    EXPECT_EQ(preflight.status, 204) << name;
    EXPECT_EQ(header(preflight, "Access-Control-Allow-Methods"), allowed) << name;

    Request head = request(r.method, r.path);
    head.has_body = r.method == "POST";
    std::optional<Response> early = service_->admit(head);
    if (r.signed_in) {
      ASSERT_TRUE(early) << name << " admits a request without a token";
      EXPECT_EQ(early->status, 401) << name;
    } else {
      EXPECT_FALSE(early) << name << " refuses a request from its header: " << early->body;
    }
  }
}

// A key slot of the right shape, for the vault's routes.
const std::string slot_body =
    R"({"revision":0,"keyId":"0123456789abcdef","passphrase":{"kdf":"argon2id","memory":65536,)"
    R"("passes":3,"lanes":1,"salt":"BwcHBwcHBwcHBwcHBwcHBw","nonce":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcH",)"
    R"("wrapped":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcH"},"recovery":{"nonce":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcH",)"
    R"("wrapped":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcH"})";
const std::string key32 = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc";

// A request each route's handler takes as well-formed: its query and body. A new route needs
// its line here, so that the test below can tell what its handler does without a token.
const std::map<std::string, std::pair<std::string, std::string>> well_formed = {
    {"GET /api/health", {"", ""}},
    {"POST /api/auth/send-code", {"", R"({"email":"guest@example.org"})"}},
    {"POST /api/auth/verify", {"", R"({"email":"guest@example.org","code":"000000"})"}},
    {"GET /api/auth/me", {"", ""}},
    {"POST /api/auth/logout", {"", ""}},
    {"POST /api/auth/delete-account", {"", R"({"email":"gates@example.org"})"}},
    {"POST /api/sync/migrate", {"", R"({"todos":[],"categories":[],"settings":{}})"}},
    {"GET /api/todos", {"", ""}},
    {"POST /api/sync/push", {"", R"({"operations":[]})"}},
    {"GET /api/sync/pull", {"?cursor=0", ""}},
    {"GET /api/sync/events", {"?cursor=0", ""}},
    {"GET /api/vault", {"", ""}},
    {"GET /api/vault/key", {"", ""}},
    {"POST /api/vault/set", {"", slot_body + "}"}},
    {"POST /api/vault/sealed", {"", ""}},
    {"POST /api/vault/reset", {"", slot_body + R"(,"email":"gates@example.org"})"}},
    {"POST /api/pairing", {"", R"({"commitment":")" + key32 + R"("})"}},
    {"POST /api/pairing/join", {"", R"({"code":"22222222","publicKey":")" + key32 + R"("})"}},
    {"POST /api/pairing/reveal", {"", R"({"code":"22222222","publicKey":")" + key32 + R"("})"}},
    {"POST /api/pairing/deliver",
     {"",
      R"({"code":"22222222","sealed":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcH"})"}},
    {"GET /api/pairing/poll", {"?code=22222222", ""}},
};

// A row's `signed_in` against what its handler does: the handler itself (called past the
// header's gate, as the fuzzer and the handler tests call it) answers a well-formed request
// without a token with 401 exactly when its row says it needs a session, and the same request
// with a valid token is not refused as unauthorised. A row whose flag is wrong either reads
// bodies of strangers before asking who they are, or turns guests away.
TEST_F(Gates, EachRowSaysWhetherItsHandlerNeedsASession) {
  int accounts = 0;
  for (const auto& r : Service::routes()) {
    std::string name = route_name(r.method, r.path);
    auto sample = well_formed.find(name);
    ASSERT_NE(sample, well_formed.end()) << "no well-formed request for " << name;
    const auto& [query, body] = sample->second;

    Request guest = request(r.method, std::string(r.path) + query);
    guest.body = body;
    Response answer = service_->handle_request(guest);
    EXPECT_EQ(answer.status == 401, r.signed_in)
        << name << " answers " << answer.status << " without a token: " << answer.body;

    if (!r.signed_in) continue;
    Request member = guest;
    // An address of its own per route: five codes per address in a window, and the deletion's
    // row may end the account it is given.
    member.authorization =
        "Bearer " + sign_in("gates-" + std::to_string(++accounts) + "@example.org");
    answer = service_->handle_request(member);
    EXPECT_NE(answer.status, 401) << name << " refuses a valid token: " << answer.body;
  }
  EXPECT_EQ(well_formed.size(), Service::routes().size()) << "a line for a route that is gone";
}

// The table of messages: each entry of error.hpp with its name, code and message.
struct Entry {
  std::string name, code, message;
  bool rejection = false;
};

std::vector<Entry> message_table() {
  std::string text = read_file(std::filesystem::path(TAVO_SERVICE_SRC) / "rules" / "error.hpp");
  std::vector<Entry> entries;
  std::regex entry(
      R"re(inline constexpr (Failure|Rejection) (\w+)\{(?:\d+,)?\s*"([A-Z_]+)",\s*"([^"]+)"\};)re");
  for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it)
    entries.push_back({(*it)[2], (*it)[3], (*it)[4], (*it)[1] == "Rejection"});
  std::regex declaration("inline constexpr (Failure|Rejection) ");
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(std::distance(
                                std::sregex_iterator(text.begin(), text.end(), declaration),
                                std::sregex_iterator())))
      << "an entry of error.hpp is not in the shape this test reads";
  return entries;
}

// Whether the text holds a CJK ideograph (U+4E00 to U+9FFF, a three-byte UTF-8 sequence
// starting 0xE4 to 0xE9): the messages the page shows, typed outside their table.
bool holds_chinese(const std::string& text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xE4 && lead <= 0xE9 && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80)
      return true;
  }
  return false;
}

TEST(Messages, EachEntryIsUsedAndNoneIsTypedAgain) {
  std::vector<Entry> table = message_table();
  ASSERT_FALSE(table.empty()) << "error.hpp's entries were not found";
  std::map<std::string, std::string> sources;  // file below src/ -> text
  for (const auto& f : std::filesystem::recursive_directory_iterator(TAVO_SERVICE_SRC))
    if (f.is_regular_file())
      sources[std::filesystem::relative(f.path(), TAVO_SERVICE_SRC).string()] = read_file(f.path());
  sources.erase("rules/error.hpp");
  for (const auto& [file, text] : sources) {
    // The sign-in mail is a text of its own, not a reply's message.
    if (file != "ops/mailer.cpp") {
      EXPECT_FALSE(holds_chinese(text)) << file << " holds a message outside error.hpp";
    }
    for (const auto& e : table)
      EXPECT_EQ(text.find("\"" + e.code + "\""), std::string::npos)
          << file << " types the code " << e.code << " again";
  }
  for (const auto& e : table) {
    bool used = false;
    for (const auto& [file, text] : sources)
      used = used || std::regex_search(text, std::regex("errors::" + e.name + "\\b"));
    EXPECT_TRUE(used) << "errors::" << e.name << " is never used";
  }
}

TEST(Messages, DocsNameEachCodeAndEachRejectionsMessage) {
  std::string docs = read_file(TAVO_API_DOC);
  for (const auto& e : message_table()) {
    EXPECT_NE(docs.find("`" + e.code + "`"), std::string::npos)
        << e.code << " is not in docs/api.md";
    if (e.rejection) {
      EXPECT_TRUE(std::regex_search(
          docs, std::regex("\\| `" + e.code + "` \\|[^\\n]*\\| " + e.message + " \\|\\n")))
          << "docs/api.md's row of " << e.code << " does not show " << e.message;
    }
  }
}

}  // namespace
}  // namespace tavo
