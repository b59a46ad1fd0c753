// Lexical path helpers of the host commands (no file-system access).
#pragma once

#include <string>
#include <vector>

namespace tavo {

// Puts the segments one after the other with "/" between them, then resolves "." and ".."
// and drops repeated and trailing separators. A later absolute segment does not replace the
// earlier ones; an empty result is ".".
std::string joinPath(const std::vector<std::string>& segments);
std::string normalizePath(const std::string& path);

}  // namespace tavo
