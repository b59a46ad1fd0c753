// HostBridge: the page's calls to the host, checked against the PermissionSet. The message
// handler lives in the bridge script world of the main window's view only (see page_scripts.h).
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "permissions.h"
#include "token_store.h"

namespace tavo {

class MainWindow;

class HostBridge {
 public:
  using FindWindow = std::function<MainWindow*(const std::string& label)>;

  HostBridge(MainWindow& window, const PermissionSet& permissions, FindWindow findWindow);
  ~HostBridge();
  HostBridge(const HostBridge&) = delete;
  HostBridge& operator=(const HostBridge&) = delete;

 private:
  struct Call;
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self);
  void run(Call* call, const std::string& command, JSCValue* args);
  struct SaveDialog;
  static void onSaveDialogResponse(GtkNativeDialog* native, int response, gpointer data);
  void chooseSaveFile(Call* call, JSCValue* args);
  void writeTextToFile(Call* call, JSCValue* args);

  MainWindow& window_;
  const PermissionSet& permissions_;
  FindWindow findWindow_;
  WriteScope writeScope_;
  TokenStore tokens_;
  gulong handlerId_ = 0;
  bool dialogOpen_ = false;
};

}  // namespace tavo
