// The host commands of the Windows shell: each handler, then the table of rows naming them, the
// same rows as the Linux table (linux/host_handlers.cpp). A handler runs with its arguments
// already checked (portable/host_commands.h), for window `main` of our origin only.
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include "host.h"
#include "main_window.h"
#include "paths.h"
#include "save_dialog.h"
#include "win_text.h"

namespace tavo::win {

std::optional<std::string> downloadsFolder() {
  PWSTR folder = nullptr;
  HRESULT result = SHGetKnownFolderPath(FOLDERID_Downloads, KF_FLAG_DEFAULT, nullptr, &folder);
  std::optional<std::string> out;
  if (SUCCEEDED(result) && folder && *folder) out = narrow(folder);
  CoTaskMemFree(folder);
  return out;
}

namespace {

void getDownloadsFolder(HostContext&, Reply reply) {
  auto folder = downloadsFolder();
  if (!folder) return reply->fail("无法确定下载文件夹");
  reply->resolveText(*folder);
}

void joinSegments(HostContext&, Reply reply, const std::vector<std::string>& segments) {
  reply->resolveText(joinPath(segments, PathStyle::windows));
}

// `defaultPath` is a full path or a bare file name.
void chooseSaveFile(HostContext& context, Reply reply,
                    const std::optional<std::string>& defaultPath,
                    const std::vector<FileFilter>& filters) {
  if (context.saveDialogOpen) return reply->fail("保存对话框已经打开");
  MainWindow* main = context.findWindow("main");
  if (!main) return reply->fail("主窗口不存在");
  context.saveDialogOpen = true;
  context.post([&context, reply, defaultPath, filters] {
    MainWindow* owner = context.findWindow("main");
    SaveDialogResult result =
        runSaveDialog(owner ? owner->handle() : nullptr, defaultPath, filters);
    context.saveDialogOpen = false;
    if (!result.error.empty()) return reply->fail(result.error);
    if (!result.path) return reply->resolveNull();  // cancelled or closed: not an error
    context.writeScope.allow(*result.path);
    reply->resolveText(*result.path);
  });
}

// Only a path the save dialog returned in this run; `text` may hold NUL characters.
void writeTextToFile(HostContext& context, Reply reply, const std::string& target,
                     const std::string& text) {
  if (target.find('\0') != std::string::npos || !context.writeScope.allows(target)) {
    return reply->fail("不允许写入此路径（请先在保存对话框中选择）：" + target);
  }
  HANDLE file = CreateFileW(widen(target).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return reply->fail("无法写入 " + target + "：" + systemMessage(GetLastError()));
  std::size_t written = 0;
  while (written < text.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - written, 1u << 30));
    DWORD done = 0;
    if (!WriteFile(file, text.data() + written, chunk, &done, nullptr)) {
      std::string why = systemMessage(GetLastError());
      CloseHandle(file);  // the write failed already; that failure is the one reported
      return reply->fail("无法写入 " + target + "：" + why);
    }
    written += done;
  }
  if (!CloseHandle(file))
    return reply->fail("无法写入 " + target + "：" + systemMessage(GetLastError()));
  reply->resolveNull();
}

void setKeepOnTop(HostContext& context, Reply reply, const std::string& label, bool value) {
  MainWindow* target = context.findWindow(label);
  if (!target) return reply->fail("没有标签为 " + label + " 的窗口");
  target->setKeepOnTop(value);
  reply->resolveNull();
}

void readSessionToken(HostContext& context, Reply reply) {
  std::optional<std::string> token;
  std::string error = context.tokens.read(token);
  if (!error.empty()) return reply->fail(error);
  token ? reply->resolveText(*token) : reply->resolveNull();
}

void storeSessionToken(HostContext& context, Reply reply, const std::string& token) {
  std::string error = context.tokens.store(token);
  error.empty() ? reply->resolveNull() : reply->fail(error);
}

void clearSessionToken(HostContext& context, Reply reply) {
  std::string error = context.tokens.clear();
  error.empty() ? reply->resolveNull() : reply->fail(error);
}

// The key of an end-to-end encrypted account, beside the token in the Credential Manager.
void readAccountKey(HostContext& context, Reply reply) {
  std::optional<std::string> key;
  std::string error = context.accountKey.read(key);
  if (!error.empty()) return reply->fail(error);
  key ? reply->resolveText(*key) : reply->resolveNull();
}

void storeAccountKey(HostContext& context, Reply reply, const std::string& key) {
  std::string error = context.accountKey.store(key);
  error.empty() ? reply->resolveNull() : reply->fail(error);
}

void clearAccountKey(HostContext& context, Reply reply) {
  std::string error = context.accountKey.clear();
  error.empty() ? reply->resolveNull() : reply->fail(error);
}

// The table: a new command is a handler above and a row here, and the same row in
// linux/host_handlers.cpp (the shell's README and core/host.ts list them; tests hold both).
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

}  // namespace tavo::win
