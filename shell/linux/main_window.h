// The one window, `main`: a GtkWindow holding the web view that shows the embedded page.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_context.h"

namespace tavo {

class MainWindow {
 public:
  // Creates and shows the window and starts loading the page. Nothing, with `error` set, when
  // the window or its web view cannot be made.
  // `mark`, when given, is told each step of the creation (the benchmark's start-up profile).
  static std::unique_ptr<MainWindow> create(const AppContext& context,
                                            const MainWindowConfig& config, bool allowAutomation,
                                            const std::string& syncAddress, std::string& error,
                                            const std::function<void(const char*)>& mark = {});
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  const std::string& label() const { return label_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  WebKitWebContext* webContext() const { return context_; }
  WebKitUserContentManager* contentManager() const { return contentManager_; }

  // A minimised window counts as visible, as on the desktop it came from.
  bool visible() const;
  bool minimised() const { return minimised_; }
  void show();
  void hide();
  void restore();
  // Brings the window to the foreground only when it is visible and not minimised; `time` is
  // the timestamp of the user action behind the request (0: the window system's current time).
  void focus(guint32 time = 0);
  // The page's always-on-top state; it is applied again whenever the window is shown.
  void setKeepOnTop(bool above);
  // The window's own colours (behind the page until it paints) in the light or dark palette.
  void setDark(bool dark);
  bool keepOnTop() const { return keepOnTop_; }

 private:
  std::string lightBackground_;
  std::string darkBackground_;
  void present(guint32 time);
  void applyKeepOnTop();
  void onWebProcessTerminated(WebKitWebProcessTerminationReason reason);
  void showRecoveryMessage(bool visible);

 public:
  // Called once when the window is destroyed (closed by the user or at exit).
  void onDestroyed(std::function<void()> callback) { onDestroyed_ = std::move(callback); }

 private:
  MainWindow() = default;

  std::string label_;
  std::string origin_;
  const EmbeddedAssets* assets_ = nullptr;
  std::string policy_;  // the page build's Content-Security-Policy, sent with index.html
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* contentManager_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool minimised_ = false;
  // Hidden while minimised: shown again it comes back minimised, as a restore is a separate step.
  bool hiddenMinimised_ = false;
  // Between show() of a hidden window and its map: a focus request waits for the map, as the
  // window manager ignores activation of a window it does not manage yet.
  bool awaitingMap_ = false;
  bool focusAfterMap_ = false;
  guint32 focusTime_ = 0;
  bool keepOnTop_ = false;
  std::string startUri_;
  // Ends of the web process within the recent window, for telling a crash loop from one crash.
  std::vector<gint64> webProcessEnds_;
  GtkStack* stack_ = nullptr;
  std::function<void()> onDestroyed_;

  static void serve(WebKitURISchemeRequest* request, gpointer self);
  static GtkWidget* recoveryMessage(MainWindow* self);
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                               gpointer self);
};

// The profile folders of the web view: <data>/com.tavo.app/webview and
// <cache>/com.tavo.app/webview.
std::string profileDataDirectory(const std::string& identifier);
std::string profileCacheDirectory(const std::string& identifier);

}  // namespace tavo
