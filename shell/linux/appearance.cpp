#include "appearance.h"

#include <gtk/gtk.h>

#include <cstring>
#include <string>

namespace tavo {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
// A running portal answers at once; one that is not running is not waited for.
constexpr int kPortalTimeoutMs = 400;

// GTK's own dark preference: its prefer-dark setting or a theme named as dark.
bool gtkPrefersDark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean preferDark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &theme,
               nullptr);
  std::string name = theme ? theme : "";
  g_free(theme);
  auto endsWith = [&](const char* suffix) {
    std::size_t n = std::strlen(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
  };
  return preferDark || endsWith("-dark") || endsWith(":dark");
}

// The value inside the portal's reply: ReadOne gives (v), the older Read gives (v) holding a v.
bool unpackScheme(GVariant* reply, guint32& scheme) {
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  bool ok = value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32);
  if (ok) scheme = g_variant_get_uint32(value);
  if (value) g_variant_unref(value);
  return ok;
}

// The portal's colour scheme, when a portal is running and knows it.
bool readPortalScheme(GDBusConnection* bus, guint32& scheme) {
  for (const char* method : {"ReadOne", "Read"}) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kPortal, kPortalPath, kSettings, method, g_variant_new("(ss)", kNamespace, kKey),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalTimeoutMs, nullptr, &error);
    if (reply) {
      bool ok = unpackScheme(reply, scheme);
      g_variant_unref(reply);
      return ok;
    }
    // An older portal has no ReadOne; anything else (no portal, no such setting) is final.
    bool unknownMethod = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    g_error_free(error);
    if (!unknownMethod) return false;
  }
  return false;
}

}  // namespace

bool prefersDark(guint32 colorScheme, bool fallback) {
  if (colorScheme == 1) return true;
  if (colorScheme == 2) return false;
  return fallback;
}

DesktopAppearance::DesktopAppearance(std::function<void(bool dark)> changed)
    : changed_(std::move(changed)) {
  gtkDark_ = gtkPrefersDark();
  guint32 scheme = 0;
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus_) {
    // No session bus: GTK's own setting is all there is.
    g_error_free(error);
  } else {
    readPortalScheme(bus_, scheme);
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, kSettings, "SettingChanged", kPortalPath, kNamespace,
        G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
            GVariant* parameters,
            gpointer self) { static_cast<DesktopAppearance*>(self)->onSettingChanged(parameters); },
        this, nullptr);
  }
  apply(prefersDark(scheme, gtkDark_));
}

DesktopAppearance::~DesktopAppearance() {
  if (bus_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

void DesktopAppearance::onSettingChanged(GVariant* parameters) {
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  bool ours = std::strcmp(ns, kNamespace) == 0 && std::strcmp(key, kKey) == 0;
  guint32 scheme = 0;
  bool known = ours && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32);
  if (known) scheme = g_variant_get_uint32(value);
  g_variant_unref(value);
  if (!ours) return;
  bool dark = prefersDark(known ? scheme : 0, gtkDark_);
  if (dark == dark_) return;
  apply(dark);
  if (changed_) changed_(dark);
}

void DesktopAppearance::apply(bool dark) {
  dark_ = dark;
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

}  // namespace tavo
