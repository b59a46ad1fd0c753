// Light or dark as the desktop prefers: the desktop portal's colour scheme where a portal runs,
// else GTK's own setting. GTK's prefer-dark setting is kept in step with it, and WebKitGTK gives
// the page that choice as `prefers-color-scheme`.
#pragma once

#include <gio/gio.h>

#include <functional>

namespace tavo {

class DesktopAppearance {
 public:
  // Reads the desktop's preference now (asking a running portal, never starting one) and sets
  // GTK's prefer-dark setting to it; `changed` hears of every later change.
  explicit DesktopAppearance(std::function<void(bool dark)> changed = {});
  ~DesktopAppearance();
  DesktopAppearance(const DesktopAppearance&) = delete;
  DesktopAppearance& operator=(const DesktopAppearance&) = delete;

  bool dark() const { return dark_; }
  void onChange(std::function<void(bool dark)> changed) { changed_ = std::move(changed); }

 private:
  void apply(bool dark);
  void onSettingChanged(GVariant* parameters);

  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  bool gtkDark_ = false;  // GTK's own setting before we touched it: what "no preference" means
  bool dark_ = false;
  std::function<void(bool)> changed_;
};

// The portal's `color-scheme` value: 1 prefers dark, 2 prefers light, anything else no preference.
bool prefersDark(guint32 colorScheme, bool fallback);

}  // namespace tavo
