// UTF-8 (the portable rules, the page) <-> UTF-16 (Win32), and system error texts.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace tavo::win {

// Invalid UTF-8 becomes U+FFFD first, so nothing is dropped silently.
std::wstring wide(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string utf8(std::wstring_view text);

// The system's message for an error code, without the trailing line break, followed by the code.
std::string systemMessage(DWORD code);

// A line on the standard error stream (invisible to the user: the program has no console).
void errorLine(std::string_view text);

}  // namespace tavo::win
