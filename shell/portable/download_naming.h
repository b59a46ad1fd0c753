// Where a download started by the page is stored: the name rules and collision-free names.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "paths.h"

namespace tavo {

inline constexpr std::string_view kFallbackDownloadName = "tavo-backup.json";

// The file name for a download: the proposed name when it is valid UTF-8 and not blank,
// else the last URL segment (before "#" or "?", 1-120 bytes, no ":"), else the fallback;
// then unsafe characters become "_" and leading/trailing dots and spaces go.
std::string downloadFileName(const std::optional<std::string>& proposed, std::string_view url);

// "_" for `"*/:<>?\|`, controls below U+0020 and U+007F-U+009F; other characters stay.
std::string replaceUnsafeNameCharacters(std::string_view name);

// folder/name, or "stem (n).ext" for the first free n in 1..999, else "stem-pid".
std::string collisionFreePath(const std::string& folder, const std::string& name,
                              const std::function<bool(const std::string&)>& exists, long pid,
                              PathStyle style = kNativePathStyle);

}  // namespace tavo
