/*
 * Takes each script message from the page, copies it out of JavaScriptCore into a plain
 * CommandValue tree and hands that to dispatchHostCommand with the view's current address and a
 * reply object. onMessage drives this path, commandValue does the copying, and ScriptReply turns a
 * handler's outcome back into a script value or an error. The state handlers share sits in one
 * HostContext that lasts as long as the bridge.
 */
#include "bridge.h"

#include "main_window.h"
#include "page_scripts.h"

namespace tavo {
namespace {

// The reply of one call, settled with a value made in the calling page's script context.
class ScriptReply : public CommandReply {
 public:
  // Takes its own references because a handler may answer after onMessage has returned, as the
  // save dialog does.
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
  // Consumes the caller's reference to the freshly made value.
  void resolve(JSCValue* value) {
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Deep enough for every argument the table reads; deeper parts of a value stay undefined.
constexpr int kArgumentDepth = 8;

// Copies by length instead of as a C string, so a NUL inside the text survives.
std::string textOf(JSCValue* value) {
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  std::string out = data ? std::string(data, size) : std::string();
  if (bytes) g_bytes_unref(bytes);
  return out;
}

// Recurses one depth per array or object: the message is 0, `args` is 1 and a single argument is
// 2, so an argument keeps six further levels. The limit also ends the recursion for a value that
// contains itself.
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
    // Arrays are objects too, so this test must stay after the array test.
    out.kind = Kind::object;
    char** names = jsc_value_object_enumerate_properties(value);
    // The list is null when the object has no enumerable properties; g_strfreev accepts that as
    // well.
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

// Keeps references to the window and the permissions, so both must outlive the bridge; the
// destructor still asks the window for its content manager.
HostBridge::HostBridge(MainWindow& window, const PermissionSet& permissions,
                       HostContext::FindWindow findWindow)
    : permissions_(permissions), context_{window, std::move(findWindow), {}, {}, false} {
  WebKitUserContentManager* manager = window.contentManager();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandler,
                                                                         kBridgeWorld);
  // The signal detail limits onMessage to messages for this one handler name.
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  handlerId_ = g_signal_connect(manager, signal.c_str(), G_CALLBACK(onMessage), this);
}

HostBridge::~HostBridge() {
  WebKitUserContentManager* manager = context_.window.contentManager();
  // The signal carries a bare `this`, so it must be disconnected before the bridge is gone.
  if (handlerId_) g_signal_handler_disconnect(manager, handlerId_);
  webkit_user_content_manager_unregister_script_message_handler_in_world(manager, kBridgeHandler,
                                                                         kBridgeWorld);
}

gboolean HostBridge::onMessage(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<HostBridge*>(data);
  CommandValue call = commandValue(message, 0);
  const CommandValue& command = call.member("command");
  // A command that is not a string is still dispatched, under an empty name.
  std::string name = command.kind == CommandValue::Kind::string ? command.text : "";
  MainWindow& window = self->context_.window;
  // The handler exists only in the main window, but the view may have navigated elsewhere.
  const char* uri = window.view() ? webkit_web_view_get_uri(window.view()) : nullptr;
  dispatchHostCommand(hostCommands(), self->context_, self->permissions_, window.label(),
                      uri ? uri : "", name, call.member("args"),
                      std::make_shared<ScriptReply>(reply, jsc_value_get_context(message)));
  // TRUE tells WebKit that the reply is taken care of, even if it is settled later.
  return TRUE;
}

}  // namespace tavo
