/*
 * Turns a request path into the key of a stored file and picks a content type for a key.
 * resolvePageKey decodes the path through percentDecode and asks the caller's has() about each
 * candidate, while contentTypeFor looks only at the key's ending, so nothing here opens a file or
 * keeps state. An unknown path ends at index.html instead of an error.
 */
#include "serving.h"

#include <glib.h>

#include <array>
#include <utility>

namespace tavo {

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so the percent sign of "100%" or "%4" is copied as it
    // stands.
    if (text[i] == '%' && i + 2 < text.size() && g_ascii_isxdigit(text[i + 1]) &&
        g_ascii_isxdigit(text[i + 2])) {
      out += static_cast<char>(g_ascii_xdigit_value(text[i + 1]) * 16 +
                               g_ascii_xdigit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string resolvePageKey(std::string_view requestPath,
                           const std::function<bool(const std::string&)>& has) {
  // One slash goes before decoding, so an encoded %2F at the end stays part of the key.
  if (!requestPath.empty() && requestPath.back() == '/') requestPath.remove_suffix(1);
  std::string key = percentDecode(requestPath);
  if (!key.empty() && key.front() == '/') key.erase(0, 1);
  if (key.empty()) key = "index.html";
  // For /docs this tries docs, docs.html and docs/index.html in that order, so an exact key wins
  // over both fallbacks.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    if (has(candidate)) return candidate;
  }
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
  // A dot in a folder name starts no extension: in dir.v2/file the last slash comes after the last
  // dot.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string extension(key.substr(dot));
    for (char& c : extension) c = g_ascii_tolower(c);
    for (const auto& [ext, type] : kTypes) {
      if (extension == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

}  // namespace tavo
