// The few places where GTK/WebKit versions or deprecations matter, kept together.
#pragma once

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace tavo::compat {

// GtkStatusIcon is deprecated but is the only XEmbed tray icon GTK 3 offers; it is our
// fallback when no StatusNotifierWatcher runs.
#define TAVO_BEGIN_IGNORE_DEPRECATIONS G_GNUC_BEGIN_IGNORE_DEPRECATIONS
#define TAVO_END_IGNORE_DEPRECATIONS G_GNUC_END_IGNORE_DEPRECATIONS

// A timestamp the window manager accepts for a focus request made without a user event
// (a hand-over from a second start, a tray call over D-Bus).
inline guint32 focusTimestamp(GtkWindow* window) {
  guint32 time = gtk_get_current_event_time();
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
  if (time == GDK_CURRENT_TIME && gdkWindow && GDK_IS_X11_WINDOW(gdkWindow)) {
    time = gdk_x11_get_server_time(gdkWindow);
  }
#endif
  return time;
}

}  // namespace tavo::compat
