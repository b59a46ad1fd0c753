// Process entry and start-up: the single-instance rule, the application context, setupShell
// (main window, then tray) and the event loop.
#pragma once

#include <memory>
#include <string>

#include "app_context.h"
#include "bridge.h"
#include "handover.h"
#include "instance.h"
#include "appearance.h"
#include "main_window.h"
#include "tray.h"

namespace tavo {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFatal = 101;

struct ShellOptions {
  // Lets WebKitWebDriver drive the main view. Only the test build's entry point sets it.
  bool allowAutomation = false;
  // Prints "first-frame <monotonic µs>" on stderr at the first frame drawn after the page's
  // load. Only the benchmark's build sets it.
  bool reportFirstFrame = false;
  // The sync service address from the command line or the environment, handed to the page;
  // empty: the page's own setting or built-in address.
  std::string syncAddress;
};

class ShellApp {
 public:
  explicit ShellApp(AppContext context, ShellOptions options)
      : context_(std::move(context)), options_(options) {}
  ~ShellApp();

  const AppContext& context() const { return context_; }
  // The window with this label, or nothing.
  MainWindow* window(const std::string& label) const;

  // The setup hook: the main window, then the tray. Returns an error message, empty on success.
  std::string setupShell();
  void onSecondInstance(const HandoverEvent& event);
  void onTrayMenuItem(const std::string& id);
  void onTrayLeftClick();
  void exit(int status);
  int run();

 private:
  AppContext context_;
  ShellOptions options_;
  std::unique_ptr<DesktopAppearance> appearance_;
  std::unique_ptr<MainWindow> main_;
  std::unique_ptr<HostBridge> bridge_;
  std::unique_ptr<Tray> tray_;
  GMainLoop* loop_ = g_main_loop_new(nullptr, FALSE);
  int status_ = kExitOk;
};

// The process entry; returns the exit status.
int startShell(int argc, char** argv, const ShellOptions& options);

}  // namespace tavo
