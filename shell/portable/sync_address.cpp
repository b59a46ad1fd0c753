/*
 * Picks the sync address from the command line or the environment and checks it before it is
 * handed on. The check runs from the raw characters through the scheme to the parts given by
 * splitUrl, and the first problem found becomes the refusal text. Plain http also needs a loopback
 * host, which is judged from its spelling alone, with no name lookup.
 */
#include "sync_address.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "url.h"

namespace tavo {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Four decimal parts, each 0 to 255 without leading zeros (other spellings are refused rather
// than guessed at), the first 127.
bool isIpv4Loopback(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  // The "<=" lets a trailing dot be seen: for "127.0.0.1." the last round starts at the end, finds
  // an empty part and refuses it.
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    std::string_view part = host.substr(start, end - start);
    // At most three digits also keeps the value at 999 or below, so the sum cannot overflow.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    start = end + 1;
  }
  return parts == 4;
}

// Hexadecimal groups with at most one "::"; no zone and no embedded IPv4 part.
bool isIpv6Loopback(std::string_view text) {
  // Groups before the "::" go to head and those after it to tail; without a "::" all of them stay
  // in head.
  std::vector<unsigned> head, tail;
  bool gap = false;
  std::vector<unsigned>* groups = &head;
  std::size_t i = 0;
  if (text.substr(0, 2) == "::") {
    gap = true;
    groups = &tail;
    i = 2;
  }
  while (i < text.size()) {
    std::size_t end = text.find(':', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view group = text.substr(i, end - i);
    if (group.empty() || group.size() > 4) return false;
    unsigned value = 0;
    for (char c : group) {
      int digit =
          std::isxdigit(static_cast<unsigned char>(c))
              ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10)
              : -1;
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    groups->push_back(value);
    if (end == text.size()) break;
    if (text.substr(end, 2) == "::") {
      if (gap) return false;
      gap = true;
      groups = &tail;
      i = end + 2;
    } else {
      i = end + 1;
      if (i == text.size()) return false;  // a single trailing ':'
    }
  }
  std::size_t count = head.size() + tail.size();
  // A "::" must stand for at least one group, so at most seven may be written out. This also keeps
  // the size computed below from wrapping around.
  if (gap ? count > 7 : count != 8) return false;
  std::vector<unsigned> all = head;
  // Zeros fill the gap between the two lists: "::1" has an empty head and tail {1}, so seven zeros
  // are followed by 1.
  all.resize(8 - tail.size(), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  for (std::size_t k = 0; k < 7; ++k)
    if (all[k] != 0) return false;
  return all[7] == 1;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "localhost") return true;
  if (lower.size() > 2 && lower.front() == '[' && lower.back() == ']')
    return isIpv6Loopback(std::string_view(lower).substr(1, lower.size() - 2));
  return isIpv4Loopback(lower);
}

std::string syncAddressProblem(std::string_view address) {
  // Runs first, so the later steps see only printable ASCII.
  for (unsigned char c : address)
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '<' || c == '>' || c == '\'' ||
        c == '`')
      return "it may hold only printable ASCII without spaces, quotes or angle brackets";
  bool plain = startsWith(address, "http://");
  if (!plain && !startsWith(address, "https://")) return "it must start with https://";
  std::optional<UrlParts> url = splitUrl(address);
  if (!url) return "its host or port is malformed";
  if (url->hasUserInfo) return "it may not carry a user name";
  if (url->host.empty()) return "it has no host";
  if (plain && !isLoopbackHost(url->host))
    return "plain http:// is allowed only for this machine (127.0.0.1, localhost, [::1]); use "
           "https://";
  return {};
}

SyncAddressChoice chooseSyncAddress(const std::vector<std::string>& arguments,
                                    std::optional<std::string_view> environment) {
  std::optional<std::string> given;
  const std::string flagEquals = std::string(kSyncAddressFlag) + "=";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // Stepping over the value keeps it from being read as a flag itself. A flag at the very end
    // has no value and is ignored.
    if (arguments[i] == kSyncAddressFlag && i + 1 < arguments.size())
      given = arguments[++i];
    else if (startsWith(arguments[i], flagEquals))
      given = arguments[i].substr(flagEquals.size());
  }
  if (!given && environment && !environment->empty()) given = std::string(*environment);
  SyncAddressChoice choice;
  if (!given) return choice;
  choice.refusal = syncAddressProblem(*given);
  // A refused address is not replaced by another source; the choice then carries only the reason.
  if (choice.refusal.empty()) choice.address = *given;
  return choice;
}

}  // namespace tavo
