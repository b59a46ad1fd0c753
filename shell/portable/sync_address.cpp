#include "sync_address.h"

#include <algorithm>
#include <cctype>

namespace tavo {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool isLoopbackHost(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost" || host == "[::1]") return true;
  if (host.size() > 10 && host.substr(host.size() - 10) == ".localhost") return true;
  // 127.0.0.0/8 written as four decimal parts: three more after "127.".
  if (!startsWith(host, "127.")) return false;
  int parts = 1, digits = 0;
  for (char c : host.substr(4)) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

}  // namespace

std::string syncAddressProblem(std::string_view address) {
  for (unsigned char c : address)
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '<' || c == '>' || c == '\'' ||
        c == '`')
      return "it may hold only printable ASCII without spaces, quotes or angle brackets";
  bool plain = startsWith(address, "http://");
  if (!plain && !startsWith(address, "https://")) return "it must start with https://";
  std::string_view rest = address.substr(plain ? 7 : 8);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return "it may not carry a user name";
  std::string_view host = authority;
  if (startsWith(host, "[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return "its host is malformed";
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return "it has no host";
  if (plain && !isLoopbackHost(std::string(host)))
    return "plain http:// is allowed only for this machine (127.0.0.1, localhost, [::1]); use "
           "https://";
  return {};
}

SyncAddressChoice chooseSyncAddress(const std::vector<std::string>& arguments,
                                    std::optional<std::string_view> environment) {
  std::optional<std::string> given;
  const std::string flagEquals = std::string(kSyncAddressFlag) + "=";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == kSyncAddressFlag && i + 1 < arguments.size())
      given = arguments[++i];
    else if (startsWith(arguments[i], flagEquals))
      given = arguments[i].substr(flagEquals.size());
  }
  if (!given && environment && !environment->empty()) given = std::string(*environment);
  SyncAddressChoice choice;
  if (!given) return choice;
  choice.refusal = syncAddressProblem(*given);
  if (choice.refusal.empty()) choice.address = *given;
  return choice;
}

}  // namespace tavo
