// HostBridge: the Linux handlers of the host-command table. The message handler lives in the
// bridge script world of the main window's view only (see page_scripts.h); each call is checked
// against the PermissionSet and decoded by the table before a handler here runs.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "host_commands.h"
#include "permissions.h"
#include "token_store.h"

namespace tavo {

class MainWindow;

class HostBridge : public HostCommandHandlers {
 public:
  using FindWindow = std::function<MainWindow*(const std::string& label)>;

  HostBridge(MainWindow& window, const PermissionSet& permissions, FindWindow findWindow);
  ~HostBridge() override;
  HostBridge(const HostBridge&) = delete;
  HostBridge& operator=(const HostBridge&) = delete;

  void getDownloadsFolder(Reply reply) override;
  void chooseSaveFile(const SaveFileOptions& options, Reply reply) override;
  void writeTextToFile(const std::string& path, const std::string& contents, Reply reply) override;
  void setKeepOnTop(const std::string& label, bool value, Reply reply) override;
  void readSessionToken(Reply reply) override;
  void storeSessionToken(const std::string& token, Reply reply) override;
  void clearSessionToken(Reply reply) override;

 private:
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self);
  struct SaveDialog;
  static void onSaveDialogResponse(GtkNativeDialog* native, int response, gpointer data);

  MainWindow& window_;
  const PermissionSet& permissions_;
  FindWindow findWindow_;
  WriteScope writeScope_;
  TokenStore tokens_;
  gulong handlerId_ = 0;
  bool dialogOpen_ = false;
};

}  // namespace tavo
