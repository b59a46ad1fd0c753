/*
 * Decides whether a bridge call may run, by reducing the page address to its origin and comparing
 * that, the window label and the command with the grant.
 */
#include "permissions.h"

#include <glib.h>

#include <algorithm>

namespace tavo {

std::string originOf(std::string_view uri) {
  std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return {};
  std::string origin;
  const char* host = g_uri_get_host(parsed);
  if (host && *host) {
    char* scheme = g_ascii_strdown(g_uri_get_scheme(parsed), -1);
    char* lowerHost = g_ascii_strdown(host, -1);
    origin = std::string(scheme) + "://" + lowerHost;
    // A written port is kept even when it is the scheme's default, so ":443" makes a different
    // origin from no port.
    if (g_uri_get_port(parsed) != -1) origin += ":" + std::to_string(g_uri_get_port(parsed));
    g_free(scheme);
    g_free(lowerHost);
  }
  g_uri_unref(parsed);
  return origin;
}

std::string notAllowedMessage(std::string_view command) {
  return "不允许的命令：" + std::string(command);
}

std::optional<std::string> refuseCall(const PermissionSet& permissions,
                                      std::string_view windowLabel, std::string_view pageUri,
                                      std::string_view command) {
  // Plain string comparison: the grant's origin must be spelled as originOf gives it, in lower
  // case and without a trailing slash.
  bool granted = windowLabel == permissions.windowLabel && originOf(pageUri) == permissions.origin;
  bool listed = std::find(permissions.commands.begin(), permissions.commands.end(), command) !=
                permissions.commands.end();
  if (granted && listed) return std::nullopt;
  return notAllowedMessage(command);
}

}  // namespace tavo
