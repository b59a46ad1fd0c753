/*
 * Turns the loosely typed arguments of a page's call into the C++ types that handlers take,
 * without converting between kinds. A read gives nothing when the value does not fit, and the
 * handler template in the header turns that into a failed reply with the message built here.
 * Results are copies, so they do not depend on the argument tree.
 */
#include "host_commands.h"

namespace tavo {
namespace {

using Kind = CommandValue::Kind;

}  // namespace

const CommandValue& CommandValue::member(std::string_view name) const {
  // Static, so the reference returned for a missing name stays valid after the call. When a name
  // occurs twice, the first one wins.
  static const CommandValue kUndefined;
  for (const auto& [key, value] : members) {
    if (key == name) return value;
  }
  return kUndefined;
}

std::string invalidArgumentsMessage(std::string_view command) {
  return "参数无效：" + std::string(command);
}

std::optional<std::string> ArgumentOf<std::string>::read(const CommandValue& value) {
  if (value.kind != Kind::string) return std::nullopt;
  return value.text;
}

std::optional<bool> ArgumentOf<bool>::read(const CommandValue& value) {
  if (value.kind != Kind::boolean) return std::nullopt;
  return value.boolean;
}

std::optional<std::vector<std::string>> ArgumentOf<std::vector<std::string>>::read(
    const CommandValue& value) {
  if (value.kind != Kind::array) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value.items) {
    if (item.kind != Kind::string) return std::nullopt;
    out.push_back(item.text);
  }
  return out;
}

std::optional<std::optional<std::string>> ArgumentOf<std::optional<std::string>>::read(
    const CommandValue& value) {
  if (value.kind == Kind::undefined || value.kind == Kind::null) {
    // The outer optional says the value fits and the inner one is empty; a number, by contrast,
    // leaves the outer one empty.
    return std::optional<std::string>();
  }
  if (value.kind != Kind::string) return std::nullopt;
  return std::optional<std::string>(value.text);
}

std::optional<std::vector<FileFilter>> ArgumentOf<std::vector<FileFilter>>::read(
    const CommandValue& value) {
  // Null is refused here, while an absent member has no items and gives an empty list.
  if (value.kind != Kind::undefined && value.kind != Kind::array) return std::nullopt;
  std::vector<FileFilter> out;
  // A filter the dialog could not show is left out rather than failing the whole call.
  for (const auto& item : value.items) {
    const CommandValue& name = item.member("name");
    auto extensions = ArgumentOf<std::vector<std::string>>::read(item.member("extensions"));
    // One extension that is not a text drops its whole filter, but an empty extension list is
    // kept.
    if (name.kind == Kind::string && extensions) out.push_back({name.text, std::move(*extensions)});
  }
  return out;
}

std::string describeHostCommand(std::string_view name, std::span<const std::string_view> members) {
  std::string out = "`" + std::string(name);
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += i == 0 ? " {" : ", ";
    out += members[i];
  }
  if (!members.empty()) out += "}";
  return out + "`";
}

}  // namespace tavo
