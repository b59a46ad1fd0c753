/*
 * Turns the name a page proposes, or failing that the download's URL, into a single file name,
 * then finds a path for it that is not taken. The source is chosen first, then characters are
 * replaced, then the ends are trimmed. The path search asks only the caller's `exists` callback,
 * so nothing here touches the file system.
 */
#include "download_naming.h"

#include "paths.h"
#include "utf8.h"

namespace tavo {
namespace {

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Without a slash the whole URL is the candidate, so "data:,x" is turned down by its colon.
// Percent escapes stay as written.
std::string nameFromUrl(std::string_view url) {
  std::size_t slash = url.rfind('/');
  std::string_view tail = slash == std::string_view::npos ? url : url.substr(slash + 1);
  tail = tail.substr(0, tail.find_first_of("#?"));
  if (tail.empty() || tail.size() > 120 || tail.find(':') != std::string_view::npos) {
    return std::string(kFallbackDownloadName);
  }
  return std::string(tail);
}

std::string joinFolder(const std::string& folder, const std::string& name, PathStyle style) {
  bool separated = !folder.empty() &&
                   (folder.back() == '/' || (style == PathStyle::windows && folder.back() == '\\'));
  if (separated) return folder + name;
  return folder + (style == PathStyle::windows ? "\\" : "/") + name;
}

}  // namespace

// Works on decoded characters, not bytes: "À" is stored as C3 80 and stays, while U+0080 itself
// becomes "_".
std::string replaceUnsafeNameCharacters(std::string_view name) {
  std::string out;
  for (std::size_t at = 0; at < name.size();) {
    std::size_t length = 0;
    auto c = decodeUtf8At(name, at, length);
    if (!c) {
      out += '_';  // a stray byte of invalid UTF-8 (only possible from the URL)
      ++at;
      continue;
    }
    // The `< 0x80` test must come before the cast to char; otherwise U+012F would be cut to 0x2F
    // and taken for "/".
    bool unsafe = *c < 0x20 || (*c >= 0x7f && *c <= 0x9f) ||
                  (*c < 0x80 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(*c)) !=
                                    std::string_view::npos);
    if (unsafe) {
      out += '_';
    } else {
      out.append(name.substr(at, length));
    }
    at += length;
  }
  return out;
}

std::string downloadFileName(const std::optional<std::string>& proposed, std::string_view url) {
  std::string name;
  if (proposed && !proposed->empty() && isValidUtf8(*proposed) && !isBlank(*proposed)) {
    name = *proposed;
  } else {
    name = nameFromUrl(url);
  }
  name = replaceUnsafeNameCharacters(name);
  // Trimming follows replacement, so "../x" becomes ".._x" and then "_x"; a name of nothing but
  // dots and spaces gets the fallback.
  std::size_t first = name.find_first_not_of(". ");
  if (first == std::string::npos) return std::string(kFallbackDownloadName);
  std::size_t last = name.find_last_not_of(". ");
  return name.substr(first, last - first + 1);
}

std::string collisionFreePath(const std::string& folder, const std::string& name,
                              const std::function<bool(const std::string&)>& exists, long pid,
                              PathStyle style) {
  std::string target = joinFolder(folder, name, style);
  if (!exists(target)) return target;
  std::size_t dot = name.rfind('.');
  // A dot in first place starts no extension. Only the last dot counts: "a.tar.gz" becomes "a.tar
  // (1).gz".
  bool hasExtension = dot != std::string::npos && dot > 0;
  std::string stem = hasExtension ? name.substr(0, dot) : name;
  std::string extension = hasExtension ? name.substr(dot + 1) : "";
  for (int n = 1; n <= 999; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")";
    if (hasExtension) candidate += "." + extension;
    candidate = joinFolder(folder, candidate, style);
    if (!exists(candidate)) return candidate;
  }
  return joinFolder(folder, stem + "-" + std::to_string(pid), style);
}

}  // namespace tavo
