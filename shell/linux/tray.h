// The tray icon: a StatusNotifierItem of our own on the session bus, its menu exported with
// libdbusmenu; a GtkStatusIcon in an XEmbed tray whenever no StatusNotifierWatcher runs.
#pragma once

#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_context.h"

namespace tavo {

struct TrayMenuItem {
  std::string id;
  std::string text;
};

// show, hide, quit, in this order; no separators, submenus, checks or accelerators.
const std::vector<TrayMenuItem>& trayMenu();
inline constexpr const char* kTrayTooltip = "Tavo — Go slow. Go light.";

class Tray {
 public:
  struct Handlers {
    std::function<void(const std::string& id)> onMenuItem;
    std::function<void()> onLeftClick;  // the left button released over the icon
  };

  // Nothing, with `error` set, when the tray cannot be made ("missing tray icon" without an icon).
  static std::unique_ptr<Tray> create(const AppContext& context, Handlers handlers,
                                      std::string& error);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  bool registeredWithWatcher() const { return registered_; }

 private:
  Tray() = default;
  void showFallback(bool visible);
  void registerWithWatcher();
  GVariant* property(const char* name);

  Handlers handlers_;
  std::vector<GdkPixbuf*> icons_;  // copies of the window icon, owned
  GtkWidget* menu_ = nullptr;      // for the fallback icon and ContextMenu
  GtkStatusIcon* fallback_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint objectId_ = 0;
  guint ownerId_ = 0;
  guint watchId_ = 0;
  std::string busName_;
  DbusmenuServer* menuServer_ = nullptr;
  DbusmenuMenuitem* menuRoot_ = nullptr;
  GCancellable* cancellable_ = g_cancellable_new();
  bool registered_ = false;
  bool leftPressed_ = false;  // the fallback icon's left button went down over it
};

}  // namespace tavo
