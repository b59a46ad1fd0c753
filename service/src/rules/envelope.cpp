/*
 * Checks the form of encrypted records, setting values and wrapped keys without opening them. Each
 * check first demands an exact set of members, then tests types, ranges and decoded lengths;
 * base64url_length works those lengths out from the text alone, so nothing is decoded. Record and
 * setting checks answer with a Rejection and compare the key id last, while the wrap checks give a
 * plain yes or no. Nothing is kept between calls.
 */
#include "envelope.hpp"

#include <array>

#include "rules.hpp"

namespace tavo::rules {
namespace json = boost::json;

namespace {

constexpr std::size_t nonce_bytes = 24, tag_bytes = 16, key_bytes = 32, salt_bytes = 16;

// The padded plaintext's length: a multiple of 256 up to 4096, then of 4096.
bool is_size_step(std::size_t n) { return n > 0 && (n <= 4096 ? n % 256 == 0 : n % 4096 == 0); }

// Equal sizes and every name present leave no room for an extra member, as keys in an object are
// unique. The checks below lean on this when they dereference if_contains results without a null
// test.
bool has_exactly(const json::object& o, std::initializer_list<std::string_view> names) {
  if (o.size() != names.size()) return false;
  for (auto name : names)
    if (!o.contains(name)) return false;
  return true;
}

bool is_int_in(const json::value* v, std::int64_t lo, std::int64_t hi) {
  if (!v) return false;
  auto n = safe_integer(*v);
  return n && *n >= lo && *n <= hi;
}

bool is_bytes(const json::value* v, std::size_t length) {
  if (!v || !v->is_string()) return false;
  auto n = base64url_length(v->get_string());
  return n && *n == length;
}

// The sealed text: base64url of nonce, ciphertext of a size step, tag.
bool is_sealed_text(const json::value* v) {
  if (!v || !v->is_string()) return false;
  // The total is compared before the subtraction, since these unsigned lengths would wrap below
  // zero. The shortest text accepted holds 24 + 256 + 16 = 296 bytes, which is 395 characters.
  auto n = base64url_length(v->get_string());
  return n && *n > nonce_bytes + tag_bytes && is_size_step(*n - nonce_bytes - tag_bytes);
}

bool is_format(const json::value* v) {
  // The JSON number must have been parsed as an integer: 1.0 is a double and fails.
  return v && v->is_int64() && v->get_int64() == envelope_format;
}

}  // namespace

bool is_key_id(std::string_view s) {
  if (s.size() != 16) return false;
  for (char ch : s)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

std::optional<std::size_t> base64url_length(std::string_view s) {
  for (char ch : s) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '_';
    if (!ok) return std::nullopt;
  }
  // Four characters carry three bytes; two left over carry one byte and three carry two, but a
  // single one cannot make up a byte. A 16-byte salt is 22 characters: 5 * 3 + 1.
  std::size_t rest = s.size() % 4;
  if (rest == 1) return std::nullopt;
  return s.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

bool looks_sealed(const json::value& v) {
  return v.is_object() && v.get_object().contains("sealed");
}

// `v` must already be known to be an object, because get_object does not report a wrong kind as an
// error. Of the id only its being a string is tested here.
std::optional<Rejection> check_envelope(const json::value& v, std::string_view key_id) {
  const json::object& o = v.get_object();
  if (!has_exactly(o, {"id", "version", "updatedAt", "deletedAt", "format", "keyId", "sealed"}))
    return errors::invalid_envelope;
  const json::value* deleted = o.if_contains("deletedAt");
  const json::value* key = o.if_contains("keyId");
  if (!o.at("id").is_string() || !is_int_in(o.if_contains("version"), 0, max_safe_integer) ||
      !is_int_in(o.if_contains("updatedAt"), 0, max_safe_integer) ||
      !(deleted->is_null() || is_int_in(deleted, 0, max_safe_integer)) ||
      !is_format(o.if_contains("format")) || !key->is_string() || !is_key_id(key->get_string()) ||
      !is_sealed_text(o.if_contains("sealed")))
    return errors::invalid_envelope;
  // Reached only by a well-formed envelope, so a malformed one is reported as INVALID_ENVELOPE
  // even when its key id differs too.
  if (key->get_string() != key_id) return errors::wrong_key;
  return std::nullopt;
}

std::optional<Rejection> check_sealed_value(const json::value& v, std::string_view key_id) {
  if (!v.is_object() || !has_exactly(v.get_object(), {"format", "keyId", "sealed"}))
    return errors::invalid_envelope;
  const json::object& o = v.get_object();
  const json::value* key = o.if_contains("keyId");
  if (!is_format(o.if_contains("format")) || !key->is_string() || !is_key_id(key->get_string()) ||
      !is_sealed_text(o.if_contains("sealed")))
    return errors::invalid_envelope;
  if (key->get_string() != key_id) return errors::wrong_key;
  return std::nullopt;
}

// Looks only for the three members, not at their values. Text that is not JSON sets `ec` and
// counts as not sealed instead of throwing.
bool stored_sealed(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  const json::object& o = v.get_object();
  return o.contains("sealed") && o.contains("keyId") && o.contains("format");
}

bool is_passphrase_wrap(const json::value& v) {
  if (!v.is_object()) return false;
  const json::object& o = v.get_object();
  if (!has_exactly(o, {"kdf", "memory", "passes", "lanes", "salt", "nonce", "wrapped"}))
    return false;
  const json::value* kdf = o.if_contains("kdf");
  // The cost figures are bounded at both ends, and the wrapped key must be exactly 32 + 16 = 48
  // bytes, or 64 characters.
  return kdf->is_string() && kdf->get_string() == "argon2id" &&
         is_int_in(o.if_contains("memory"), 8192, 1048576) &&
         is_int_in(o.if_contains("passes"), 1, 10) && is_int_in(o.if_contains("lanes"), 1, 4) &&
         is_bytes(o.if_contains("salt"), salt_bytes) &&
         is_bytes(o.if_contains("nonce"), nonce_bytes) &&
         is_bytes(o.if_contains("wrapped"), key_bytes + tag_bytes);
}

bool is_recovery_wrap(const json::value& v) {
  if (!v.is_object()) return false;
  const json::object& o = v.get_object();
  return has_exactly(o, {"nonce", "wrapped"}) && is_bytes(o.if_contains("nonce"), nonce_bytes) &&
         is_bytes(o.if_contains("wrapped"), key_bytes + tag_bytes);
}

}  // namespace tavo::rules
