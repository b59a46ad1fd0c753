/*
 * Decides whether a page's call may run by comparing its window label, page origin and command
 * with one grant. Origins are compared as plain strings, so the grant must hold the same normal
 * form that is computed here. No message means the call may go on.
 */
#include "permissions.h"

#include <algorithm>

#include "serving.h"
#include "url.h"

namespace tavo {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string originOf(std::string_view uri) {
  std::optional<UrlParts> url = splitUrl(uri);
  if (!url) return {};
  std::string_view host = url->host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Decoding comes before lower-casing, so "%41" becomes "A" and then "a".
  std::string decodedHost = lower(percentDecode(host));
  if (decodedHost.empty()) return {};
  std::string origin = lower(url->scheme) + "://" + decodedHost;
  // The trip through a number drops leading zeros: "0080" becomes ":80". splitUrl passes at most
  // five digits, so std::stoi cannot overflow an int.
  if (!url->port.empty()) origin += ":" + std::to_string(std::stoi(std::string(url->port)));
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
  if (granted && listed) return std::nullopt;
  return notAllowedMessage(command);
}

}  // namespace tavo
