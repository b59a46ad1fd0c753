// The few places where GTK/WebKit versions or deprecations matter, kept together.
#pragma once

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <string>

#include "handover.h"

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

// Second start: completes the launcher's start-up notification (X11 "remove" message on the root
// window) before the process ends. A Wayland activation token needs no completion here: the
// running instance uses it for its focus request.
inline void completeStartupNotification(const std::string& startupId) {
#ifdef GDK_WINDOWING_X11
  if (startupId.empty()) return;
  gdk_set_allowed_backends("x11");
  if (!gdk_init_check(nullptr, nullptr)) return;  // no X display: nothing to complete
  GdkDisplay* display = gdk_display_get_default();
  gdk_notify_startup_complete_with_id(startupId.c_str());
  gdk_display_flush(display);
  gdk_display_close(display);
#else
  (void)startupId;
#endif
}

// Running instance: hands the launcher's data of a second start to the window system and returns
// the launch's timestamp for the focus request (0: none known).
inline guint32 applyActivation(GtkWindow* window, const tavo::Activation& activation) {
  guint32 time = tavo::launchTimestamp(activation.startupId);
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
#ifdef GDK_WINDOWING_X11
  if (time && gdkWindow && GDK_IS_X11_WINDOW(gdkWindow))
    gdk_x11_window_set_user_time(gdkWindow, time);
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (!activation.token.empty() &&
      GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)))) {
    gtk_window_set_startup_id(window, activation.token.c_str());
  }
#endif
  (void)gdkWindow;
  return time;
}

}  // namespace tavo::compat
