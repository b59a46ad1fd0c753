// The host commands the page may call: one table, name -> handler, from which the page's grant
// is built. The table decodes and checks each call's arguments; what a command does on the
// system is behind HostCommandHandlers, which each platform implements.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "permissions.h"

namespace tavo {

// A call's arguments as the page sent them (a JSON-like value; `undefined` when absent).
struct CommandValue {
  enum class Kind { undefined, null, boolean, number, string, array, object };
  Kind kind = Kind::undefined;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<CommandValue> items;
  std::vector<std::pair<std::string, CommandValue>> members;

  // The member of an object, or an undefined value.
  const CommandValue& member(std::string_view name) const;
};

// Settles one call; exactly one of the three is called, once.
class CommandReply {
 public:
  virtual ~CommandReply() = default;
  virtual void resolveText(const std::string& text) = 0;
  virtual void resolveNull() = 0;
  virtual void fail(const std::string& message) = 0;
};
using Reply = std::shared_ptr<CommandReply>;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
  bool operator==(const FileFilter&) const = default;
};

struct SaveFileOptions {
  std::optional<std::string> defaultPath;  // a full path or a bare file name
  std::vector<FileFilter> filters;
  bool operator==(const SaveFileOptions&) const = default;
};

// What the platform does for each command, with the arguments already checked.
class HostCommandHandlers {
 public:
  virtual ~HostCommandHandlers() = default;
  virtual void getDownloadsFolder(Reply reply) = 0;
  virtual void chooseSaveFile(const SaveFileOptions& options, Reply reply) = 0;
  // `contents` may hold NUL characters; it is written as it is.
  virtual void writeTextToFile(const std::string& path, const std::string& contents,
                               Reply reply) = 0;
  virtual void setKeepOnTop(const std::string& label, bool value, Reply reply) = 0;
  virtual void readSessionToken(Reply reply) = 0;
  virtual void storeSessionToken(const std::string& token, Reply reply) = 0;
  virtual void clearSessionToken(Reply reply) = 0;
};

struct HostCommand {
  std::string_view name;
  std::string_view arguments;  // the argument members, for the documentation: "{path, contents}"
  void (*run)(HostCommandHandlers& handlers, const CommandValue& args, Reply reply);
};

extern const std::array<HostCommand, 8> kHostCommands;

const HostCommand* findHostCommand(std::string_view name);

// The one grant: the table's commands for the given window and origin.
PermissionSet hostCommandGrant(std::string windowLabel, std::string origin);

// "`getDownloadsFolder`, `joinPath {segments}`, ...", as the shell's README lists them.
std::string describeHostCommands();

// Checks the call against the grant, then runs it; a refusal or bad arguments fail the reply.
void dispatchHostCommand(HostCommandHandlers& handlers, const PermissionSet& grant,
                         std::string_view windowLabel, std::string_view pageUri,
                         std::string_view command, const CommandValue& args, Reply reply);

std::string invalidArgumentsMessage(std::string_view command);

}  // namespace tavo
