// System error texts and the standard error stream; UTF-8 <-> UTF-16 is webview/text.h.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "text.h"

namespace tavo::win {

// The system's message for an error code, without the trailing line break, followed by the code.
std::string systemMessage(DWORD code);

// A line on the standard error stream (invisible to the user: the program has no console).
void errorLine(std::string_view text);

}  // namespace tavo::win
