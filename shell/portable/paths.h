// Lexical path helpers of the host commands (no file-system access), in the rules of either
// platform: POSIX ("/") or Windows ("\" and "/" read as separators, "\" written, drive letters
// and \\server\share roots kept).
#pragma once

#include <string>
#include <vector>

namespace tavo {

enum class PathStyle { posix, windows };

#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::posix;
#endif

// Puts the segments one after the other with a separator after each that does not end with one,
// then resolves "." and "..", drops repeated and trailing separators. A later absolute segment
// does not replace the earlier ones; an empty result is ".".
std::string joinPath(const std::vector<std::string>& segments, PathStyle style = kNativePathStyle);
std::string normalizePath(const std::string& path, PathStyle style = kNativePathStyle);

}  // namespace tavo
