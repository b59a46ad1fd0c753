/*
 * Chooses where a web download is stored and logs how it ends. Each started download gets a
 * DownloadState that its signal handlers share: the destination step picks a path through
 * chooseDownloadPath, a failure sets a flag, and the finish step prints the result. The folder
 * comes from the XDG setting, then the home directory, then the temporary directory.
 */
#include "downloads.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "download_naming.h"

namespace tavo {
namespace {

bool ensureFolder(const std::string& folder, std::string* error) {
  if (g_mkdir_with_parents(folder.c_str(), 0755) == 0 &&
      g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) {
    return true;
  }
  if (error) *error = g_strerror(errno);
  return false;
}

// lstat does not follow links, so a dangling symlink also counts as a taken name.
bool pathExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

struct DownloadState {
  std::string url;
  bool failed = false;
};

// WebKit emits "finished" after "failed" as well, so the flag is only recorded here and onFinished
// reports it.
void onFailed(WebKitDownload*, GError*, gpointer data) {
  static_cast<DownloadState*>(data)->failed = true;
}

void onFinished(WebKitDownload* download, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  const char* destination = webkit_download_get_destination(download);
  std::string path = "None";
  if (destination) {
    char* file = g_filename_from_uri(destination, nullptr, nullptr);
    path = std::string("Some(\"") + (file ? file : destination) + "\")";
    g_free(file);
  }
  g_printerr("[tavo] download finished url=%s path=%s success=%s\n", state->url.c_str(),
             path.c_str(), state->failed ? "false" : "true");
}

gboolean onDecideDestination(WebKitDownload* download, const char* suggested, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  std::optional<std::string> proposed;
  if (suggested) proposed = suggested;
  auto target = chooseDownloadPath(state->url, proposed);
  if (!target) {
    // Without a target the download is cancelled; TRUE in both cases says the decision has been
    // made here.
    webkit_download_cancel(download);
    return TRUE;
  }
  char* uri = g_filename_to_uri(target->c_str(), nullptr, nullptr);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  auto* state = new DownloadState();
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* url = request ? webkit_uri_request_get_uri(request) : nullptr;
  state->url = url ? url : "";
  // A file that appears at the path after the collision check makes the download fail instead of
  // being replaced.
  webkit_download_set_allow_overwrite(download, FALSE);
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), state);
  g_signal_connect(download, "failed", G_CALLBACK(onFailed), state);
  // This closure owns state and deletes it when the handler is released, so onFinished can still
  // read it. The other two handlers only borrow it.
  g_signal_connect_data(
      download, "finished", G_CALLBACK(onFinished), state,
      [](gpointer data, GClosure*) { delete static_cast<DownloadState*>(data); },
      G_CONNECT_DEFAULT);
}

}  // namespace

std::optional<std::string> downloadsFolder() {
  const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // XDG can name the home directory itself when no download folder is set up; /home/u then becomes
  // /home/u/Downloads below.
  if (xdg && *xdg && g_strcmp0(xdg, g_get_home_dir()) != 0) return std::string(xdg);
  const char* home = g_get_home_dir();
  if (home && *home) return std::string(home) + "/Downloads";
  return std::nullopt;
}

std::string downloadTargetFolder() {
  if (auto folder = downloadsFolder(); folder && ensureFolder(*folder, nullptr)) return *folder;
  return g_get_tmp_dir();
}

std::optional<std::string> chooseDownloadPath(const std::string& url,
                                              const std::optional<std::string>& proposedName) {
  std::string name = downloadFileName(proposedName, url);
  std::string folder = downloadTargetFolder();
  std::string error;
  // Checked here as well because downloadTargetFolder returns the temporary folder unchecked.
  if (!ensureFolder(folder, &error)) {
    g_printerr("[tavo] cannot create download dir %s\n", error.c_str());
    return std::nullopt;
  }
  std::string target = collisionFreePath(folder, name, pathExists, static_cast<long>(getpid()));
  g_printerr("[tavo] download %s -> %s\n", url.c_str(), target.c_str());
  return target;
}

void installDownloadHandler(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), nullptr);
}

}  // namespace tavo
