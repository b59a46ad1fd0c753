// Process entry and start-up of tavo.exe: the single-instance rule, the application context,
// setupShell (main window with its web view, then the tray) and the message loop.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app_context.h"
#include "handover.h"
#include "host.h"
#include "instance.h"
#include "main_window.h"
#include "tray.h"

namespace tavo::win {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFatal = 101;

class ShellApp;

struct ShellOptions {
  // The test build only (main.cpp): a window without a web view, a pause before the
  // single-instance window exists, and a hook once the shell runs.
  bool withoutWebView = false;
  DWORD instanceWindowDelayMs = 0;
  std::function<void()> onInstanceLocked;
  std::function<void(ShellApp&)> onRunning;
};

class ShellApp {
 public:
  ShellApp(HINSTANCE instance, AppContext context, ShellOptions options);
  ~ShellApp();
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  const AppContext& context() const { return context_; }
  // The window with this label, or nothing.
  MainWindow* window(const std::string& label) const;
  Tray* tray() const { return tray_.get(); }
  HostContext& host() { return host_; }
  // The last hand-over received (the shell itself does not use it).
  const InstanceHandover& lastHandover() const { return lastHandover_; }
  int handoversReceived() const { return handoversReceived_; }

  // The setup hook: the main window with its web view, then the tray. Returns an error
  // message, empty on success; `missingRuntime` is set when the web view's runtime is absent.
  std::string setupShell(bool& missingRuntime);
  void onSecondInstance(const InstanceHandover& handover);
  void onTrayMenuItem(const std::string& id);
  void onTrayLeftClick();
  // A host-command call from a page: checked against the grant, then run by its row.
  void hostCall(const std::string& windowLabel, const std::string& pageUri,
                const std::string& command, const CommandValue& args, Reply reply);
  // Runs `task` on the event loop after the current handler; any thread may call it.
  void post(std::function<void()> task);
  void exit(int status);
  int run();

 private:
  static LRESULT CALLBACK dispatcher(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void fatal(const std::string& message, const std::wstring& forUser);

  HINSTANCE instance_;
  AppContext context_;
  ShellOptions options_;
  HostContext host_;
  std::unique_ptr<MainWindow> main_;
  std::unique_ptr<Tray> tray_;
  HWND dispatcher_ = nullptr;
  std::mutex tasksMutex_;
  std::deque<std::function<void()>> tasks_;
  InstanceHandover lastHandover_;
  int handoversReceived_ = 0;
  int status_ = kExitOk;
  bool exiting_ = false;
};

// What a user without a console sees of a fatal start-up failure (see startShell).
void showFatalMessage(const std::wstring& text);
extern const wchar_t* const kMissingRuntimeMessage;

// The process entry; returns the exit status.
int startShell(HINSTANCE instance, const ShellOptions& options);

}  // namespace tavo::win
