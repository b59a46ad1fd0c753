// libFuzzer target over handle_request: the first byte picks a route of the service's table
// (or a preflight) and whether a valid token goes along; the rest is the body (for a GET, the
// query string). The same bytes also ask for a file of the page: a path, then Accept-Encoding
// and If-None-Match.
// Whatever comes in, the handler must answer with a status and never crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "crypto.hpp"
#include "events.hpp"
#include "page.hpp"
#include "routes.hpp"
#include "service.hpp"

namespace {

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<tavo::Store> store;
  tavo::EventHub events{{}};
  std::unique_ptr<tavo::Service> service;
  std::string token;
  int accounts = 0;

  Fixture() {
    dir = std::filesystem::temp_directory_path() /
          ("tavo-sync-fuzz-" + tavo::to_hex(tavo::random_bytes(6)));
    std::filesystem::create_directories(dir);
    store = tavo::Store::open("sqlite:" + (dir / "sync.db").string(), 2);
    tavo::Config config;
    config.dev_codes = true;
    config.rate_limit = 0;
    config.page_rate_limit = 0;
    config.codes_per_client = 1 << 30;
    service =
        std::make_unique<tavo::Service>(config, *store, nullptr, tavo::Service::Clock{}, &events);
    sign_in();
  }

  // A signed-in account, so that bodies reach the sync rules behind the token check. A new
  // one whenever an input signed the last one out or deleted it. Inputs may have spent an
  // address's or a client's budget of codes and tries: then the next address and client.
  void sign_in() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string email = "fuzz" + std::to_string(++accounts) + "@example.com";
      std::string client = "sign-in " + std::to_string(accounts);
      auto sent =
          call("POST", "/api/auth/send-code", R"({"email":")" + email + "\"}", {}, {}, {}, client);
      auto at = sent.body.find("\"devCode\":\"");
      if (at == std::string::npos) continue;
      std::string code = sent.body.substr(at + 11, 6);
      auto verified =
          call("POST", "/api/auth/verify", R"({"email":")" + email + R"(","code":")" + code + "\"}",
               {}, {}, {}, client);
      at = verified.body.find("\"token\":\"");
      if (at == std::string::npos) continue;
      token = verified.body.substr(at + 9, verified.body.find('"', at + 9) - at - 9);
      return;
    }
    std::abort();
  }

  ~Fixture() {
    service.reset();
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  tavo::Response call(std::string method, std::string target, std::string body,
                      std::string auth = {}, std::string accept = {}, std::string etags = {},
                      std::string client = "198.51.100.7") {
    tavo::Request r;
    r.accept_encoding = std::move(accept);
    r.if_none_match = std::move(etags);
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    r.authorization = std::move(auth);
    r.origin = "tavo://localhost";
    r.client = std::move(client);
    return service->handle_request(r);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fx;
  if (size == 0) return 0;
  auto routes = tavo::Service::routes();
  std::size_t pick = (data[0] & 0x7F) % (routes.size() + 1);
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // The last pick is a CORS preflight, of a route the input's length chooses.
  bool preflight = pick == routes.size();
  const tavo::Route& route = routes[preflight ? size % routes.size() : pick];
  bool with_token = (data[0] & 0x80) != 0;
  std::string target(route.path), body;
  if (route.method == "GET")
    target += "?" + rest;
  else
    body = rest;
  tavo::Response r = fx.call(preflight ? "OPTIONS" : std::string(route.method), target, body,
                             with_token ? "Bearer " + fx.token : std::string{});
  if (with_token && route.signed_in && r.status == 401) fx.sign_in();
  if (r.status < 200 || r.status >= 600) std::abort();
  if (r.status >= 500) {
    std::fprintf(stderr, "server error %d: %s\n", r.status, r.body.c_str());
    std::abort();
  }

  auto cut = rest.find('\n'), cut2 = cut == std::string::npos ? cut : rest.find('\n', cut + 1);
  std::string path = "/" + rest.substr(0, cut);
  std::string accept = cut == std::string::npos ? "" : rest.substr(cut + 1, cut2 - cut - 1);
  std::string etags = cut2 == std::string::npos ? "" : rest.substr(cut2 + 1);
  // Only paths of the page; the API's are fuzzed above.
  if (tavo::is_api_path(std::string_view(path).substr(0, path.find('?')))) return 0;
  tavo::Response page = fx.call((data[0] & 1) ? "HEAD" : "GET", path, "", "", accept, etags);
  // A file (index.html for any other path), 304, or the JSON 404 of a missing asset.
  if (page.status != 200 && page.status != 304 && page.status != 404) std::abort();
  if (page.status == 200 && (data[0] & 1) == 0 && page.body.empty()) std::abort();
  return 0;
}
