/*
 * Creates the program's top-level window, sizes it by DPI and keeps the web view inside it in
 * step. create() passes the object to CreateWindowExW, procedure() stores that pointer with the
 * window and sends later messages to handle(), which resizes, shows, hides or focuses the view.
 * The view is absent until attach() and again after WM_DESTROY, and window_ is null once the
 * window is gone, so code that uses either has to allow for null.
 */
#include "main_window.h"

#include "web_view.h"
#include "win_text.h"

namespace tavo::win {
namespace {

constexpr const wchar_t* kWindowClass = L"com.tavo.app-main";
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kExStyle = WS_EX_APPWINDOW;

// Outer size for a client area of the logical size at `dpi`.
SIZE outerSize(int width, int height, UINT dpi) {
  // AdjustWindowRectExForDpi grows the client rectangle outwards, so left and top turn negative
  // and the size is the difference of the edges. A client of 800 x 600 at 144 dpi starts as 1200 x
  // 900 before the frame is added.
  RECT rect{0, 0, scaled(width, dpi), scaled(height, dpi)};
  AdjustWindowRectExForDpi(&rect, kStyle, FALSE, kExStyle, dpi);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

}  // namespace

// MulDiv rounds to the nearest pixel and keeps a 64-bit product: 375 at 120 dpi is 468.75 and
// gives 469.
int scaled(int logical, UINT dpi) { return MulDiv(logical, static_cast<int>(dpi), 96); }

std::unique_ptr<MainWindow> MainWindow::create(HINSTANCE instance, const AppContext& context,
                                               const MainWindowConfig& config, std::string& error) {
  std::unique_ptr<MainWindow> self(new MainWindow());
  self->label_ = config.label;
  self->config_ = config;
  self->instance_ = instance;
  self->background_ = CreateSolidBrush(config.background);

  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = &MainWindow::procedure;
  windowClass.hInstance = instance;
  windowClass.hIcon = context.icon;
  // LR_SHARED leaves the icon to the system, so nothing here destroys it.
  windowClass.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kAppIconId),
                                                      IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                      GetSystemMetrics(SM_CYSMICON), LR_SHARED));
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = self->background_;
  windowClass.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    error = "cannot register the main window class: " + systemMessage(GetLastError());
    return nullptr;
  }

  // Centred on the primary monitor's work area, at that monitor's scale.
  HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  GetMonitorInfoW(monitor, &info);
  // No window exists yet to ask for its DPI, so the system value serves for the first size.
  UINT dpi = GetDpiForSystem();
  SIZE size = outerSize(config.width, config.height, dpi);
  const RECT& area = info.rcWork;
  // With a work area from 0 to 1920 and a width of 1200, x is 360. A window wider than the area
  // would start left of it; the clamps below keep its top left corner inside.
  int x = area.left + ((area.right - area.left) - size.cx) / 2;
  int y = area.top + ((area.bottom - area.top) - size.cy) / 2;
  if (x < area.left) x = area.left;
  if (y < area.top) y = area.top;

  // procedure() already runs during this call, while view_ is still null.
  self->window_ = CreateWindowExW(kExStyle, kWindowClass, config.title.c_str(), kStyle, x, y,
                                  size.cx, size.cy, nullptr, nullptr, instance, self.get());
  if (!self->window_) {
    error = "cannot create the main window: " + systemMessage(GetLastError());
    return nullptr;
  }
  // The monitor's own scale may differ from the system's: lay out once more at the window's.
  UINT windowDpi = GetDpiForWindow(self->window_);
  if (windowDpi != dpi) {
    SIZE exact = outerSize(config.width, config.height, windowDpi);
    SetWindowPos(self->window_, nullptr, 0, 0, exact.cx, exact.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  ShowWindow(self->window_, SW_SHOWNORMAL);
  UpdateWindow(self->window_);
  SetForegroundWindow(self->window_);
  return self;
}

MainWindow::~MainWindow() {
  if (view_) view_->close();
  view_.reset();  // before the window it lives in
  if (window_) {
    HWND window = window_;
    window_ = nullptr;
    // With the pointer cleared, the WM_DESTROY that follows does not reach handle(), so
    // onDestroyed_ is not called from here.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
  }
  if (background_) DeleteObject(background_);
}

LRESULT CALLBACK MainWindow::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    auto* self = static_cast<MainWindow*>(create->lpCreateParams);
    self->window_ = window;  // before CreateWindowExW returns it
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  // Windows sends WM_GETMINMAXINFO before WM_NCCREATE, when no object is stored yet.
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, wParam, lParam);
  return self->handle(message, wParam, lParam);
}

LRESULT MainWindow::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_GETMINMAXINFO: {
      UINT dpi = GetDpiForWindow(window_);
      SIZE least = outerSize(config_.minWidth, config_.minHeight, dpi ? dpi : 96);
      auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
      limits->ptMinTrackSize = POINT{least.cx, least.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      // The suggested rectangle keeps the logical size on the new monitor.
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (view_) view_->setVisible(wParam != SIZE_MINIMIZED && IsWindowVisible(window_));
      layOut();
      return 0;
    case WM_SHOWWINDOW:
      // Sent before the visibility changes, so wParam gives the new state; DefWindowProcW still
      // has to see the message.
      if (view_) view_->setVisible(wParam != FALSE && !IsIconic(window_));
      break;
    case WM_SETFOCUS:
      if (view_) view_->focus();
      return 0;
    // The view is closed while its host window still exists. window_ is cleared before the
    // callback, so visible() and handle() already report no window there, and moving the callback
    // out makes it run at most once.
    case WM_DESTROY: {
      if (view_) view_->close();
      view_.reset();
      window_ = nullptr;
      auto callback = std::move(onDestroyed_);
      if (callback) callback();
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(window_, message, wParam, lParam);
}

void MainWindow::attach(std::unique_ptr<WebView> view) {
  // Attaching sends no WM_SIZE, so the view is sized here at once.
  view_ = std::move(view);
  layOut();
}

void MainWindow::layOut() {
  if (!view_ || !window_) return;
  RECT client{};
  GetClientRect(window_, &client);
  view_->resize(client);
}

bool MainWindow::visible() const { return window_ && IsWindowVisible(window_); }

bool MainWindow::minimised() const { return window_ && IsIconic(window_); }

void MainWindow::show() {
  if (!window_) return;
  // A minimised window stays minimised: restoring is a step of its own.
  ShowWindow(window_, IsIconic(window_) ? SW_SHOWMINNOACTIVE : SW_SHOW);
  applyKeepOnTop();
}

void MainWindow::hide() {
  if (window_) ShowWindow(window_, SW_HIDE);
}

void MainWindow::restore() {
  if (window_ && IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
}

void MainWindow::focus() {
  if (!window_ || !IsWindowVisible(window_) || IsIconic(window_)) return;
  if (GetForegroundWindow() != window_) SetForegroundWindow(window_);
  if (view_) view_->focus();
}

void MainWindow::setKeepOnTop(bool above) {
  keepOnTop_ = above;
  applyKeepOnTop();
}

void MainWindow::applyKeepOnTop() {
  if (!window_) return;
  // Only the stacking order changes: the flags make Windows ignore the zero position and size and
  // leave activation alone.
  SetWindowPos(window_, keepOnTop_ ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

}  // namespace tavo::win
