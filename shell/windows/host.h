// What the host commands of tavo.exe work on, and their table (host_handlers.cpp).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "host_commands.h"
#include "permissions.h"
#include "token_store.h"

namespace tavo::win {

class MainWindow;

struct HostContext {
  std::function<MainWindow*(const std::string& label)> findWindow;
  // Runs a task on the event loop after the current handler has returned: the save dialog's own
  // message loop must not run inside a web view event handler.
  std::function<void(std::function<void()>)> post;
  WriteScope writeScope;  // the paths the save dialog returned in this run
  TokenStore tokens;
  bool saveDialogOpen = false;
  TokenStore accountKey{kAccountKeyName, L"Tavo end-to-end encryption key"};
};

// The host commands of the Windows shell, one row per command; the same rows as Linux.
HostCommandTable<HostContext> hostCommands();

// The Downloads known folder; nothing when the system cannot say.
std::optional<std::string> downloadsFolder();

}  // namespace tavo::win
