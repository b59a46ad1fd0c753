// Which bridge calls the page may make: one grant, for window `main` showing a page of the
// shell's own origin, listing the allowed commands. Everything else is refused.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

struct PermissionSet {
  std::string windowLabel;
  std::string origin;  // scheme://host[:port]
  std::vector<std::string> commands;
};

// scheme://host[:port] of an absolute URI, lower-cased; empty when it has no host.
std::string originOf(std::string_view uri);

// The refusal message for a call, or nothing when the call may run. The message names the command.
std::optional<std::string> refuseCall(const PermissionSet& permissions,
                                      std::string_view windowLabel, std::string_view pageUri,
                                      std::string_view command);

std::string notAllowedMessage(std::string_view command);

// The files the page may write: exactly the paths the save dialog returned during this run.
class WriteScope {
 public:
  void allow(const std::string& path) { paths_.insert(path); }
  bool allows(const std::string& path) const { return paths_.count(path) > 0; }

 private:
  std::set<std::string> paths_;
};

}  // namespace tavo
