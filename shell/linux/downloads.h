// chooseDownloadPath: where downloads that the web view starts are stored, with "[tavo] " lines.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace tavo {

// The XDG download folder, else $HOME/Downloads; nothing when neither can be determined.
std::optional<std::string> downloadsFolder();

// The folder a download lands in: the Downloads folder when it exists or can be created,
// else the temporary folder.
std::string downloadTargetFolder();

// Decides the target of one download (the name rules, the folder, a collision-free name);
// nothing, after a "[tavo] cannot create download dir" line, when the folder cannot be made.
std::optional<std::string> chooseDownloadPath(const std::string& url,
                                              const std::optional<std::string>& proposedName);

// Hooks chooseDownloadPath into every download the web context starts.
void installDownloadHandler(WebKitWebContext* context);

}  // namespace tavo
