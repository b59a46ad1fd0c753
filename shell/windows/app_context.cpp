/*
 * Fills the application context from constants, the icon resource and a grant derived from the
 * host-command table, refusing an empty grant.
 */
#include "app_context.h"

#include "host.h"
#include "web_view.h"

namespace tavo::win {

std::optional<AppContext> buildAppContext(HINSTANCE instance, std::string& error) {
  // LR_SHARED leaves the icon to the system, so it must not be destroyed.
  AppContext context{
      .productName = "Tavo",
      .version = TAVO_VERSION,
      .identifier = "com.tavo.app",
      .description = "Tavo - Go slow. Go light.",
      .windows = {MainWindowConfig{}},
      .permissions = hostCommandGrant(hostCommands(), "main", kPageOrigin),
      .icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kAppIconId), IMAGE_ICON, 0,
                                            0, LR_DEFAULTSIZE | LR_SHARED)),
  };
  // Only this case sets `error`; an icon that fails to load stays null.
  if (context.permissions.commands.empty()) {
    error = "the host-command table is empty";
    return std::nullopt;
  }
  return context;
}

}  // namespace tavo::win
