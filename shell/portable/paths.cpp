#include "paths.h"

#include <string_view>

namespace tavo {
namespace {

bool isSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::windows && c == '\\');
}

char separatorOf(PathStyle style) { return style == PathStyle::windows ? '\\' : '/'; }

// The part of a path that ".." never climbs above: "/" (POSIX); "C:", "C:\", "\" or
// "\\server\share\" (Windows). Returns its length in `path` and writes its normal form.
std::size_t rootOf(const std::string& path, PathStyle style, std::string& root) {
  auto separatorAt = [&](std::size_t i) { return i < path.size() && isSeparator(path[i], style); };
  if (style == PathStyle::posix) {
    root = separatorAt(0) ? "/" : "";
    return root.size();
  }
  if (separatorAt(0) && separatorAt(1) && path.size() > 2 && !separatorAt(2)) {
    // \\server\share: both names belong to the root.
    std::size_t at = 2;
    std::string out = "\\\\";
    for (int name = 0; name < 2; ++name) {
      std::size_t start = at;
      while (at < path.size() && !separatorAt(at)) ++at;
      out.append(path, start, at - start);
      out += '\\';
      while (separatorAt(at)) ++at;
    }
    root = out;
    return at;
  }
  std::size_t at = 0;
  root.clear();
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    root = path.substr(0, 2);
    at = 2;
  }
  if (separatorAt(at)) {
    root += '\\';
    ++at;
  }
  return at;
}

}  // namespace

std::string normalizePath(const std::string& path, PathStyle style) {
  std::string root;
  std::size_t start = rootOf(path, style, root);
  const bool anchored = !root.empty() && isSeparator(root.back(), style);
  std::vector<std::string_view> parts;
  std::string_view rest = std::string_view(path).substr(start);
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !isSeparator(rest[end], style)) ++end;
    std::string_view part = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!anchored) {
        parts.push_back(part);
      }  // ".." above the root stays at the root
      continue;
    }
    parts.push_back(part);
  }
  std::string out = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separatorOf(style);
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(const std::vector<std::string>& segments, PathStyle style) {
  std::string joined;
  for (const auto& segment : segments) {
    // An empty segment adds nothing; a separator after it would turn "" + "x" into "/x".
    if (segment.empty()) continue;
    joined += segment;
    if (!isSeparator(joined.back(), style)) joined += separatorOf(style);
  }
  return normalizePath(joined, style);
}

}  // namespace tavo
