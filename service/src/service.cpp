/*
 * Maps one parsed HTTP request to one response. handle_request passes the request to route, which
 * looks the path up in a fixed table and calls the member function listed there; a failure below
 * it travels up as an exception and becomes an error reply in handle_request. CORS headers are
 * added after that, so error replies carry them too. error_response builds a reply from a status
 * alone, without a request to route.
 */
#include "service.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>

#include "error.hpp"
#include "reply.hpp"

namespace tavo {
namespace json = boost::json;

namespace {

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Service::Service(Config config, Store& store, Mailer* mailer, Clock clock)
    : config_(std::move(config)), store_(store), mailer_(mailer), clock_(std::move(clock)) {
  // An empty std::function throws when called, so a missing clock is replaced by the system one.
  if (!clock_) clock_ = system_now_ms;
}

// Only 413 is told apart; another status, say 400 or 431, gives the same malformed request reply.
Response Service::error_response(int status, const std::string& origin) {
  Response res = error_reply(status == 413 ? errors::body_too_large()
                                           : errors::bad_request("malformed HTTP request"));
  add_cors(res, origin);
  return res;
}

Response Service::handle_request(const Request& req) {
  Response res;
  try {
    res = route(req);
  } catch (const ApiError& e) {
    res = error_reply(e);
  } catch (const DbError& e) {
    // DbError is itself a std::exception, so this handler has to stand before the general one. The
    // engine's message goes to stderr, and the client's reply is built without it.
    std::fprintf(stderr, "tavo-sync: storage: %s\n", e.what());
    res = error_reply(errors::unavailable());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavo-sync: internal error: %s\n", e.what());
    res = error_reply(errors::internal());
  }
  add_cors(res, req.origin);
  return res;
}

Response Service::route(const Request& req) {
  std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));

  struct Route {
    std::string_view path;
    std::string_view method;
    Response (Service::*handler)(const Request&);
  };
  static constexpr Route routes[] = {
      {"/api/health", "GET", &Service::health},
      {"/api/auth/send-code", "POST", &Service::send_code},
      {"/api/auth/verify", "POST", &Service::verify},
      {"/api/auth/me", "GET", &Service::me},
      {"/api/auth/logout", "POST", &Service::logout},
      {"/api/sync/migrate", "POST", &Service::migrate},
      {"/api/todos", "GET", &Service::snapshot},
      {"/api/sync/push", "POST", &Service::push},
      {"/api/sync/pull", "GET", &Service::pull},
  };
  const Route* found = nullptr;
  // The paths in the table are distinct, so at most one entry matches, and each path has one
  // method.
  for (const auto& r : routes)
    if (r.path == path) found = &r;
  if (!found) throw errors::not_found();

  if (req.method == "OPTIONS") {
    // A CORS preflight: only allowed origins may go on.
    if (!req.origin.empty() && !origin_allowed(req.origin)) throw errors::forbidden_origin();
    Response res;
    res.status = 204;
    res.headers = {{"Access-Control-Allow-Methods", std::string(found->method) + ", OPTIONS"},
                   {"Access-Control-Allow-Headers", "authorization, content-type"},
                   {"Access-Control-Max-Age", "600"}};
    return res;
  }
  if (req.method != found->method) {
    ApiError e = errors::method_not_allowed();
    e.detail = std::string(found->method) + ", OPTIONS";
    throw e;
  }
  // Reached only when path and method both match, so preflights, unknown paths and wrong methods
  // are not counted here.
  check_rate(req.client);
  return (this->*(found->handler))(req);
}

Response Service::health(const Request&) {
  // Healthy means the storage answers too, so a load balancer drops an instance that lost its
  // database.
  store_.read_one([](Connection& c) { c.query("SELECT 1"); });
  return json_reply(json::object{{"ok", true}, {"version", TAVO_VERSION}});
}

}  // namespace tavo
