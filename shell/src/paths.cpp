#include "paths.h"

namespace tavo {

std::string normalizePath(const std::string& path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }  // ".." above the root stays at the root
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(const std::vector<std::string>& segments) {
  std::string joined;
  for (const auto& segment : segments) {
    // An empty segment adds nothing; a separator after it would turn "" + "x" into "/x".
    if (segment.empty()) continue;
    joined += segment;
    if (joined.back() != '/') joined += '/';
  }
  return normalizePath(joined);
}

}  // namespace tavo
