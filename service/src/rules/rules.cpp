/*
 * Parses request bodies and decides whether records, settings, e-mail addresses and codes are
 * acceptable. parse_json() swaps lone surrogate escapes for a marker character, and the check
 * functions take that marker to find where such text ended up, so one bad record can be refused
 * without refusing the body. The checks run in a fixed order and return the first rejection, with
 * serialization for the size limit last. normalize_email() builds on the trimming, lower-casing
 * and decoding helpers of text.hpp.
 */
#include "rules.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include "text.hpp"

namespace tavo::rules {
namespace json = boost::json;

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at text[i] (text[i] == '\\'), or -1.
long escape_at(std::string_view text, std::size_t i) {
  if (i + 5 >= text.size() || text[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int d = hex_digit(text[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Handles only the three-byte form, U+0800 to U+FFFF, which covers the private-use range it is
// called with: U+E000 gives EE 80 80.
std::string utf8(long cp) {
  std::string out;
  out += static_cast<char>(0xE0 | (cp >> 12));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
  return out;
}

const char* const hex = "0123456789ABCDEF";

bool holds(std::string_view s, std::string_view marker) {
  // An empty marker means no surrogate was replaced. find() would report it in every string, so it
  // has to count as absent.
  return !marker.empty() && s.find(marker) != std::string_view::npos;
}

// Whether any member name or string holds the marker.
bool any_text(const json::value& v, std::string_view marker) {
  // Recursion goes as deep as the value is nested; parse_json() limits that to max_json_depth.
  switch (v.kind()) {
    case json::kind::string:
      return holds(v.get_string(), marker);
    case json::kind::array:
      for (const auto& item : v.get_array())
        if (any_text(item, marker)) return true;
      return false;
    case json::kind::object:
      for (const auto& kv : v.get_object())
        if (holds(kv.key(), marker) || any_text(kv.value(), marker)) return true;
      return false;
    default:
      return false;
  }
}

// Looks for the infinities that parsing leaves in place of numbers too large for a double. Values
// held as integers cannot be infinite and fall to the default case.
bool any_infinite(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_:
      return !std::isfinite(v.get_double());
    case json::kind::array:
      for (const auto& item : v.get_array())
        if (any_infinite(item)) return true;
      return false;
    case json::kind::object:
      for (const auto& kv : v.get_object())
        if (any_infinite(kv.value())) return true;
      return false;
    default:
      return false;
  }
}

}  // namespace

std::optional<Parsed> parse_json(std::string_view text, std::string& error, json::storage_ptr sp,
                                 json::storage_ptr working) {
  // One pass finds the lone surrogate escapes and which private-use characters the text holds,
  // raw or escaped, so the cost stays linear in the body whatever it holds.
  constexpr long first_private = 0xE000, last_private = 0xF8FF;
  std::vector<bool> taken(last_private - first_private + 1);
  std::vector<std::size_t> lone;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    // Lead bytes EE and EF cover U+E000 to U+FFFF, so the range test below still has to drop what
    // lies above U+F8FF. The continuation bytes are then visited singly and match nothing here.
    if ((byte == 0xEE || byte == 0xEF) && i + 2 < text.size()) {
      auto b1 = static_cast<unsigned char>(text[i + 1]),
           b2 = static_cast<unsigned char>(text[i + 2]);
      if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
        long cp = ((byte & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
        if (cp >= first_private && cp <= last_private) taken[cp - first_private] = true;
      }
      continue;
    }
    if (text[i] != '\\' || i + 1 >= text.size()) continue;
    long unit = escape_at(text, i);
    if (unit < 0) {
      // Without this skip, the second backslash of an escaped backslash followed by "ud83d" would
      // be taken for the start of a surrogate escape.
      ++i;  // "\\", "\"" and the like: skip the escaped character
      continue;
    }
    if (unit >= first_private && unit <= last_private) taken[unit - first_private] = true;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate is paired only when a low one follows at once. Then both escapes, 12
      // characters, are passed: 11 here and one by the loop. Otherwise only this escape is
      // recorded, and the next one is judged by itself.
      long next = i + 6 < text.size() && text[i + 6] == '\\' ? escape_at(text, i + 6) : -1;
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;
        continue;
      }
      lone.push_back(i);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      lone.push_back(i);
    }
    i += 5;
  }
  Parsed out;
  std::string rewritten;
  if (!lone.empty()) {
    // Lone surrogate escapes become a private-use character the text holds neither raw nor
    // escaped: same length, so nothing else moves.
    long cp = first_private;
    while (cp <= last_private && taken[cp - first_private]) ++cp;
    // Reached only when all 6400 characters of the range occur in the text, since a marker that
    // also occurs there could not be told from the sender's own text.
    if (cp > last_private) {
      error = "too many distinct private-use characters";
      return std::nullopt;
    }
    out.marker = utf8(cp);
    std::string escaped = "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) escaped += hex[(cp >> shift) & 0xF];
    rewritten.assign(text);
    // Both escapes are six characters long, so the offsets gathered in `lone` stay right through
    // all the replacements.
    for (std::size_t at : lone) rewritten.replace(at, 6, escaped);
    // `text` now views `rewritten`, which therefore has to live until parsing is done.
    text = rewritten;
  }
  json::parse_options opt;
  opt.max_depth = max_json_depth;
  boost::system::error_code ec;
  // The constructor takes the storage for the parser's own working memory; reset() sets the one
  // the finished value is built in.
  json::stream_parser p(std::move(working), opt);
  p.reset(std::move(sp));
  p.write(text, ec);
  // write() accepts a text that merely stops early; finish() is what turns an incomplete document
  // into an error.
  if (!ec) p.finish(ec);
  if (ec) {
    error = ec.message();
    return std::nullopt;
  }
  out.value = p.release();
  return out;
}

std::optional<std::int64_t> safe_integer(const json::value& v) {
  std::int64_t n = 0;
  if (v.is_int64()) {
    n = v.get_int64();
  } else if (v.is_uint64()) {
    // Compared while still unsigned, because a value above the int64 range would change in the
    // cast.
    if (v.get_uint64() > static_cast<std::uint64_t>(max_safe_integer)) return std::nullopt;
    n = static_cast<std::int64_t>(v.get_uint64());
  } else if (v.is_double()) {
    double d = v.get_double();
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
    // range is tested before the cast, which is undefined for a double that does not fit. 3.0
    // gives 3, while 3.5 is refused by trunc().
    if (!(d >= -static_cast<double>(max_safe_integer) &&
          d <= static_cast<double>(max_safe_integer)) ||
        d != std::trunc(d))
      return std::nullopt;
    n = static_cast<std::int64_t>(d);
  } else {
    return std::nullopt;
  }
  if (n > max_safe_integer || n < -max_safe_integer) return std::nullopt;
  return n;
}

std::optional<Rejection> check_record(const json::value& payload,
                                      const std::optional<std::string_view>& entity_id,
                                      std::string_view marker, bool check_entity_id) {
  if (!payload.is_object()) return errors::invalid_record;
  const json::object& o = payload.get_object();
  auto id_it = o.find("id");
  if (id_it == o.end() || !id_it->value().is_string()) return errors::invalid_id;
  std::string_view id = id_it->value().get_string();
  // The limit counts UTF-8 bytes, not characters. The control character loop below reads unsigned
  // bytes; as signed ones, non-ASCII text would be negative and compare below 0x20.
  if (id.empty() || id.size() > max_id_bytes || holds(id, marker)) return errors::invalid_id;
  for (unsigned char c : id)
    if (c < 0x20 || c == 0x7F) return errors::invalid_id;
  // Only the flag turns this comparison off; while it is on, an absent entity_id counts as a
  // mismatch.
  if (check_entity_id && (!entity_id || *entity_id != id)) return errors::id_mismatch;
  // Both fields are optional: absent or null passes, and anything else has to be a safe integer.
  for (std::string_view key : {"version", "updatedAt"}) {
    auto it = o.find(key);
    if (it != o.end() && !it->value().is_null() && !safe_integer(it->value()))
      return errors::invalid_version;
  }
  if (any_text(payload, marker)) return errors::invalid_text;
  if (any_infinite(payload)) return errors::invalid_number;
  // The size is that of the value written out again, so white space in the received body does not
  // count.
  if (json::serialize(payload).size() > max_record_bytes) return errors::record_too_large;
  return std::nullopt;
}

std::optional<Rejection> check_setting(std::string_view name, const json::value& value,
                                       std::string_view marker) {
  if (name.empty() || name.size() > max_id_bytes || holds(name, marker)) return errors::invalid_id;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return errors::invalid_id;
  // The value may be of any JSON kind, not just an object as for a record.
  if (any_text(value, marker)) return errors::invalid_text;
  if (any_infinite(value)) return errors::invalid_number;
  if (json::serialize(value).size() > max_record_bytes) return errors::record_too_large;
  return std::nullopt;
}

std::optional<std::string> normalize_email(std::string_view raw) {
  // Bounds the work on oversized input; the real limit applies after trimming and lower-casing,
  // which can both change the length.
  if (raw.size() > 4 * 1024) return std::nullopt;
  auto lowered = lower_case(trim_space(raw));
  if (!lowered || lowered->empty() || lowered->size() > max_email_bytes) return std::nullopt;
  const std::string& e = *lowered;
  // Code points are needed because is_space() knows white space outside ASCII, which a loop over
  // bytes would not recognize.
  auto cps = code_points(e);
  if (!cps) return std::nullopt;
  std::size_t at = std::string::npos;
  for (std::size_t i = 0; i < cps->size(); ++i) {
    char32_t cp = (*cps)[i];
    // Besides the page's own rule (no white space, one "@", a dot inside the domain) refuse
    // what could break out of an SMTP command or a mail header.
    if (is_space(cp) || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return std::nullopt;
    if (cp < 0x80 &&
        std::string_view("<>()[]\\,;:\"").find(static_cast<char>(cp)) != std::string_view::npos)
      return std::nullopt;
    if (cp == '@') {
      if (at != std::string::npos) return std::nullopt;
      at = i;
    }
  }
  // An "@" in first place leaves nothing before it.
  if (at == std::string::npos || at == 0) return std::nullopt;
  // The domain needs a dot with at least one character on each side.
  bool dotted = false;
  for (std::size_t i = at + 2; i + 1 < cps->size(); ++i)
    if ((*cps)[i] == '.') dotted = true;
  if (!dotted) return std::nullopt;
  return e;
}

bool is_code(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace tavo::rules
