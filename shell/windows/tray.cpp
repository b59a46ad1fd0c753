/*
 * Keeps an icon in the notification area and turns mouse messages on it into two callbacks, one
 * for a left click and one for a chosen menu item. Tray::create makes a hidden window that carries
 * the object's pointer, then adds the icon with that window as its receiver. From then on
 * procedure routes the messages, opening the menu or adding the icon again when the taskbar is
 * recreated.
 */
#include "tray.h"

#include <shellapi.h>

#include "win_text.h"

namespace tavo::win {
namespace {

constexpr const wchar_t* kTrayClass = L"com.tavo.app-tray";
constexpr UINT kIconId = 1;

}  // namespace

// The position in this list plus one is the menu command number in showMenu, so "show" is 1 and
// "quit" is 3.
const std::vector<TrayMenuItem>& trayMenu() {
  static const std::vector<TrayMenuItem> items = {
      {"show", L"显示窗口"},
      {"hide", L"隐藏窗口"},
      {"quit", L"退出 Tavo"},
  };
  return items;
}

std::unique_ptr<Tray> Tray::create(HINSTANCE instance, HICON icon, Handlers handlers,
                                   std::string& error) {
  if (!icon) {
    error = "missing tray icon";
    return nullptr;
  }
  // From here on an early return destroys the partly built object, and the destructor releases
  // just what was already made.
  std::unique_ptr<Tray> self(new Tray());
  self->instance_ = instance;
  self->handlers_ = std::move(handlers);
  self->icon_ = CopyIcon(icon);
  if (!self->icon_) {
    error = "cannot copy the tray icon: " + systemMessage(GetLastError());
    return nullptr;
  }
  self->taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");

  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &Tray::procedure;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kTrayClass;
  // The class stays registered after a Tray is gone, so finding it there already is no error for a
  // later one.
  if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    error = "cannot register the tray window class: " + systemMessage(GetLastError());
    return nullptr;
  }
  // Top-level but never shown, so that the TaskbarCreated broadcast reaches it.
  self->window_ = CreateWindowExW(WS_EX_TOOLWINDOW, kTrayClass, L"Tavo", WS_POPUP, 0, 0, 0, 0,
                                  nullptr, nullptr, instance, self.get());
  if (!self->window_) {
    error = "cannot create the tray window: " + systemMessage(GetLastError());
    return nullptr;
  }
  if (!self->add()) {
    error = "cannot add the tray icon: " + systemMessage(GetLastError());
    return nullptr;
  }
  return self;
}

Tray::~Tray() {
  if (window_) {
    // The icon is identified by window and id, so it goes before the window does.
    if (shown_) {
      NOTIFYICONDATAW data{};
      data.cbSize = sizeof data;
      data.hWnd = window_;
      data.uID = kIconId;
      Shell_NotifyIconW(NIM_DELETE, &data);
    }
    // Clearing the pointer first sends the messages of DestroyWindow to the default handling, not
    // into an object being torn down.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
  if (icon_) DestroyIcon(icon_);
}

bool Tray::add() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = kIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kTrayCallback;
  data.hIcon = icon_;
  // Copies at most one character less than the field holds; the zeroed structure supplies the
  // terminator.
  wcsncpy(data.szTip, kTrayTooltip, ARRAYSIZE(data.szTip) - 1);
  if (!Shell_NotifyIconW(NIM_ADD, &data)) {
    // After an Explorer restart the old icon may still be known: replace it instead.
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return false;
  }
  shown_ = true;
  ++timesAdded_;
  return true;
}

void Tray::showMenu() {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  const auto& items = trayMenu();
  lastMenu_.clear();
  for (std::size_t i = 0; i < items.size(); ++i) {
    AppendMenuW(menu, MF_STRING, i + 1, items[i].text.c_str());
    lastMenu_.push_back(items[i].text);
  }
  POINT at{};
  GetCursorPos(&at);
  // The documented dance for a notification-area menu: the owner in the foreground while the
  // menu is open, and a message afterwards so that it closes when the user clicks elsewhere.
  SetForegroundWindow(window_);
  // Blocks until the menu closes and returns the command number directly, with no WM_COMMAND; 0
  // means that nothing was chosen.
  UINT chosen = static_cast<UINT>(
      TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x,
                       at.y, window_, nullptr));
  PostMessageW(window_, WM_NULL, 0, 0);
  DestroyMenu(menu);
  lastMenu_.clear();
  // The numbers start at 1, so a choice of 2 picks items[1], "hide". The handler runs last, when
  // the menu is already destroyed.
  if (chosen >= 1 && chosen <= items.size() && handlers_.onMenuItem)
    handlers_.onMenuItem(items[chosen - 1].id);
}

// WM_NCCREATE brings the pointer that create passed in, and storing it makes the object available
// to later messages. Without a pointer, the default procedure handles the message.
LRESULT CALLBACK Tray::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, wParam, lParam);
  if (message == kTrayCallback && wParam == kIconId) {
    // Only a released left button toggles, and a released right button opens the menu; presses,
    // moves, double clicks and the middle button do nothing.
    switch (LOWORD(lParam)) {
      case WM_LBUTTONUP:
        if (self->handlers_.onLeftClick) self->handlers_.onLeftClick();
        break;
      case WM_RBUTTONUP:
        self->showMenu();
        break;
      default:
        break;
    }
    return 0;
  }
  // The first test matters if registration failed: a number of 0 would match WM_NULL, which
  // showMenu posts to this window.
  if (self->taskbarCreated_ && message == self->taskbarCreated_) {
    // Explorer's new taskbar has no icon yet; if adding fails, this stays false and the destructor
    // skips the removal.
    self->shown_ = false;
    if (!self->add()) errorLine("tavo: cannot add the tray icon again after Explorer restarted");
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace tavo::win
