// What the tray does to the main window, the same in every form of the shell: a left click
// toggles it; the menu's "show" brings it forward as it was (not restored from the minimised
// state) and "hide" hides it. "quit" is the caller's, which owns the exit. `Window` is the
// form's main window: visible(), show(), hide(), focus().
#pragma once

#include <string_view>

namespace tavo {

template <class Window>
void toggleFromTray(Window& main) {
  if (main.visible()) {
    main.hide();
  } else {
    main.show();
    main.focus();
  }
}

template <class Window>
void applyTrayMenuItem(std::string_view id, Window& main) {
  if (id == "show") {
    main.show();
    main.focus();
  } else if (id == "hide") {
    main.hide();
  }
}

}  // namespace tavo
