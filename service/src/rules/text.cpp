/*
 * Strict UTF-8 decoding and the small parsers built on it or beside it. decode() and encode()
 * convert between bytes and code points; trimming works on the code points, while lower-casing
 * checks the input with them and leaves the mapping to ICU. The cursor and query parsers work on
 * plain bytes. Malformed input gives nullopt, except in trim_space(), which hands it back
 * unchanged.
 */
#include "text.hpp"

#include <unicode/ucasemap.h>

#include <memory>

namespace tavo {
namespace {

// Decodes one code point at s[i]; advances i. Returns -1 on a malformed sequence.
long decode(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte fixes the length; 0 marks a byte that cannot start a sequence, such as a
  // continuation byte.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return -1;
  long cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses overlong forms by the smallest value each length may carry: C0 AF decodes to 0x2F,
  // below the 0x80 a two-byte form needs. `i` moves only on success.
  static constexpr long min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += len;
  return cp;
}

// Does no checking of its own; it is given code points that decode() has already accepted.
void encode(long cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      // The run U+2000 to U+200A is tested as a range.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::optional<std::u32string> code_points(std::string_view s) {
  std::u32string cps;
  for (std::size_t i = 0; i < s.size();) {
    long cp = decode(s, i);
    if (cp < 0) return std::nullopt;
    cps.push_back(static_cast<char32_t>(cp));
  }
  return cps;
}

std::string trim_space(std::string_view s) {
  auto cps = code_points(s);
  // Callers that must refuse invalid UTF-8 need a later check; normalize_email() gets it from
  // lower_case().
  if (!cps) return std::string(s);
  std::size_t b = 0, e = cps->size();
  while (b < e && is_space((*cps)[b])) ++b;
  while (e > b && is_space((*cps)[e - 1])) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) encode((*cps)[i], out);
  return out;
}

std::optional<std::string> lower_case(std::string_view s) {
  if (!code_points(s)) return std::nullopt;
  // ICU's root locale with full case mapping and the final-sigma context: what JavaScript's
  // toLowerCase gives, so the page and the service agree on every address.
  UErrorCode err = U_ZERO_ERROR;
  // Opened once per thread and reused. If opening fails, the null pointer stays, and every later
  // call on that thread returns nullopt.
  static thread_local std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(
      ucasemap_open("", U_FOLD_CASE_DEFAULT, &err), ucasemap_close);
  if (!map) return std::nullopt;
  // Lower-casing can lengthen UTF-8: U+023A takes two bytes and its lower case U+2C65 three.
  // Should the buffer still be too small, ICU reports an error and the result is nullopt.
  std::string out(s.size() * 3 + 16, '\0');
  // ICU functions do nothing when handed an error code that already holds a failure, so it is
  // reset first.
  err = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                   s.data(), static_cast<int32_t>(s.size()), &err);
  if (U_FAILURE(err)) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::int64_t> parse_cursor(std::string_view s) {
  // Sixteen digits stay below 10^16, so the sum cannot overflow 64 bits before the 2^53 limit is
  // applied.
  if (s.empty() || s.size() > 16) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > (std::int64_t{1} << 53)) return std::nullopt;
  return v;
}

std::optional<std::string> url_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside the text: "%4" is refused and "%41" gives "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name,
                                       bool& broken) {
  broken = false;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = part.find('=');
    auto key = part.substr(0, eq);
    // The first match wins, and names are compared as sent, without decoding. For "b" in "a=1&b=2"
    // the first part is passed over and "2" returned.
    if (key != name) continue;
    auto value =
        url_decode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    // `broken` lets the caller tell a bad escape from an absent name, since both return nullopt. A
    // name without "=" gives an empty string.
    if (!value) {
      broken = true;
      return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace tavo
