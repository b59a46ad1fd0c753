/*
 * Maps a request path to the key of a page entry, and a key to its content type. resolvePageKey
 * decodes the path with percentDecode and asks the caller's lookup which candidate exists.
 * contentTypeFor looks at the key alone, so give it the resolved key rather than the raw path: "/"
 * has no extension, while "index.html" has one.
 */
#include "serving.h"

#include <array>
#include <utility>

namespace tavo {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound i + 2 < size keeps both digit reads inside the text; "%41" gives 4 * 16 + 1 = 65,
    // "A".
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string resolvePageKey(std::string_view requestPath,
                           const std::function<bool(const std::string&)>& has) {
  // Removed before decoding, so only a literal slash counts; "/docs/" leads to "docs", "docs.html"
  // and "docs/index.html" in turn.
  if (!requestPath.empty() && requestPath.back() == '/') requestPath.remove_suffix(1);
  std::string key = percentDecode(requestPath);
  if (!key.empty() && key.front() == '/') key.erase(0, 1);
  if (key.empty()) key = "index.html";
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    if (has(candidate)) return candidate;
  }
  // Returned without asking has, so the caller must cope with a table that lacks it.
  return "index.html";
}

std::string contentTypeFor(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".map", "application/json"},
  }};
  std::size_t dot = key.rfind('.');
  std::size_t slash = key.rfind('/');
  // The dot must follow the last slash: "v1.2/readme" has no extension and gets the fallback type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string extension(key.substr(dot));
    for (char& c : extension) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [ext, type] : kTypes) {
      if (extension == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

}  // namespace tavo
