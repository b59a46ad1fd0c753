// UTF-8 (the portable rules' text) and UTF-16 (Win32 and the web view) in one another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavo::win {

// Bytes that are not valid UTF-8 become U+FFFD.
std::wstring widen(std::string_view utf8);
// Nothing for text with a lone surrogate.
std::optional<std::string> narrowStrict(std::wstring_view utf16);
// Lone surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

}  // namespace tavo::win
