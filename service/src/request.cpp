/*
 * Reads typed values out of a request. A body goes through parse_body and as_object, then
 * text_member, id_member or int_member picks out one member, with `where` put before its name in
 * the error text. Bad input throws bad_request, while an absent optional integer or a missing
 * token comes back empty.
 */
#include "request.hpp"

#include <cctype>

#include "error.hpp"

namespace tavo {
namespace json = boost::json;

json::value parse_body(const std::string& body) {
  if (body.empty()) throw errors::bad_request("the request needs a JSON body");
  json::parse_options opt;
  opt.max_depth = max_json_depth;
  boost::system::error_code ec;
  json::value v = json::parse(body, ec, {}, opt);
  if (ec) throw errors::bad_request("invalid JSON: " + ec.message());
  return v;
}

const json::object& as_object(const json::value& v, const std::string& where) {
  if (!v.is_object()) throw errors::bad_request(where + " must be an object");
  return v.get_object();
}

// Null for an absent member; a JSON null still gives a pointer, so callers test for that
// themselves. The pointer looks into `o` and holds only while `o` lives unchanged.
const json::value* member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

std::string text_member(const json::object& o, std::string_view key, const std::string& where) {
  const json::value* v = member(o, key);
  if (!v || !v->is_string())
    throw errors::bad_request(where + "." + std::string(key) + " must be a string");
  return std::string(v->get_string());
}

std::string id_member(const json::object& o, std::string_view key, const std::string& where) {
  std::string s = text_member(o, key, where);
  if (s.empty() || s.size() > max_id_bytes)
    throw errors::bad_request(where + "." + std::string(key) + " must be 1 to 256 bytes");
  // Unsigned, so UTF-8 bytes above 0x7F pass; as signed chars they would be negative and count as
  // below 0x20.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F)
      throw errors::bad_request(where + "." + std::string(key) + " contains a control character");
  return s;
}

std::optional<std::int64_t> int_member(const json::object& o, std::string_view key,
                                       const std::string& where) {
  const json::value* v = member(o, key);
  if (!v || v->is_null()) return std::nullopt;
  auto bad = [&] {
    return errors::bad_request(where + "." + std::string(key) + " must be an integer");
  };
  std::int64_t n = 0;
  if (v->is_int64())
    n = v->get_int64();
  else if (v->is_uint64()) {
    if (v->get_uint64() > static_cast<std::uint64_t>(max_safe_integer)) throw bad();
    n = static_cast<std::int64_t>(v->get_uint64());
  } else if (v->is_double()) {
    double d = v->get_double();
    // The range comes first because casting a double that int64 cannot hold is undefined. The cast
    // then drops any fraction: 3.0 survives it, 1.5 becomes 1 and is refused.
    if (!(d >= -static_cast<double>(max_safe_integer) &&
          d <= static_cast<double>(max_safe_integer)) ||
        d != static_cast<double>(static_cast<std::int64_t>(d)))
      throw bad();
    n = static_cast<std::int64_t>(d);
  } else {
    throw bad();
  }
  // The int64 branch has had no range check until here.
  if (n > max_safe_integer || n < -max_safe_integer) throw bad();
  return n;
}

// Empty means no token: a short header, another scheme, or only spaces after it. "Bearer  abc "
// gives "abc".
std::string bearer_token(const std::string& header) {
  constexpr std::string_view scheme = "bearer ";
  if (header.size() <= scheme.size()) return {};
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return {};
  std::size_t b = scheme.size();
  while (b < header.size() && header[b] == ' ') ++b;
  std::size_t e = header.size();
  while (e > b && header[e - 1] == ' ') --e;
  return header.substr(b, e - b);
}

bool six_digits(const std::string& s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string quote(std::string_view s) { return json::serialize(json::string(s)); }

}  // namespace tavo
