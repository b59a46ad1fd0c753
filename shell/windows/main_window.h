// The one window, `main`: a DPI-aware top-level window that holds the web view.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "app_context.h"

namespace tavo::win {

class WebView;

class MainWindow {
 public:
  // Creates and shows the window, centred at its logical size on the primary monitor's work
  // area. Nothing, with `error` set, when it cannot be made.
  static std::unique_ptr<MainWindow> create(HINSTANCE instance, const AppContext& context,
                                            const MainWindowConfig& config, std::string& error);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  const std::string& label() const { return label_; }
  HWND handle() const { return window_; }

  // The web view fills the client area from now on.
  void attach(std::unique_ptr<WebView> view);
  WebView* view() const { return view_.get(); }

  // Windows visibility: a minimised window counts as visible.
  bool visible() const;
  bool minimised() const;
  void show();
  void hide();
  void restore();
  // Brings the window to the foreground only when it is visible, not minimised and not the
  // foreground window already; the web view takes the keyboard focus.
  void focus();
  // The page's always-on-top state, applied again whenever the window is shown.
  void setKeepOnTop(bool above);
  bool keepOnTop() const { return keepOnTop_; }

  // Called once when the window has been destroyed (closed by the user, or at exit).
  void onDestroyed(std::function<void()> callback) { onDestroyed_ = std::move(callback); }

 private:
  MainWindow() = default;
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
  void applyKeepOnTop();
  void layOut();

  std::string label_;
  MainWindowConfig config_;
  HINSTANCE instance_ = nullptr;
  HWND window_ = nullptr;
  HBRUSH background_ = nullptr;
  std::unique_ptr<WebView> view_;
  bool keepOnTop_ = false;
  std::function<void()> onDestroyed_;
};

// Pixels at `dpi` for a length in logical pixels (96 dpi).
int scaled(int logical, UINT dpi);

}  // namespace tavo::win
