// The serving rule of the embedded page: which table entry answers a request path.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tavo {

// Drops one trailing "/", percent-decodes, drops one leading "/" ("" means "index.html"),
// then tries the key, key + ".html", key + "/index.html" and finally "index.html".
std::string resolvePageKey(std::string_view requestPath,
                           const std::function<bool(const std::string&)>& has);

// The content type for a key, by its extension.
std::string contentTypeFor(std::string_view key);

// Percent-decoding; a "%" not followed by two hex digits stays as it is.
std::string percentDecode(std::string_view text);

}  // namespace tavo
