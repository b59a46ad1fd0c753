/*
 * Shows the tray icon in one of two forms and turns clicks and menu choices on either into calls
 * to the same handlers. create() builds a GTK menu and a D-Bus copy of it, exports the
 * StatusNotifierItem object, and then watches for the watcher service. When that appears,
 * registerWithWatcher() offers the item; a success hides the GtkStatusIcon fallback, while a
 * refusal or a vanished watcher shows it. The D-Bus, GTK and watcher callbacks hold a plain
 * pointer to the Tray, so the destructor has to cut them off before the object goes.
 */
#include "tray.h"

#include <libdbusmenu-glib/menuitem.h>
#include <unistd.h>

#include <utility>

#include "compat.h"

namespace tavo {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// GDBus checks calls and property reads against this description, so a new member needs an entry
// here as well as a branch in property() or in the method callback.
constexpr const char* kItemXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// ARGB32 in network byte order, as the item protocol wants it.
GVariant* pixmaps(const std::vector<GdkPixbuf*>& icons) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (GdkPixbuf* icon : icons) {
    int width = gdk_pixbuf_get_width(icon), height = gdk_pixbuf_get_height(icon);
    int channels = gdk_pixbuf_get_n_channels(icon), stride = gdk_pixbuf_get_rowstride(icon);
    bool alpha = gdk_pixbuf_get_has_alpha(icon);
    const guchar* pixels = gdk_pixbuf_read_pixels(icon);
    std::vector<guchar> argb;
    argb.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Rows may be padded, so the offset uses the stride, not width * channels. With 3
        // channels, width 3 and stride 12, pixel (1, 1) starts at byte 12 + 3 = 15, not at 9 + 3 =
        // 12.
        const guchar* p = pixels + y * stride + x * channels;
        // The fourth byte exists only with an alpha channel; without one the pixel is opaque. RGB
        // 10, 20, 30 becomes 255, 10, 20, 30.
        argb.insert(argb.end(), {static_cast<guchar>(alpha ? p[3] : 255), p[0], p[1], p[2]});
      }
    }
    // The array is copied into the variant, so `argb` may go at the end of the iteration. The
    // `@ay` below takes over the floating reference, and no unref is needed.
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guchar));
    g_variant_builder_add(&builder, "(ii@ay)", width, height, bytes);
  }
  return g_variant_builder_end(&builder);
}

// The element type is spelled out because an empty array has no child to take it from.
GVariant* emptyPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// The ids are what onMenuItem receives and must match those ShellApp::onTrayMenuItem() compares;
// the texts are for display.
const std::vector<TrayMenuItem>& trayMenu() {
  static const std::vector<TrayMenuItem> items = {
      {"show", "显示窗口"}, {"hide", "隐藏窗口"}, {"quit", "退出 Tavo"}};
  return items;
}

