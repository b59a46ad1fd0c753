// Host-command calls carried as JSON text (the Windows bridge): the page's message read into a
// CommandValue, and the reply written so that nothing in it can end the string it sits in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host_commands.h"

namespace tavo {

// Deeper nesting than this refuses the whole text; every call the table reads is far shallower.
inline constexpr int kMaxJsonNesting = 32;

// Strict JSON (RFC 8259) to a value; nothing for text that is not exactly one JSON value or
// nests deeper than kMaxJsonNesting. Escaped lone surrogates become U+FFFD; with duplicate
// object members the last one counts, as in the page.
std::optional<CommandValue> parseCommandJson(std::string_view text);

// A JSON string literal for UTF-8 text. Besides quotes, backslashes and control characters it
// escapes < > & ' and U+2028/U+2029, so the literal stays inert in HTML and script contexts too;
// bytes that are not valid UTF-8 become U+FFFD.
std::string jsonString(std::string_view text);

// The bridge's reply to call `id`: {"id":…,"ok":true,"value":…} or {"id":…,"ok":false,"error":…}.
// `id` is written back as the page sent it (an integer).
std::string hostReplyJson(long long id, const std::optional<std::string>& value);
std::string hostErrorJson(long long id, std::string_view message);

// The id of a call: an integer from 1 to 2^53 - 1 (what the bridge script counts with).
std::optional<long long> hostCallId(const CommandValue& call);

}  // namespace tavo
