// The common save-file dialog (IFileSaveDialog), modal to the main window.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "host_commands.h"

namespace tavo::win {

struct SaveDialogResult {
  std::optional<std::string> path;  // nothing: cancelled or closed
  std::string error;                // set when the dialog could not be shown
};

// Opens in the folder of `defaultPath` (when it names one that exists) proposing its file name;
// `defaultPath` may be a bare file name. The first filter's first extension is appended to a name
// typed without one, as Windows' own programs do.
SaveDialogResult runSaveDialog(HWND owner, const std::optional<std::string>& defaultPath,
                               const std::vector<FileFilter>& filters);

}  // namespace tavo::win
