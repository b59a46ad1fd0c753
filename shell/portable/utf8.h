// UTF-8 checks shared by the rules: strict (no overlong forms, surrogates or code points above
// U+10FFFF) and NUL counts as invalid, since every text here ends up in a C string somewhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavo {

// The code point starting at text[at] and its length in bytes; nothing for an invalid sequence.
std::optional<char32_t> decodeUtf8At(std::string_view text, std::size_t at, std::size_t& length);

bool isValidUtf8(std::string_view text);

// Each byte that does not start a valid sequence becomes U+FFFD.
std::string makeValidUtf8(std::string_view text);

}  // namespace tavo
