// The compiled-in application context: created once at start-up, never changed.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "embedded_assets.h"
#include "permissions.h"

namespace tavo {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, GObjectUnref>;

struct MainWindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Tavo — Go slow. Go light.";
  int width = 1120;
  int height = 780;
  int minWidth = 400;
  int minHeight = 560;
  bool developerTools = false;
  // The page's own background (its body colour, cream-50 of ui/palette.ts), drawn from the first
  // frame on, before the page has painted anything; the second when the desktop prefers dark.
  std::string backgroundColor = "#FFFCF7";
  std::string darkBackgroundColor = "#1C1A17";
  // Whether the desktop prefers dark at start (DesktopAppearance); not compiled in.
  bool dark = false;
};

struct AppContext {
  std::string productName;
  std::string version;
  std::string identifier;
  std::string description;
  std::vector<MainWindowConfig> windows;
  EmbeddedAssets pageAssets;
  PermissionSet permissions;
  // The default window icon at every rendered size, smallest first; empty means none.
  std::vector<PixbufPtr> icons;
  std::string
      pageOrigin;  // the shell's own origin; it must never change (the profile is bound to it)
};

// The context from the compiled-in data; nothing when a part of it cannot be built.
std::optional<AppContext> buildAppContext(std::string& error);

const char* appVersion();

}  // namespace tavo
