// The host commands the page may call. Each platform keeps one table of them, built where its
// handlers live: a row names the command, the argument members it reads and the handler, whose
// parameter types say how each member is checked. The page's grant is built from the table.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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

// How a handler's parameter of type T is read from its member; nothing when the member does not
// fit. The types a handler may take are the specialisations below.
template <class T>
struct ArgumentOf;
template <>
struct ArgumentOf<std::string> {  // a text (it may hold NUL characters)
  static std::optional<std::string> read(const CommandValue& value);
};
template <>
struct ArgumentOf<bool> {
  static std::optional<bool> read(const CommandValue& value);
};
template <>
struct ArgumentOf<std::vector<std::string>> {  // a list of texts
  static std::optional<std::vector<std::string>> read(const CommandValue& value);
};
template <>
struct ArgumentOf<std::optional<std::string>> {  // a text, or absent / null
  static std::optional<std::optional<std::string>> read(const CommandValue& value);
};
template <>
struct ArgumentOf<std::vector<FileFilter>> {  // absent, or a list; unusable filters are left out
  static std::optional<std::vector<FileFilter>> read(const CommandValue& value);
};

inline constexpr std::size_t kMaxCommandArguments = 4;

// One row of a platform's table; made by hostCommand<handler>(name, members...).
template <class Context>
struct HostCommand {
  std::string_view name;
  std::array<std::string_view, kMaxCommandArguments> members{};
  std::size_t memberCount = 0;
  void (*run)(Context& context, const HostCommand& row, const CommandValue& args, Reply reply);

  std::span<const std::string_view> arguments() const { return {members.data(), memberCount}; }
};

template <class Context>
using HostCommandTable = std::span<const HostCommand<Context>>;

std::string invalidArgumentsMessage(std::string_view command);

namespace detail {

template <class Handler>
struct HandlerOf;

template <class Context, class... Params>
struct HandlerOf<void (*)(Context&, Reply, Params...)> {
  using ContextType = Context;
  static constexpr std::size_t arity = sizeof...(Params);

  template <auto handler, std::size_t... I>
  static void call(Context& context, const HostCommand<Context>& row, const CommandValue& args,
                   Reply reply, std::index_sequence<I...>) {
    std::tuple<std::optional<std::decay_t<Params>>...> read{
        ArgumentOf<std::decay_t<Params>>::read(args.member(row.members[I]))...};
    if (!(std::get<I>(read).has_value() && ...)) {
      return reply->fail(invalidArgumentsMessage(row.name));
    }
    handler(context, std::move(reply), std::move(*std::get<I>(read))...);
  }

  template <auto handler>
  static void run(Context& context, const HostCommand<Context>& row, const CommandValue& args,
                  Reply reply) {
    call<handler>(context, row, args, std::move(reply), std::index_sequence_for<Params...>{});
  }
};

}  // namespace detail

// A row: `hostCommand<&openExternal>("openExternal", "url")` for
// `void openExternal(Context&, Reply, const std::string& url)`. The members are named in the
// order of the handler's parameters after the reply; the handler runs only when each member
// reads as its parameter's type, otherwise the call fails with invalidArgumentsMessage.
template <auto handler, class... Names>
constexpr auto hostCommand(std::string_view name, Names... members) {
  using Handler = detail::HandlerOf<decltype(handler)>;
  static_assert(sizeof...(Names) == Handler::arity,
                "a host command names one argument member per parameter of its handler");
  static_assert(sizeof...(Names) <= kMaxCommandArguments);
  return HostCommand<typename Handler::ContextType>{
      name, {std::string_view(members)...}, sizeof...(Names), &Handler::template run<handler>};
}

// "`name {a, b}`" or "`name`", as the shell's README lists a command.
std::string describeHostCommand(std::string_view name, std::span<const std::string_view> members);

// "`getDownloadsFolder`, `joinPath {segments}`, ...": the table as the shell's README lists it.
template <class Context>
std::string describeHostCommands(HostCommandTable<Context> table) {
  std::string out;
  for (const auto& row : table) {
    if (!out.empty()) out += ", ";
    out += describeHostCommand(row.name, row.arguments());
  }
  return out;
}

// The one grant: the table's commands for the given window and origin.
template <class Context>
PermissionSet hostCommandGrant(HostCommandTable<Context> table, std::string windowLabel,
                               std::string origin) {
  PermissionSet grant{std::move(windowLabel), std::move(origin), {}};
  for (const auto& row : table) grant.commands.emplace_back(row.name);
  return grant;
}

// Checks the call against the grant, then runs its row; a refusal or bad arguments fail the reply.
template <class Context>
void dispatchHostCommand(HostCommandTable<Context> table, Context& context,
                         const PermissionSet& grant, std::string_view windowLabel,
                         std::string_view pageUri, std::string_view command,
                         const CommandValue& args, Reply reply) {
  if (auto refusal = refuseCall(grant, windowLabel, pageUri, command)) {
    return reply->fail(*refusal);
  }
  for (const auto& row : table) {
    if (row.name == command) return row.run(context, row, args, std::move(reply));
  }
  reply->fail(notAllowedMessage(command));  // granted but not in the table
}

}  // namespace tavo
