#pragma once
// The shape of what an encrypted account stores: envelopes (records whose content the device
// sealed), sealed setting values, and the wrapped account key. The service never decrypts; it
// checks only what it can see, with the cases of tests/vectors/envelopes.json.
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tavo::rules {

constexpr std::int64_t envelope_format = 1;

// Whether a record is meant as an envelope (it has a `sealed` member). Anything else on an
// encrypted account is plaintext.
bool looks_sealed(const boost::json::value& v);
// The rejection of a record that looks sealed (INVALID_ENVELOPE, WRONG_KEY), or nullopt.
// `key_id` is the account's. The record rule runs before, on the same value.
std::optional<Rejection> check_envelope(const boost::json::value& v, std::string_view key_id);
// A setting value on an encrypted account: `{format, keyId, sealed}`.
std::optional<Rejection> check_sealed_value(const boost::json::value& v, std::string_view key_id);
// Whether stored text is an envelope or a sealed value (the service's own stored rows).
bool stored_sealed(std::string_view text);

// A key id: 16 lower-case hexadecimal digits.
bool is_key_id(std::string_view s);
// Base64url without padding; the decoded length, or nullopt.
std::optional<std::size_t> base64url_length(std::string_view s);
// The passphrase wrap `{kdf, memory, passes, lanes, salt, nonce, wrapped}` and the recovery
// wrap `{nonce, wrapped}`: members, lengths and bounds; false when anything is off.
bool is_passphrase_wrap(const boost::json::value& v);
bool is_recovery_wrap(const boost::json::value& v);

}  // namespace tavo::rules
