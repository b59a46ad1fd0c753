#pragma once
// The rules a record, an e-mail address and a sign-in code must meet; the page holds the same
// rules, and both sides test them against tests/vectors/sync-rules.json.
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tavo::rules {

constexpr std::size_t max_id_bytes = 256;
constexpr std::size_t max_record_bytes = 1024 * 1024;
constexpr std::size_t max_email_bytes = 254;
constexpr std::size_t max_json_depth = 64;
constexpr std::int64_t max_safe_integer = (std::int64_t{1} << 53) - 1;

// A request body parsed so that what JSON allows but a record must not hold reaches the
// record rule instead of failing the whole request: an escaped lone surrogate ("\ud83d")
// is read as `marker`, a private-use character the text does not otherwise hold; a number
// beyond double range is read as an infinity.
struct Parsed {
  boost::json::value value;
  std::string marker;  // UTF-8 of the stand-in; empty when the text had no lone surrogate
};
// nullopt when the text is not JSON; `error` then says why.
// `sp`, when given, holds the value it builds, and `working` the parser's working memory.
std::optional<Parsed> parse_json(std::string_view text, std::string& error,
                                 boost::json::storage_ptr sp = {},
                                 boost::json::storage_ptr working = {});

// The first rule the record breaks, as its rejection (error.hpp: INVALID_RECORD, INVALID_ID,
// ID_MISMATCH, INVALID_VERSION, INVALID_TEXT, INVALID_NUMBER, RECORD_TOO_LARGE); nullopt when
// it may travel. `entity_id` is the operation's; nullopt skips that check (migrate has none).
// `marker` is Parsed::marker.
std::optional<Rejection> check_record(const boost::json::value& payload,
                                      const std::optional<std::string_view>& entity_id,
                                      std::string_view marker, bool check_entity_id = true);

// A setting of a migrate: a name of 1 to 256 bytes without control characters (INVALID_ID),
// then the value's text, numbers and size as for a record.
std::optional<Rejection> check_setting(std::string_view name, const boost::json::value& value,
                                       std::string_view marker);

// A safe integer as JavaScript means it: a whole number of magnitude at most 2^53 - 1.
std::optional<std::int64_t> safe_integer(const boost::json::value& v);

// The address as the service uses it everywhere: trimmed, lower case exactly as the page's
// toLowerCase, and checked. nullopt when it is not a usable address.
std::optional<std::string> normalize_email(std::string_view raw);

// A sign-in code: exactly six ASCII digits.
bool is_code(std::string_view s);

}  // namespace tavo::rules
