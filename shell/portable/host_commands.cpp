/*
 * Carries a page's call from its name and untyped arguments to a platform handler. The dispatcher
 * checks the grant, looks the name up in the table and runs that row, which checks the argument
 * types before it hands typed values and the reply on. The grant is built from the same table, so
 * adding a row also grants the command. joinPath is the one command answered here without a
 * handler.
 */
#include "host_commands.h"

#include "paths.h"

namespace tavo {
namespace {

using Kind = CommandValue::Kind;

// One item that is not a string rejects the whole list; an empty array is a valid, empty list.
std::optional<std::vector<std::string>> stringList(const CommandValue& value) {
  if (value.kind != Kind::array) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value.items) {
    if (item.kind != Kind::string) return std::nullopt;
    out.push_back(item.text);
  }
  return out;
}

bool absent(const CommandValue& value) {
  return value.kind == Kind::undefined || value.kind == Kind::null;
}

std::optional<SaveFileOptions> saveFileOptions(const CommandValue& args) {
  const CommandValue& path = args.member("defaultPath");
  const CommandValue& filters = args.member("filters");
  // The two members differ on null: a null `defaultPath` counts as not given, but null `filters`
  // fail the call. With `filters` missing, the loop below runs over the empty list of the
  // undefined value.
  if ((!absent(path) && path.kind != Kind::string) ||
      (filters.kind != Kind::undefined && filters.kind != Kind::array)) {
    return std::nullopt;
  }
  SaveFileOptions options;
  if (path.kind == Kind::string) options.defaultPath = path.text;
  // A filter the dialog could not show is left out rather than failing the whole call.
  for (const auto& item : filters.items) {
    const CommandValue& name = item.member("name");
    auto extensions = stringList(item.member("extensions"));
    if (name.kind == Kind::string && extensions) {
      options.filters.push_back({name.text, std::move(*extensions)});
    }
  }
  return options;
}

// The pointer refers into `args` and is valid only as long as `args` is. An empty string counts as
// present; null is returned for a missing member or another type.
const CommandValue* stringMember(const CommandValue& args, std::string_view name) {
  const CommandValue& value = args.member(name);
  return value.kind == Kind::string ? &value : nullptr;
}

}  // namespace

const CommandValue& CommandValue::member(std::string_view name) const {
  // Static, so the reference returned for a missing name stays valid and lookups can be chained
  // without checks. For duplicate names the first entry wins.
  static const CommandValue kUndefined;
  for (const auto& [key, value] : members) {
    if (key == name) return value;
  }
  return kUndefined;
}

std::string invalidArgumentsMessage(std::string_view command) {
  return "参数无效：" + std::string(command);
}

// The row count is part of the type here and in the header, so both change with a new row. A count
// larger than the rows would leave an entry with an empty name and a null `run`. The lambdas
// capture nothing, which lets them convert to plain function pointers.
const std::array<HostCommand, 8> kHostCommands = {{
    {"getDownloadsFolder", "",
     [](HostCommandHandlers& handlers, const CommandValue&, Reply reply) {
       handlers.getDownloadsFolder(std::move(reply));
     }},
    {"joinPath", "{segments}",
     [](HostCommandHandlers&, const CommandValue& args, Reply reply) {
       auto segments = stringList(args.member("segments"));
       if (!segments) return reply->fail(invalidArgumentsMessage("joinPath"));
       // Settles the reply before returning, using the native path style: on POSIX, "a" and "../b"
       // give "b".
       reply->resolveText(joinPath(*segments));
     }},
    {"chooseSaveFile", "{defaultPath, filters}",
     [](HostCommandHandlers& handlers, const CommandValue& args, Reply reply) {
       auto options = saveFileOptions(args);
       if (!options) return reply->fail(invalidArgumentsMessage("chooseSaveFile"));
       // `options` is a local of this lambda, so a handler that answers after it has returned
       // needs its own copy.
       handlers.chooseSaveFile(*options, std::move(reply));
     }},
    {"writeTextToFile", "{path, contents}",
     [](HostCommandHandlers& handlers, const CommandValue& args, Reply reply) {
       const CommandValue* path = stringMember(args, "path");
       const CommandValue* contents = stringMember(args, "contents");
       if (!path || !contents) return reply->fail(invalidArgumentsMessage("writeTextToFile"));
       // Both strings are still owned by `args`; a handler that finishes later must copy them.
       handlers.writeTextToFile(path->text, contents->text, std::move(reply));
     }},
    {"setKeepOnTop", "{label, value}",
     [](HostCommandHandlers& handlers, const CommandValue& args, Reply reply) {
       const CommandValue* label = stringMember(args, "label");
       const CommandValue& value = args.member("value");
       // Only a real boolean passes; the number 1 or the text "true" fails the call.
       if (!label || value.kind != Kind::boolean) {
         return reply->fail(invalidArgumentsMessage("setKeepOnTop"));
       }
       handlers.setKeepOnTop(label->text, value.boolean, std::move(reply));
     }},
    {"readSessionToken", "",
     [](HostCommandHandlers& handlers, const CommandValue&, Reply reply) {
       handlers.readSessionToken(std::move(reply));
     }},
    {"storeSessionToken", "{token}",
     [](HostCommandHandlers& handlers, const CommandValue& args, Reply reply) {
       const CommandValue* token = stringMember(args, "token");
       if (!token) return reply->fail(invalidArgumentsMessage("storeSessionToken"));
       handlers.storeSessionToken(token->text, std::move(reply));
     }},
    {"clearSessionToken", "",
     [](HostCommandHandlers& handlers, const CommandValue&, Reply reply) {
       handlers.clearSessionToken(std::move(reply));
     }},
}};

// Names match exactly, including case. The result points into the table, so the caller does not
// own it.
const HostCommand* findHostCommand(std::string_view name) {
  for (const auto& command : kHostCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

PermissionSet hostCommandGrant(std::string windowLabel, std::string origin) {
  PermissionSet grant{std::move(windowLabel), std::move(origin), {}};
  for (const auto& command : kHostCommands) grant.commands.emplace_back(command.name);
  return grant;
}

std::string describeHostCommands() {
  std::string out;
  for (const auto& command : kHostCommands) {
    if (!out.empty()) out += ", ";
    out += "`" + std::string(command.name);
    if (!command.arguments.empty()) out += " " + std::string(command.arguments);
    out += "`";
  }
  return out;
}

void dispatchHostCommand(HostCommandHandlers& handlers, const PermissionSet& grant,
                         std::string_view windowLabel, std::string_view pageUri,
                         std::string_view command, const CommandValue& args, Reply reply) {
  // The grant comes first, so a call from the wrong window or page reaches neither the table nor a
  // handler. Both refusals here carry the same message.
  if (auto refusal = refuseCall(grant, windowLabel, pageUri, command)) {
    return reply->fail(*refusal);
  }
  const HostCommand* entry = findHostCommand(command);
  if (!entry) return reply->fail(notAllowedMessage(command));  // granted but not in the table
  entry->run(handlers, args, std::move(reply));
}

}  // namespace tavo
