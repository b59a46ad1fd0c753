/*
 * Carries script messages from the page to native code and answers them. onMessage copies the
 * JavaScript value into a CommandValue tree and passes it to dispatchHostCommand with the
 * permissions, the window label and the current address. The handlers here then settle the shared
 * reply, for the save dialog only when its response signal arrives. A path chosen in that dialog
 * is added to writeScope_, which writeTextToFile consults before it opens anything.
 */
#include "bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "downloads.h"
#include "main_window.h"
#include "page_scripts.h"

namespace tavo {
namespace {

// The reply of one call, settled with a value made in the calling page's script context.
class ScriptReply : public CommandReply {
 public:
  // Both objects are referenced because the reply may be settled long after the signal handler
  // that received them has returned, for example when the save dialog closes.
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~ScriptReply() override {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }

  void resolveText(const std::string& text) override {
    resolve(jsc_value_new_string(context_, text.c_str()));
  }
  void resolveNull() override { resolve(jsc_value_new_null(context_)); }
  void fail(const std::string& message) override {
    webkit_script_message_reply_return_error_message(reply_, message.c_str());
  }

 private:
  void resolve(JSCValue* value) {
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Deep enough for every argument the table reads; deeper parts of a value stay undefined.
constexpr int kArgumentDepth = 8;

// Copies by byte count, not up to the first NUL, so a NUL inside a string survives and
// writeTextToFile can see it in a path.
std::string textOf(JSCValue* value) {
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  std::string out = data ? std::string(data, size) : std::string();
  if (bytes) g_bytes_unref(bytes);
  return out;
}

// Copies a JavaScript value recursively, so the result no longer depends on the script context.
// The message itself is depth 0, its args 1 and a member of args 2; a value at depth 8 is still
// copied, but its children at depth 9 come back as a default CommandValue.
CommandValue commandValue(JSCValue* value, int depth) {
  using Kind = CommandValue::Kind;
  CommandValue out;
  if (!value || jsc_value_is_undefined(value) || depth > kArgumentDepth) return out;
  if (jsc_value_is_null(value)) {
    out.kind = Kind::null;
  } else if (jsc_value_is_boolean(value)) {
    out.kind = Kind::boolean;
    out.boolean = jsc_value_to_boolean(value);
  } else if (jsc_value_is_number(value)) {
    out.kind = Kind::number;
    out.number = jsc_value_to_double(value);
  } else if (jsc_value_is_string(value)) {
    out.kind = Kind::string;
    out.text = textOf(value);
  } else if (jsc_value_is_array(value)) {
    // Arrays are objects in JavaScript too, so this test has to come before the object branch.
    out.kind = Kind::array;
    JSCValue* length = jsc_value_object_get_property(value, "length");
    int count = jsc_value_is_number(length) ? jsc_value_to_int32(length) : 0;
    g_object_unref(length);
    for (int i = 0; i < count; ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(value, i);
      out.items.push_back(commandValue(item, depth + 1));
      g_object_unref(item);
    }
  } else if (jsc_value_is_object(value)) {
    out.kind = Kind::object;
    char** names = jsc_value_object_enumerate_properties(value);
    for (char** name = names; name && *name; ++name) {
      JSCValue* member = jsc_value_object_get_property(value, *name);
      out.members.emplace_back(*name, commandValue(member, depth + 1));
      g_object_unref(member);
    }
    g_strfreev(names);
  }
  return out;
}

}  // namespace

// The window and the permissions are kept by reference, and the destructor asks the window for its
// content manager again, so both have to outlive the bridge. The signal detail after "::" is the
// handler name, which limits onMessage to messages sent to that handler.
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
  CommandValue call = commandValue(message, 0);
  const CommandValue& command = call.member("command");
  std::string name = command.kind == CommandValue::Kind::string ? command.text : "";
  // The handler exists only in the main window, but the view may have navigated elsewhere.
  const char* uri = self->window_.view() ? webkit_web_view_get_uri(self->window_.view()) : nullptr;
  dispatchHostCommand(*self, self->permissions_, self->window_.label(), uri ? uri : "", name,
                      call.member("args"),
                      std::make_shared<ScriptReply>(reply, jsc_value_get_context(message)));
  // TRUE tells WebKit that this handler takes care of the reply, even when it is settled later.
  return TRUE;
}

void HostBridge::getDownloadsFolder(Reply reply) {
  auto folder = downloadsFolder();
  if (!folder) return reply->fail("无法确定下载文件夹");
  reply->resolveText(*folder);
}

void HostBridge::setKeepOnTop(const std::string& label, bool value, Reply reply) {
  MainWindow* target = findWindow_(label);
  if (!target) return reply->fail("没有标签为 " + label + " 的窗口");
  target->setKeepOnTop(value);
  reply->resolveNull();
}

void HostBridge::readSessionToken(Reply reply) {
  tokens_.read([reply](std::optional<std::string> token, std::string error) {
    // An empty error means success; a missing token is then answered with null, so the page can
    // tell "no token" from a failed read.
    if (!error.empty()) return reply->fail(error);
    token ? reply->resolveText(*token) : reply->resolveNull();
  });
}

void HostBridge::storeSessionToken(const std::string& token, Reply reply) {
  tokens_.store(token, [reply](std::string error) {
    error.empty() ? reply->resolveNull() : reply->fail(error);
  });
}

void HostBridge::clearSessionToken(Reply reply) {
  tokens_.clear(
      [reply](std::string error) { error.empty() ? reply->resolveNull() : reply->fail(error); });
}

// Carries the bridge and the reply across the asynchronous dialog; made in chooseSaveFile and
// deleted by the response handler.
struct HostBridge::SaveDialog {
  HostBridge* bridge;
  Reply reply;
};

void HostBridge::onSaveDialogResponse(GtkNativeDialog* native, int response, gpointer data) {
  auto* open = static_cast<SaveDialog*>(data);
  open->bridge->dialogOpen_ = false;
  char* chosen = nullptr;
  if (response == GTK_RESPONSE_ACCEPT)
    chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
  if (chosen) {
    // The path is allowed before the page learns of it, so a write sent right after the answer
    // finds it in the scope.
    open->bridge->writeScope_.allow(chosen);
    open->reply->resolveText(chosen);
    g_free(chosen);
  } else {
    open->reply->resolveNull();  // cancelled or closed: not an error
  }
  delete open;
  g_object_unref(native);
}

void HostBridge::chooseSaveFile(const SaveFileOptions& options, Reply reply) {
  if (dialogOpen_) return reply->fail("保存对话框已经打开");
  if (!window_.window()) return reply->fail("主窗口不存在");

  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      nullptr, window_.window(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (options.defaultPath) {
    const std::string& path = *options.defaultPath;
    char* base = g_path_get_basename(path.c_str());
    // "/home/u/a.txt" opens /home/u, if that folder exists, with a.txt as the name, while "a.txt"
    // leaves the folder alone. "/home/u/" only sets the folder, because its basename "u" is not
    // meant as a file name.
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
  for (const auto& wanted : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.name.c_str());
    for (const auto& extension : wanted.extensions) {
      gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }

  dialogOpen_ = true;
  auto* pending = new SaveDialog{this, std::move(reply)};
  g_signal_connect(dialog, "response", G_CALLBACK(onSaveDialogResponse), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void HostBridge::writeTextToFile(const std::string& target, const std::string& text, Reply reply) {
  // open() stops at the first NUL, so a target with a NUL after "/tmp/a" would be checked as one
  // path and opened as /tmp/a; it is refused before the scope is asked.
  if (target.find('\0') != std::string::npos || !writeScope_.allows(target)) {
    return reply->fail("不允许写入此路径（请先在保存对话框中选择）：" + target);
  }
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return reply->fail("无法写入 " + target + "：" + g_strerror(errno));
  std::size_t written = 0;
  // write() may take only part of the data: if 10 bytes are left and it takes 4, the next round
  // sends 6 from offset 4. An interrupted call is repeated without moving on.
  while (written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The reason is saved first because close() can overwrite errno.
      std::string why = g_strerror(errno);
      close(fd);
      return reply->fail("无法写入 " + target + "：" + why);
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a write error only on close, so success is answered after it.
  if (close(fd) != 0) return reply->fail("无法写入 " + target + "：" + g_strerror(errno));
  reply->resolveNull();
}

}  // namespace tavo
