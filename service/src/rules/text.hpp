#pragma once
// Text helpers shared by the handlers: trimming, lower case, small parsers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavo {

// Removes white space from both ends: Unicode Zs, tab, VT, FF, U+FEFF, LF, CR, U+2028,
// U+2029 (the same set the page trims with). Input must be valid UTF-8.
std::string trim_space(std::string_view s);

// Lower-cases as JavaScript's toLowerCase does (full case mapping, final sigma).
// Returns nullopt for invalid UTF-8.
std::optional<std::string> lower_case(std::string_view s);

// The code points of UTF-8 text; nullopt when it is not valid UTF-8.
std::optional<std::u32string> code_points(std::string_view s);
// The white space the page trims: Unicode Zs, tab, LF, VT, FF, CR, U+FEFF, U+2028, U+2029.
bool is_space(char32_t cp);

// A decimal cursor: digits only, no sign, fits in 53 bits (what a page can hold).
std::optional<std::int64_t> parse_cursor(std::string_view s);

// Decodes %XX and '+' of one query-string value; nullopt on a broken escape.
std::optional<std::string> url_decode(std::string_view s);

// The value of `name` in a query string ("a=1&b=2"), decoded; nullopt when absent.
std::optional<std::string> query_param(std::string_view query, std::string_view name, bool& broken);

}  // namespace tavo
