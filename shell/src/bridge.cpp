/*
 * Answers messages from the page: onMessage wraps each one in a heap-allocated Call, then refuses
 * it or passes it to run. There it is answered at once or handed on to a save dialog or a token
 * operation, whose callback replies. A Call deletes itself when it replies, so a path has to end
 * in exactly one resolve or fail and may not touch the Call afterwards. Two commands share state:
 * the path chosen through chooseSaveFile enters writeScope_, and writeTextToFile accepts only
 * paths found there.
 */
#include "bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "downloads.h"
#include "main_window.h"
#include "page_scripts.h"
#include "paths.h"

namespace tavo {

// One call in flight: the reply handle and the JavaScript context to make result values in.
struct HostBridge::Call {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string command;

  // Both handles get their own reference, because the reply may be sent long after the signal
  // handler that lent them has returned.
  Call(WebKitScriptMessageReply* r, JSCContext* c, std::string name)
      : reply(webkit_script_message_reply_ref(r)),
        context(JSC_CONTEXT(g_object_ref(c))),
        command(std::move(name)) {}
  ~Call() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  void resolve(JSCValue* value) {
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    delete this;
  }
  void resolveNull() { resolve(jsc_value_new_null(context)); }
  void resolveText(const std::string& text) {
    resolve(jsc_value_new_string(context, text.c_str()));
  }
  void fail(const std::string& message) {
    webkit_script_message_reply_return_error_message(reply, message.c_str());
    delete this;
  }
};

namespace {

// A property of the argument object, or nothing; takes care of the refcount.
struct Property {
  JSCValue* value = nullptr;
  Property(JSCValue* object, const char* name) {
    // A property the object lacks comes back as an undefined value, not as a null pointer, so
    // value stays null only when there was no object to ask.
    if (object && jsc_value_is_object(object)) value = jsc_value_object_get_property(object, name);
  }
  ~Property() {
    if (value) g_object_unref(value);
  }
  bool isString() const { return value && jsc_value_is_string(value); }
  bool isBoolean() const { return value && jsc_value_is_boolean(value); }
  // The whole UTF-8 text, NUL characters included.
  std::string text() const {
    // Needs isString() to have held first, since value is used here untested.
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    std::string out = data ? std::string(data, size) : std::string();
    if (bytes) g_bytes_unref(bytes);
    return out;
  }
};

// A list of strings, or nothing when the value is not an array of strings.
std::optional<std::vector<std::string>> stringList(JSCValue* value) {
  if (!value || !jsc_value_is_array(value)) return std::nullopt;
  Property length(value, "length");
  if (!length.value || !jsc_value_is_number(length.value)) return std::nullopt;
  std::vector<std::string> out;
  int count = jsc_value_to_int32(length.value);
  for (int i = 0; i < count; ++i) {
    JSCValue* item = jsc_value_object_get_property_at_index(value, i);
    bool ok = jsc_value_is_string(item);
    if (ok) {
      char* raw = jsc_value_to_string(item);
      out.emplace_back(raw ? raw : "");
      g_free(raw);
    }
    g_object_unref(item);
    if (!ok) return std::nullopt;
  }
  return out;
}

std::string invalidArguments(const std::string& command) { return "参数无效：" + command; }

}  // namespace

// Keeps references to the window and the permission set, so both must outlive the bridge. The
// signal gets a raw this, which is why the destructor disconnects the handler.
HostBridge::HostBridge(MainWindow& window, const PermissionSet& permissions, FindWindow findWindow)
    : window_(window), permissions_(permissions), findWindow_(std::move(findWindow)) {
  WebKitUserContentManager* manager = window_.contentManager();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandler,
                                                                         kBridgeWorld);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  handlerId_ = g_signal_connect(manager, signal.c_str(), G_CALLBACK(onMessage), this);
}

HostBridge::~HostBridge() {
  WebKitUserContentManager* manager = window_.contentManager();
  if (handlerId_) g_signal_handler_disconnect(manager, handlerId_);
  webkit_user_content_manager_unregister_script_message_handler_in_world(manager, kBridgeHandler,
                                                                         kBridgeWorld);
}

gboolean HostBridge::onMessage(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<HostBridge*>(data);
  Property command(message, "command");
  // A missing or non-string command becomes an empty name and goes through the same permission
  // check.
  std::string name = command.isString() ? command.text() : "";
  auto* call = new Call(reply, jsc_value_get_context(message), name);
  // The handler exists only in the main window, but the view may have navigated elsewhere.
  const char* uri = self->window_.view() ? webkit_web_view_get_uri(self->window_.view()) : nullptr;
  if (auto refusal = refuseCall(self->permissions_, self->window_.label(), uri ? uri : "", name)) {
    call->fail(*refusal);
    return TRUE;
  }
  Property args(message, "args");
  // The argument object is released when this function returns, so a command that finishes later
  // must copy what it needs first, as storeSessionToken does with the token text.
  self->run(call, name, args.value);
  return TRUE;
}

