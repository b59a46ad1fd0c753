// The single-instance rule: an exclusive lock in a private runtime folder decides who runs;
// a later start hands its working directory and arguments over a Unix socket and ends.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "handover.h"

namespace tavo {

// $XDG_RUNTIME_DIR/<identifier>, else /tmp/<identifier>-<uid>; created 0700 and refused unless
// it is a real folder of ours with no group or other bits.
bool preparePrivateFolder(const std::string& identifier, std::string& folder, std::string& error);

// What the running instance learns from one second start: its hand-over (nothing when the payload
// could not be taken; the window is shown all the same) and the launcher's activation data.
struct HandoverEvent {
  std::optional<InstanceHandover> handover;
  Activation activation;
};

class InstanceLock {
 public:
  enum class Role { first, second, failed };

  // Takes the lock before anything else of the program starts.
  static std::unique_ptr<InstanceLock> acquire(const std::string& identifier, Role& role,
                                               std::string& error);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  const std::string& socketPath() const { return socketPath_; }

  // First instance: serves hand-overs on the main loop; each is passed to onHandover there.
  bool listen(std::function<void(const HandoverEvent&)> onHandover, std::string& error);

 private:
  InstanceLock() = default;

  int fd_ = -1;
  std::string socketPath_;
  GSocketService* service_ = nullptr;
  std::function<void(const HandoverEvent&)> onHandover_;
  friend struct HandoverConnection;
};

// Second start: waits up to about 1000 ms for the running instance's socket, sends the launcher's
// activation data and the hand-over with a 10,000 ms limit and reports on stderr what did not
// happen. Never fails the caller.
void sendHandover(const std::string& socketPath, const InstanceHandover& handover,
                  const Activation& activation);

}  // namespace tavo
