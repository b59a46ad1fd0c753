/*
 * Turns results and ApiErrors into JSON replies; converting an error also counts its code in the
 * metrics, so convert each failure once.
 */
#include "reply.hpp"

#include "metrics.hpp"

namespace tavo {
namespace json = boost::json;

Response json_reply(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Response json_reply(const json::object& o) { return json_reply(200, json::serialize(o)); }

Response error_reply(const ApiError& e) {
  metrics::error(e.code);
  json::object body{{"error", e.message}, {"code", e.code}};
  if (!e.detail.empty()) body["detail"] = e.detail;
  Response res = json_reply(e.status, json::serialize(body));
  // A 405's detail doubles as the Allow header, so it must be a plain method list such as "GET,
  // OPTIONS".
  if (e.status == 405) res.headers.emplace_back("Allow", e.detail);
  if (e.code == errors::overloaded.code) res.headers.emplace_back("Retry-After", "5");
  return res;
}

}  // namespace tavo