void HostBridge::run(Call* call, const std::string& command, JSCValue* args) {
  if (command == "getDownloadsFolder") {
    auto folder = downloadsFolder();
    if (!folder) return call->fail("无法确定下载文件夹");
    return call->resolveText(*folder);
  }
  if (command == "joinPath") {
    Property segments(args, "segments");
    auto list = stringList(segments.value);
    if (!list) return call->fail(invalidArguments(command));
    return call->resolveText(joinPath(*list));
  }
  if (command == "chooseSaveFile") return chooseSaveFile(call, args);
  if (command == "writeTextToFile") return writeTextToFile(call, args);
  if (command == "setKeepOnTop") {
    Property label(args, "label"), value(args, "value");
    if (!label.isString() || !value.isBoolean()) return call->fail(invalidArguments(command));
    MainWindow* target = findWindow_(label.text());
    if (!target) return call->fail("没有标签为 " + label.text() + " 的窗口");
    target->setKeepOnTop(jsc_value_to_boolean(value.value));
    return call->resolveNull();
  }
  if (command == "readSessionToken") {
    // The callback holds the bare Call pointer and must run exactly once. An empty error with no
    // token resolves to null, so the page can tell an absent token from a failure.
    return tokens_.read([call](std::optional<std::string> token, std::string error) {
      if (!error.empty()) return call->fail(error);
      token ? call->resolveText(*token) : call->resolveNull();
    });
  }
  if (command == "storeSessionToken") {
    Property token(args, "token");
    if (!token.isString()) return call->fail(invalidArguments(command));
    return tokens_.store(token.text(), [call](std::string error) {
      error.empty() ? call->resolveNull() : call->fail(error);
    });
  }
  if (command == "clearSessionToken") {
    return tokens_.clear(
        [call](std::string error) { error.empty() ? call->resolveNull() : call->fail(error); });
  }
  call->fail(notAllowedMessage(command));  // listed in the grant but not implemented here
}

struct HostBridge::SaveDialog {
  HostBridge* bridge;
  Call* call;
};

void HostBridge::onSaveDialogResponse(GtkNativeDialog* native, int response, gpointer data) {
  auto* open = static_cast<SaveDialog*>(data);
  open->bridge->dialogOpen_ = false;
  char* chosen = nullptr;
  // The name can still be null after an accept, when the choice has no local path; the call then
  // resolves to null, as for a cancel.
  if (response == GTK_RESPONSE_ACCEPT)
    chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
  if (chosen) {
    // Recorded before the reply, so the page can write to the path as soon as it learns it.
    open->bridge->writeScope_.allow(chosen);
    open->call->resolveText(chosen);
    g_free(chosen);
  } else {
    open->call->resolveNull();  // cancelled or closed: not an error
  }
  delete open;
  // Drops the reference that chooseSaveFile got from gtk_file_chooser_native_new; GTK does not own
  // native dialogs, so that reference kept this one alive.
  g_object_unref(native);
}

void HostBridge::chooseSaveFile(Call* call, JSCValue* args) {
  Property defaultPath(args, "defaultPath"), filters(args, "filters");
  // defaultPath may be absent, undefined, null or a string; filters may be absent, undefined or an
  // array, so an explicit null there is refused.
  if ((defaultPath.value && !defaultPath.isString() && !jsc_value_is_undefined(defaultPath.value) &&
       !jsc_value_is_null(defaultPath.value)) ||
      (filters.value && !jsc_value_is_undefined(filters.value) &&
       !jsc_value_is_array(filters.value))) {
    return call->fail(invalidArguments(call->command));
  }
  if (dialogOpen_) return call->fail("保存对话框已经打开");
  if (!window_.window()) return call->fail("主窗口不存在");

  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      nullptr, window_.window(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (defaultPath.isString()) {
    std::string path = defaultPath.text();
    char* base = g_path_get_basename(path.c_str());
    // For "/data/out/notes.txt" the dialog opens in "/data/out" if that is a directory and
    // suggests "notes.txt"; a bare "notes.txt" sets only the name.
    if (path.find('/') != std::string::npos) {
      char* folder = g_path_get_dirname(path.c_str());
      if (g_file_test(folder, G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, folder);
      }
      g_free(folder);
    }
    // g_path_get_basename turns "/data/out/" into "out", so without this test a folder would be
    // offered as the file name.
    if (!path.empty() && path.back() != '/') gtk_file_chooser_set_current_name(chooser, base);
    g_free(base);
  }
  if (filters.value && jsc_value_is_array(filters.value)) {
    Property length(filters.value, "length");
    int count = length.value ? jsc_value_to_int32(length.value) : 0;
    for (int i = 0; i < count; ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(filters.value, i);
      Property name(item, "name"), extensions(item, "extensions");
      auto list = stringList(extensions.value);
      // An entry without a string name or a list of string extensions is skipped, and the dialog
      // still opens.
      if (name.isString() && list) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, name.text().c_str());
        for (const auto& extension : *list) {
          gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
      }
      g_object_unref(item);
    }
  }

  // Set only once the checks above have passed, so a refused call leaves the flag as it was; the
  // response handler clears it.
  dialogOpen_ = true;
  auto* pending = new SaveDialog{this, call};
  g_signal_connect(dialog, "response", G_CALLBACK(onSaveDialogResponse), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void HostBridge::writeTextToFile(Call* call, JSCValue* args) {
  Property path(args, "path"), contents(args, "contents");
  if (!path.isString() || !contents.isString()) return call->fail(invalidArguments(call->command));
  std::string target = path.text();
  // open() reads a path up to its first NUL, so one holding a NUL would name a different file than
  // the string compared with the scope. The comparison is exact: another spelling of a chosen path
  // is refused.
  if (target.find('\0') != std::string::npos || !writeScope_.allows(target)) {
    return call->fail("不允许写入此路径（请先在保存对话框中选择）：" + target);
  }
  std::string text = contents.text();
  // Existing contents are cut off here, so empty text leaves an empty file and a later error can
  // leave a partial one.
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return call->fail("无法写入 " + target + "：" + g_strerror(errno));
  std::size_t written = 0;
  // write() may take fewer bytes than offered, so the loop goes on from written; an interrupted
  // call is repeated.
  while (written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Copied before close(), which may change errno.
      std::string why = g_strerror(errno);
      close(fd);
      return call->fail("无法写入 " + target + "：" + why);
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so success is sent after it.
  if (close(fd) != 0) return call->fail("无法写入 " + target + "：" + g_strerror(errno));
  call->resolveNull();
}

}  // namespace tavo