// Returns a floating variant that GDBus takes over; its type must match the signature in kItemXml.
// Each property declared there has a branch, so the final nullptr is reached just for a name
// outside that list.
GVariant* Tray::property(const char* name) {
  std::string key = name;
  if (key == "Category") return g_variant_new_string("ApplicationStatus");
  if (key == "Id") return g_variant_new_string("com.tavo.app");
  if (key == "Title") return g_variant_new_string("Tavo");
  if (key == "Status") return g_variant_new_string("Active");
  if (key == "WindowId") return g_variant_new_int32(0);
  if (key == "IconName" || key == "OverlayIconName" || key == "AttentionIconName") {
    return g_variant_new_string("");
  }
  if (key == "IconPixmap") return pixmaps(icons_);
  if (key == "OverlayIconPixmap" || key == "AttentionIconPixmap") return emptyPixmaps();
  if (key == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", emptyPixmaps(), kTrayTooltip, "");
  }
  // Tells the host that a left click is to be sent as Activate instead of opening the menu.
  if (key == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (key == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

// The icon is made on the first request to show it and afterwards merely hidden or shown, so its
// signals are connected once. Hiding before it was ever shown does nothing.
void Tray::showFallback(bool visible) {
  TAVO_BEGIN_IGNORE_DEPRECATIONS
  if (!fallback_ && visible) {
    // icons_ has at least one entry here, as create() refuses an empty list before it fills the
    // vector.
    fallback_ = gtk_status_icon_new_from_pixbuf(icons_.back());
    gtk_status_icon_set_tooltip_text(fallback_, kTrayTooltip);
    gtk_status_icon_set_title(fallback_, "Tavo");
    // A left click acts when the button comes up over the icon, so a press dragged away does
    // nothing; handling the press keeps GtkStatusIcon from activating on it.
    g_signal_connect(
        fallback_, "button-press-event",
        G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer data) -> gboolean {
          // Other buttons pass on to GtkStatusIcon, which needs the right click to emit
          // popup-menu.
          if (event->button != 1) return FALSE;
          // A double click also delivers a GDK_2BUTTON_PRESS event; it is swallowed without
          // setting the flag, which the ordinary second press has already set.
          if (event->type == GDK_BUTTON_PRESS) {
            static_cast<Tray*>(data)->leftPressed_ = true;
          }
          return TRUE;
        }),
        this);
    g_signal_connect(
        fallback_, "button-release-event",
        G_CALLBACK(+[](GtkStatusIcon* icon, GdkEventButton* event, gpointer data) -> gboolean {
          if (event->button != 1) return FALSE;
          auto* tray = static_cast<Tray*>(data);
          // The flag is cleared on every left release, wherever it happens, so a press that was
          // dragged away cannot pair with a later release.
          bool pressed = std::exchange(tray->leftPressed_, false);
          // The area is half-open: with x = 100 and width = 24, root positions from 100 up to but
          // not including 124 count. When the geometry is unknown, `placed` is false and the
          // release is no click.
          GdkRectangle area{};
          TAVO_BEGIN_IGNORE_DEPRECATIONS
          bool placed = gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr);
          TAVO_END_IGNORE_DEPRECATIONS
          bool over = placed && event->x_root >= area.x && event->x_root < area.x + area.width &&
                      event->y_root >= area.y && event->y_root < area.y + area.height;
          if (pressed && over) tray->handlers_.onLeftClick();
          return TRUE;
        }),
        this);
    g_signal_connect(fallback_, "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer data) {
                       TAVO_BEGIN_IGNORE_DEPRECATIONS
                       gtk_menu_popup(GTK_MENU(static_cast<Tray*>(data)->menu_), nullptr, nullptr,
                                      gtk_status_icon_position_menu, icon, button, time);
                       TAVO_END_IGNORE_DEPRECATIONS
                     }),
                     this);
  }
  if (fallback_) gtk_status_icon_set_visible(fallback_, visible);
  TAVO_END_IGNORE_DEPRECATIONS
}

// Makes the call without blocking; the icon shown meanwhile stays as it is until the reply
// decides. The argument is the bus name, under which the host looks for the item at the
// conventional path kItemPath.
void Tray::registerWithWatcher() {
  g_dbus_connection_call(
      bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // Must come before `data` is touched: ~Tray() cancels the call, and this callback can run
        // after the object is freed.
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          return;  // the tray is gone
        }
        auto* self = static_cast<Tray*>(data);
        if (reply) {
          g_variant_unref(reply);
          self->registered_ = true;
          self->showFallback(false);
        } else {
          g_printerr("[tavo] the tray host refused the icon: %s\n", error->message);
          g_error_free(error);
          self->registered_ = false;
          // The fallback appears so that a refusal does not leave the user without any icon.
          self->showFallback(true);
        }
      },
      this);
}

