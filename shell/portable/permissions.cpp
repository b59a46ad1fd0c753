/*
 * Decides whether a page in a given window may call a command. The page's URI is reduced to
 * scheme, host and port, and then the window label, that origin and the command must each equal an
 * entry of the grant. A URI without a usable origin yields an empty string, so the grant's own
 * origin must not be empty.
 */
#include "permissions.h"

#include <algorithm>

#include "serving.h"

namespace tavo {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isSchemeCharacter(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

}  // namespace

std::string originOf(std::string_view uri) {
  std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeCharacter(uri[i], i == 0)) return {};
  }
  std::string_view rest = uri.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return {};  // no authority: data:, about:, blob: ...
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  std::size_t portColon = authority.rfind(':');
  // A colon inside brackets belongs to an IPv6 address: "[::1]" has no port, "[::1]:80" has port
  // 80.
  if (portColon != std::string_view::npos &&
      (authority.front() != '[' || authority.rfind(']') < portColon)) {
    host = authority.substr(0, portColon);
    port = authority.substr(portColon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Decoding precedes lowercasing so that an escaped capital such as "%41" is lowered too.
  std::string decodedHost = lower(percentDecode(host));
  if (decodedHost.empty()) return {};
  // Digits only, and at most five, keep `stoi` below from throwing. The conversion drops leading
  // zeros: "0080" becomes 80. A scheme's default port is kept if written, so it differs from no
  // port.
  if (port.find_first_not_of("0123456789") != std::string_view::npos || port.size() > 5) {
    return {};
  }
  std::string origin = lower(uri.substr(0, colon)) + "://" + decodedHost;
  if (!port.empty()) origin += ":" + std::to_string(std::stoi(std::string(port)));
  return origin;
}

std::string notAllowedMessage(std::string_view command) {
  return "不允许的命令：" + std::string(command);
}

std::optional<std::string> refuseCall(const PermissionSet& permissions,
                                      std::string_view windowLabel, std::string_view pageUri,
                                      std::string_view command) {
  bool granted = windowLabel == permissions.windowLabel && originOf(pageUri) == permissions.origin;
  bool listed = std::find(permissions.commands.begin(), permissions.commands.end(), command) !=
                permissions.commands.end();
  // An empty optional means the call is allowed; otherwise the message does not tell which check
  // failed.
  if (granted && listed) return std::nullopt;
  return notAllowedMessage(command);
}

}  // namespace tavo
