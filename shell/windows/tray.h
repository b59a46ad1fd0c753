// The tray: one notification-area icon (Shell_NotifyIconW) with the tooltip and the three-item
// menu, owned by a hidden top-level window of its own (message-only windows do not get the
// TaskbarCreated broadcast, after which the icon is added again).
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavo::win {

struct TrayMenuItem {
  std::string id;
  std::wstring text;
};

// show, hide, quit, in this order; no separators, submenus, checks or accelerators.
const std::vector<TrayMenuItem>& trayMenu();
inline constexpr const wchar_t* kTrayTooltip = L"Tavo — Go slow. Go light.";
// The icon's callback message on the tray window (lParam: the mouse message).
inline constexpr UINT kTrayCallback = WM_APP + 1;

class Tray {
 public:
  struct Handlers {
    std::function<void(const std::string& id)> onMenuItem;
    std::function<void()> onLeftClick;  // the left button released over the icon
  };

  // Nothing, with `error` set, when the tray cannot be made ("missing tray icon" without icon).
  static std::unique_ptr<Tray> create(HINSTANCE instance, HICON icon, Handlers handlers,
                                      std::string& error);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  HWND window() const { return window_; }
  // How often the icon was added (1, plus one for each time Explorer started again).
  int timesAdded() const { return timesAdded_; }
  bool shown() const { return shown_; }
  // The menu shown on a right click, while it is open (its items' texts), for tests.
  const std::vector<std::wstring>& lastMenu() const { return lastMenu_; }

 private:
  Tray() = default;
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  bool add();
  void showMenu();

  HINSTANCE instance_ = nullptr;
  HWND window_ = nullptr;
  HICON icon_ = nullptr;  // a copy of the window icon, owned
  Handlers handlers_;
  UINT taskbarCreated_ = 0;
  int timesAdded_ = 0;
  bool shown_ = false;
  std::vector<std::wstring> lastMenu_;
};

}  // namespace tavo::win