// Fails for just two reasons, an empty icon list or an item object that cannot be exported. A
// missing session bus or watcher still yields a tray, with the fallback icon. On failure the local
// unique_ptr runs ~Tray() on the partly built object.
std::unique_ptr<Tray> Tray::create(const AppContext& context, Handlers handlers,
                                   std::string& error) {
  if (context.icons.empty()) {
    error = "missing tray icon";
    return nullptr;
  }
  std::unique_ptr<Tray> self(new Tray());
  self->handlers_ = std::move(handlers);
  // The tray keeps its own copies, which ~Tray() releases, so the pixbufs do not depend on the
  // context.
  for (const auto& icon : context.icons) self->icons_.push_back(gdk_pixbuf_copy(icon.get()));

  // The same three items for the fallback icon's menu and the exported one.
  self->menu_ = gtk_menu_new();
  // A new menu has a floating reference; sinking it gives the tray one of its own, which ~Tray()
  // gives back.
  g_object_ref_sink(self->menu_);
  self->menuRoot_ = dbusmenu_menuitem_new();
  for (const auto& item : trayMenu()) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    // The id is duplicated and freed along with the menu entry, so the callback can read it for as
    // long as the entry lives.
    g_object_set_data_full(G_OBJECT(entry), "tavo-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer data) {
                       static_cast<Tray*>(data)->handlers_.onMenuItem(
                           static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "tavo-id")));
                     }),
                     self.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(self->menu_), entry);

    DbusmenuMenuitem* exported = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(exported, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
    dbusmenu_menuitem_property_set_bool(exported, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
    dbusmenu_menuitem_property_set_bool(exported, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
    g_object_set_data_full(G_OBJECT(exported), "tavo-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(exported, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(+[](DbusmenuMenuitem* exported, guint, gpointer data) {
                       static_cast<Tray*>(data)->handlers_.onMenuItem(static_cast<const char*>(
                           g_object_get_data(G_OBJECT(exported), "tavo-id")));
                     }),
                     self.get());
    dbusmenu_menuitem_child_append(self->menuRoot_, exported);
    // The root took its own reference when the child was appended, so the one from creation is
    // dropped.
    g_object_unref(exported);
  }
  // GTK 3 menu items start hidden, and the popup would otherwise be empty.
  gtk_widget_show_all(self->menu_);

  self->bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!self->bus_) {
    self->showFallback(true);  // no session bus: only the XEmbed tray is left
    return self;
  }

  // Parsed once and kept for the life of the process, as the registration below uses the interface
  // inside it.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      // methods
      [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
         GDBusMethodInvocation* invocation, gpointer data) {
        auto* tray = static_cast<Tray*>(data);
        // Copied before the reply, because replying gives up the invocation and the method string
        // may go with it. The reply comes before the action, so the host does not wait for the
        // handlers; all four methods return no values.
        std::string name = method;
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (name == "Activate") {
          tray->handlers_.onLeftClick();
        } else if (name == "ContextMenu") {
          TAVO_BEGIN_IGNORE_DEPRECATIONS
          gtk_menu_popup(GTK_MENU(tray->menu_), nullptr, nullptr, nullptr, nullptr, 0,
                         GDK_CURRENT_TIME);
          TAVO_END_IGNORE_DEPRECATIONS
        }
        // SecondaryActivate (middle click) and Scroll do nothing.
      },
      // properties
      [](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
         gpointer data) { return static_cast<Tray*>(data)->property(property); },
      nullptr,
      {}};
  GError* failure = nullptr;
  // The object and its menu are exported before the name is owned and the watcher is looked for,
  // so a host told of the item can read it at once.
  self->objectId_ = g_dbus_connection_register_object(self->bus_, kItemPath, node->interfaces[0],
                                                      &vtable, self.get(), nullptr, &failure);
  if (!self->objectId_) {
    error = std::string("cannot export the tray icon: ") + failure->message;
    g_error_free(failure);
    return nullptr;
  }
  self->menuServer_ = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(self->menuServer_, self->menuRoot_);

  // For process id 4321 this gives org.kde.StatusNotifierItem-4321-1; the id keeps names of
  // different processes on one bus apart.
  self->busName_ = std::string(kItemInterface) + "-" + std::to_string(getpid()) + "-1";
  self->ownerId_ = g_bus_own_name_on_connection(self->bus_, self->busName_.c_str(),
                                                G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
                                                nullptr, nullptr, nullptr);
  // Register whenever a watcher appears (also one that restarts); the XEmbed icon otherwise.
  self->watchId_ = g_bus_watch_name_on_connection(
      self->bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, gpointer data) {
        static_cast<Tray*>(data)->registerWithWatcher();
      },
      [](GDBusConnection*, const char*, gpointer data) {
        auto* tray = static_cast<Tray*>(data);
        tray->registered_ = false;
        tray->showFallback(true);
      },
      self.get(), nullptr);
  return self;
}

// Tears down in an order that stops callbacks first: the pending registration is cancelled, then
// the watch, the name and the object go while bus_ is still held. The checks matter because
// create() can leave early, with the later ids and pointers unset.
Tray::~Tray() {
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (watchId_) g_bus_unwatch_name(watchId_);
  if (ownerId_) g_bus_unown_name(ownerId_);
  if (objectId_) g_dbus_connection_unregister_object(bus_, objectId_);
  if (menuServer_) g_object_unref(menuServer_);
  if (menuRoot_) g_object_unref(menuRoot_);
  if (bus_) g_object_unref(bus_);
  TAVO_BEGIN_IGNORE_DEPRECATIONS
  if (fallback_) g_object_unref(fallback_);
  TAVO_END_IGNORE_DEPRECATIONS
  if (menu_) {
    // Destroying the menu drops its entries and GTK's hold on it; the unref then releases the
    // reference sunk in create().
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  for (GdkPixbuf* icon : icons_) g_object_unref(icon);
}

}  // namespace tavo
