#pragma once
// Checks on what a request carries: its JSON body, members of the right type, identifiers,
// integers a page can hold, and the bearer token. Each failure is an ApiError (400 / 401).
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "limits.hpp"
#include "repo.hpp"
#include "rules.hpp"
#include "service.hpp"

namespace tavo {

// The body as JSON (400 when it is not); see rules::parse_json for what reaches the rules.
// With the request's lease, what the parse holds (its working memory and the tree it builds)
// is counted in the memory budget as it grows: 503 BUSY when the budget has no room for it.
rules::Parsed parse_body(const std::string& body, MemoryBudget::Lease* lease = nullptr);
const boost::json::object& as_object(const boost::json::value& v, const std::string& where);
const boost::json::value* member(const boost::json::object& o, std::string_view key);
std::string text_member(const boost::json::object& o, std::string_view key,
                        const std::string& where);
// An identifier the service keys rows by: non-empty, bounded, no control characters.
std::string id_member(const boost::json::object& o, std::string_view key, const std::string& where);
// The token of an `Authorization: Bearer ...` header; empty when there is none.
std::string bearer_token(const std::string& header);
// The query string of the request target ("" when there is none).
std::string_view query_of(const Request& req);
// The "cursor" member of a query: a non-negative integer, 0 when absent.
std::int64_t cursor_param(std::string_view query);
// The account of the request's bearer token; 401 when there is none, it is unknown, or its
// session was last used at or before `used_after`.
repo::Account authenticate(Connection& c, const Request& req, std::int64_t used_after);
// A JSON string literal.
std::string quote(std::string_view s);

}  // namespace tavo
