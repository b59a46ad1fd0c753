/*
 * Cuts an absolute URL into its parts from left to right: scheme, authority, path, then user info,
 * host and port within the authority. Nothing is decoded or copied. The parts are views into the
 * caller's text, which must outlive them.
 */
#include "url.h"

namespace tavo {
namespace {

bool isSchemeCharacter(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

// Empty text passes, so "host:" is accepted and reads as having no port.
bool isPort(std::string_view text) {
  return text.size() <= 5 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::optional<UrlParts> splitUrl(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i)
    if (!isSchemeCharacter(url[i], i == 0)) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;  // no authority: data:, about:, blob: ...
  rest.remove_prefix(2);

  UrlParts parts;
  parts.scheme = url.substr(0, colon);
  std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  if (authorityEnd != std::string_view::npos && rest[authorityEnd] == '/') {
    std::string_view path = rest.substr(authorityEnd);
    parts.path = path.substr(0, path.find_first_of("?#"));
  }
  // The last "@" counts, so "a@b@c" gives the host "c".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.hasUserInfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view after;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = authority.substr(0, close + 1);
    after = authority.substr(close + 1);
  } else {
    std::size_t portColon = authority.find(':');
    parts.host = authority.substr(0, portColon);
    if (portColon != std::string_view::npos) after = authority.substr(portColon);
  }
  // For "[::1]:80" this holds ":80". Text after the bracket without a colon fails, and so does a
  // second colon, as in "h:80:90".
  if (!after.empty()) {
    if (after.front() != ':' || !isPort(after.substr(1))) return std::nullopt;
    parts.port = after.substr(1);
  }
  return parts;
}

}  // namespace tavo
