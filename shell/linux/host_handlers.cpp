// The host commands of the Linux shell: each handler, then the table of rows naming them. A
// handler runs with its arguments already checked (the row's member names and the handler's
// parameter types, see hostCommand in portable/host_commands.h), in window `main` only.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "bridge.h"
#include "downloads.h"
#include "main_window.h"
#include "paths.h"

namespace tavo {
namespace {

void getDownloadsFolder(HostContext&, Reply reply) {
  auto folder = downloadsFolder();
  if (!folder) return reply->fail("无法确定下载文件夹");
  reply->resolveText(*folder);
}

void joinSegments(HostContext&, Reply reply, const std::vector<std::string>& segments) {
  reply->resolveText(joinPath(segments));
}

struct SaveDialog {
  HostContext& context;
  Reply reply;
};

void onSaveDialogResponse(GtkNativeDialog* native, int response, gpointer data) {
  auto* open = static_cast<SaveDialog*>(data);
  open->context.saveDialogOpen = false;
  char* chosen = nullptr;
  if (response == GTK_RESPONSE_ACCEPT)
    chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
  if (chosen) {
    open->context.writeScope.allow(chosen);
    open->reply->resolveText(chosen);
    g_free(chosen);
  } else {
    open->reply->resolveNull();  // cancelled or closed: not an error
  }
  delete open;
  g_object_unref(native);
}

// `defaultPath` is a full path or a bare file name.
void chooseSaveFile(HostContext& context, Reply reply,
                    const std::optional<std::string>& defaultPath,
                    const std::vector<FileFilter>& filters) {
  if (context.saveDialogOpen) return reply->fail("保存对话框已经打开");
  if (!context.window.window()) return reply->fail("主窗口不存在");

  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      nullptr, context.window.window(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (defaultPath) {
    const std::string& path = *defaultPath;
    char* base = g_path_get_basename(path.c_str());
    if (path.find('/') != std::string::npos) {
      char* folder = g_path_get_dirname(path.c_str());
      if (g_file_test(folder, G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, folder);
      }
      g_free(folder);
    }
    if (!path.empty() && path.back() != '/') gtk_file_chooser_set_current_name(chooser, base);
    g_free(base);
  }
  for (const auto& wanted : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.name.c_str());
    for (const auto& extension : wanted.extensions) {
      gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }

  context.saveDialogOpen = true;
  auto* pending = new SaveDialog{context, std::move(reply)};
  g_signal_connect(dialog, "response", G_CALLBACK(onSaveDialogResponse), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Only a path the save dialog returned in this run; `text` may hold NUL characters.
void writeTextToFile(HostContext& context, Reply reply, const std::string& target,
                     const std::string& text) {
  if (target.find('\0') != std::string::npos || !context.writeScope.allows(target)) {
    return reply->fail("不允许写入此路径（请先在保存对话框中选择）：" + target);
  }
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return reply->fail("无法写入 " + target + "：" + g_strerror(errno));
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string why = g_strerror(errno);
      close(fd);  // the write failed already; that failure is the one reported
      return reply->fail("无法写入 " + target + "：" + why);
    }
    written += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) return reply->fail("无法写入 " + target + "：" + g_strerror(errno));
  reply->resolveNull();
}

void setKeepOnTop(HostContext& context, Reply reply, const std::string& label, bool value) {
  MainWindow* target = context.findWindow(label);
  if (!target) return reply->fail("没有标签为 " + label + " 的窗口");
  target->setKeepOnTop(value);
  reply->resolveNull();
}

void readSessionToken(HostContext& context, Reply reply) {
  context.tokens.read([reply](std::optional<std::string> token, std::string error) {
    if (!error.empty()) return reply->fail(error);
    token ? reply->resolveText(*token) : reply->resolveNull();
  });
}

void storeSessionToken(HostContext& context, Reply reply, const std::string& token) {
  context.tokens.store(token, [reply](std::string error) {
    error.empty() ? reply->resolveNull() : reply->fail(error);
  });
}

void clearSessionToken(HostContext& context, Reply reply) {
  context.tokens.clear(
      [reply](std::string error) { error.empty() ? reply->resolveNull() : reply->fail(error); });
}

// The key of an end-to-end encrypted account, beside the token in the same protected store.
void readAccountKey(HostContext& context, Reply reply) {
  context.accountKey.read([reply](std::optional<std::string> key, std::string error) {
    if (!error.empty()) return reply->fail(error);
    key ? reply->resolveText(*key) : reply->resolveNull();
  });
}

void storeAccountKey(HostContext& context, Reply reply, const std::string& key) {
  context.accountKey.store(key, [reply](std::string error) {
    error.empty() ? reply->resolveNull() : reply->fail(error);
  });
}

void clearAccountKey(HostContext& context, Reply reply) {
  context.accountKey.clear(
      [reply](std::string error) { error.empty() ? reply->resolveNull() : reply->fail(error); });
}

// The table: a new command is a handler above and a row here (and its line in the shell's
// README and in core/host.ts, which tests hold to this table).
constexpr HostCommand<HostContext> kCommands[] = {
    hostCommand<&getDownloadsFolder>("getDownloadsFolder"),
    hostCommand<&joinSegments>("joinPath", "segments"),
    hostCommand<&chooseSaveFile>("chooseSaveFile", "defaultPath", "filters"),
    hostCommand<&writeTextToFile>("writeTextToFile", "path", "contents"),
    hostCommand<&setKeepOnTop>("setKeepOnTop", "label", "value"),
    hostCommand<&readSessionToken>("readSessionToken"),
    hostCommand<&storeSessionToken>("storeSessionToken", "token"),
    hostCommand<&clearSessionToken>("clearSessionToken"),
    hostCommand<&readAccountKey>("readAccountKey"),
    hostCommand<&storeAccountKey>("storeAccountKey", "key"),
    hostCommand<&clearAccountKey>("clearAccountKey"),
};

}  // namespace

HostCommandTable<HostContext> hostCommands() { return kCommands; }

}  // namespace tavo
