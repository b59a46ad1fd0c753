// HostBridge: carries the page's host-command calls from the bridge script world of the main
// window's view (see page_scripts.h) to the Linux table of host commands (host_handlers.cpp);
// each call is checked against the PermissionSet and its arguments by its row before a handler
// runs.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "host_commands.h"
#include "permissions.h"
#include "token_store.h"

namespace tavo {

class MainWindow;

// What the handlers of the host commands work on: one per bridge, living as long as it.
struct HostContext {
  using FindWindow = std::function<MainWindow*(const std::string& label)>;

  MainWindow& window;
  FindWindow findWindow;
  WriteScope writeScope;  // the paths the save dialog returned in this run
  TokenStore tokens;
  bool saveDialogOpen = false;
  TokenStore accountKey{"tavo_account_key", "Tavo end-to-end encryption key",
                        "the account's encryption key"};
};

// The host commands of the Linux shell, one row per command (host_handlers.cpp).
HostCommandTable<HostContext> hostCommands();

class HostBridge {
 public:
  HostBridge(MainWindow& window, const PermissionSet& permissions,
             HostContext::FindWindow findWindow);
  ~HostBridge();
  HostBridge(const HostBridge&) = delete;
  HostBridge& operator=(const HostBridge&) = delete;

 private:
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self);

  const PermissionSet& permissions_;
  HostContext context_;
  gulong handlerId_ = 0;
};

}  // namespace tavo
