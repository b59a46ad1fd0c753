// The one reading of a URL in the shell: the parts of an absolute URL with an authority
// (scheme "://" authority, then path, query or fragment). Every rule that looks at a URL (the
// page's origin, the sync service's address) takes its parts from here.
#pragma once

#include <optional>
#include <string_view>

namespace tavo {

struct UrlParts {
  std::string_view scheme;   // as written; letters, then letters, digits, "+", "-", "."
  bool hasUserInfo = false;  // the authority holds an "@"; the host follows the last one
  std::string_view host;     // as written, not decoded; an IPv6 literal keeps its brackets
  std::string_view port;     // the digits after the host's ":" (at most 5); empty when none
  std::string_view path;     // as written, from the "/" after the authority to "?" or "#";
                             // empty when there is none
};

// Nothing when `url` has no scheme followed by "//", an IPv6 host without its "]" or with
// anything but a port after it, or a port that is not at most five digits.
std::optional<UrlParts> splitUrl(std::string_view url);

}  // namespace tavo
