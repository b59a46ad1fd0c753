// The compiled-in application context of tavo.exe: created once at start-up, never changed.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "permissions.h"

namespace tavo::win {

// The application icon's resource id (tavo.rc): the window's and the tray's image.
inline constexpr int kAppIconId = 1;

struct MainWindowConfig {
  std::string label = "main";
  std::wstring title = L"Tavo — Go slow. Go light.";
  // Logical pixels (96 dpi); the window scales them to its monitor.
  int width = 1120;
  int height = 780;
  int minWidth = 400;
  int minHeight = 560;
  // The page's own background, drawn until the web view paints.
  COLORREF background = RGB(0xFF, 0xFC, 0xF7);
};

struct AppContext {
  std::string productName;
  std::string version;
  std::string identifier;
  std::string description;
  std::vector<MainWindowConfig> windows;
  PermissionSet permissions;
  // The default window icon, from the program's resources; nothing when it has none.
  HICON icon = nullptr;
};

std::optional<AppContext> buildAppContext(HINSTANCE instance, std::string& error);

}  // namespace tavo::win
