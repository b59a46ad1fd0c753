/*
 * Runs calls through dispatchHostCommand against a small table whose handlers only write down what
 * they received. The call helper builds a RecordingReply, dispatches with the grant derived from
 * the table, and returns the Outcome that the reply filled in. Tests then compare two records: the
 * Recorder shows whether a handler ran and with which arguments, the Outcome shows what the caller
 * was told. A refused call must leave the first empty and still settle the second.
 */
#include "host_commands.h"

#include <gtest/gtest.h>

#include <set>

namespace tavo {
namespace {

using Kind = CommandValue::Kind;

// These small builders set the kind together with the one field that belongs to it and leave the
// other fields at their defaults, so a case can spell out an argument tree inline.
CommandValue text(std::string value) {
  CommandValue out;
  out.kind = Kind::string;
  out.text = std::move(value);
  return out;
}

CommandValue flag(bool value) {
  CommandValue out;
  out.kind = Kind::boolean;
  out.boolean = value;
  return out;
}

CommandValue number(double value) {
  CommandValue out;
  out.kind = Kind::number;
  out.number = value;
  return out;
}

CommandValue null() {
  CommandValue out;
  out.kind = Kind::null;
  return out;
}

CommandValue list(std::vector<CommandValue> items) {
  CommandValue out;
  out.kind = Kind::array;
  out.items = std::move(items);
  return out;
}

// Members stay in the order given, which lets a case put them in another order than the handler's
// parameters.
CommandValue object(std::vector<std::pair<std::string, CommandValue>> members) {
  CommandValue out;
  out.kind = Kind::object;
  out.members = std::move(members);
  return out;
}

// What the caller was told. It starts unsettled, so a dispatch that never answers is told apart
// from one that answers null.
struct Outcome {
  bool settled = false;
  bool failed = false;
  std::optional<std::string> value;  // nothing: null
  std::string error;
};

// Writes into an Outcome owned by the test through a reference, so that Outcome must outlive each
// holder of the shared reply.
class RecordingReply : public CommandReply {
 public:
  explicit RecordingReply(Outcome& outcome) : outcome_(outcome) {}
  void resolveText(const std::string& text) override { settle(false, text, {}); }
  void resolveNull() override { settle(false, std::nullopt, {}); }
  void fail(const std::string& message) override { settle(true, std::nullopt, message); }

 private:
  void settle(bool failed, std::optional<std::string> value, std::string error) {
    // Checked before the assignment below, which would otherwise hide an earlier answer by
    // overwriting it.
    EXPECT_FALSE(outcome_.settled) << "a reply settled twice";
    outcome_ = {true, failed, std::move(value), std::move(error)};
  }
  Outcome& outcome_;
};

// A table of the argument types a handler may take; each handler records what it was given.
struct Recorder {
  std::vector<std::string> calls;
  std::vector<FileFilter> filters;

  // The same text goes to the log and to the reply, so a test can check from either end that the
  // handler ran and what it was given.
  void ran(const std::string& call, const Reply& reply) {
    calls.push_back(call);
    reply->resolveText(call);
  }
};

// Handlers take the context, the reply and then the typed arguments. Each folds its arguments into
// one line, such as "toggle main false", so that a case can state the expected result as a single
// string.
void none(Recorder& r, Reply reply) { r.ran("none", reply); }
void pair(Recorder& r, Reply reply, const std::string& first, const std::string& second) {
  r.ran("pair " + first + " " + second, reply);
}
void toggle(Recorder& r, Reply reply, const std::string& label, bool value) {
  r.ran("toggle " + label + (value ? " true" : " false"), reply);
}
void texts(Recorder& r, Reply reply, const std::vector<std::string>& items) {
  std::string call = "texts";
  for (const auto& item : items) call += " " + item;
  r.ran(call, reply);
}
void save(Recorder& r, Reply reply, const std::optional<std::string>& path,
          const std::vector<FileFilter>& filters) {
  // Filters have no place in the recorded line, so they are kept aside for the test that inspects
  // them.
  r.filters = filters;
  // "-" stands for a path that was not given; absent and null both arrive here as an empty
  // optional.
  r.ran("save " + path.value_or("-"), reply);
}

// The words after a command's name are the members to read from the arguments, matched to the
// handler's parameters by position: "label" feeds the text of toggle and "value" its bool.
// Reordering either side alone would swap what a handler receives.
constexpr HostCommand<Recorder> kTable[] = {
    hostCommand<&none>("none"),
    hostCommand<&pair>("pair", "first", "second"),
    hostCommand<&toggle>("toggle", "label", "value"),
    hostCommand<&texts>("texts", "items"),
    hostCommand<&save>("save", "path", "filters"),
};

// Built from the table itself, so a row added there is granted here as well. The table is
// constexpr and therefore ready before this object is initialized at run time.
const PermissionSet kGrant = hostCommandGrant<Recorder>(kTable, "main", "tavo://localhost");

// The defaults describe a permitted caller, so a test names a window or URI only when it wants a
// refusal.
Outcome call(Recorder& recorder, std::string_view command, const CommandValue& args,
             std::string_view window = "main", std::string_view uri = "tavo://localhost/") {
  Outcome outcome;
  // The reply refers to the local outcome, so it has to settle before this function returns. The
  // handlers of this table answer at once, and the check after the dispatch holds them to that.
  dispatchHostCommand<Recorder>(kTable, recorder, kGrant, window, uri, command, args,
                                std::make_shared<RecordingReply>(outcome));
  EXPECT_TRUE(outcome.settled) << command;
  return outcome;
}

TEST(HostCommandTable, GrantListsExactlyTheTable) {
  std::set<std::string> names;
  for (const auto& row : kTable) names.insert(std::string(row.name));
  // Compared as sets because order does not matter; the size check that follows catches a name
  // granted twice, which a set would hide.
  EXPECT_EQ(std::set<std::string>(kGrant.commands.begin(), kGrant.commands.end()), names);
  EXPECT_EQ(kGrant.commands.size(), std::size(kTable));
  EXPECT_EQ(kGrant.windowLabel, "main");
  EXPECT_EQ(kGrant.origin, "tavo://localhost");
}

TEST(HostCommandTable, DescribesEachRowAsTheReadmeLists) {
  EXPECT_EQ(describeHostCommands<Recorder>(kTable),
            "`none`, `pair {first, second}`, `toggle {label, value}`, `texts {items}`, "
            "`save {path, filters}`");
}

TEST(HostCommandTable, RefusedCallsRunNothing) {
  Recorder recorder;
  // "Pair" differs from a row only by its capital and the empty name matches no row, so names are
  // compared exactly.
  for (const char* name : {"readTextFile", "open", "exit", "hide", "", "Pair"}) {
    Outcome outcome = call(recorder, name, object({}));
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.error, notAllowedMessage(name));
  }
  // "none" needs no arguments, so these two failures can come only from the window and from the
  // page's origin.
  EXPECT_TRUE(call(recorder, "none", {}, "other").failed);
  EXPECT_TRUE(call(recorder, "none", {}, "main", "https://example.com/").failed);
  EXPECT_TRUE(recorder.calls.empty());
}

// The permission check passes here, since "extra" is in the widened grant, but no row carries that
// name. The caller gets the same message as for a name that was not granted.
TEST(HostCommandTable, AGrantedNameOutsideTheTableIsRefused) {
  PermissionSet wider = kGrant;
  wider.commands.push_back("extra");
  Recorder recorder;
  Outcome outcome;
  dispatchHostCommand<Recorder>(kTable, recorder, wider, "main", "tavo://localhost/", "extra", {},
                                std::make_shared<RecordingReply>(outcome));
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.error, notAllowedMessage("extra"));
}

// One call and its expected end: either the line the handler records or a refusal.
struct ArgumentCase {
  const char* name;
  const char* command;
  CommandValue args;
  const char* ran;  // nullptr: refused as invalid, nothing ran
};

class Arguments : public testing::TestWithParam<ArgumentCase> {};

// Any argument that does not fit stops the whole call: the handler is not run with the ones that
// did fit. The message names the command, not the argument at fault.
TEST_P(Arguments, AreCheckedBeforeAHandlerRuns) {
  const auto& c = GetParam();
  Recorder recorder;
  Outcome outcome = call(recorder, c.command, c.args);
  if (c.ran) {
    EXPECT_FALSE(outcome.failed) << outcome.error;
    // Asserted, not merely expected, because the next line indexes the first entry.
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0], c.ran);
  } else {
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.error, invalidArgumentsMessage(c.command));
    EXPECT_TRUE(recorder.calls.empty());
  }
}

// In texts_in_member_order "second" comes first in the object, yet the handler sees "/a.json"
// first, as members are found by name. Values are not converted: the text "true" is no flag and 1
// is no text. An optional text may be absent or null but not a number, while filters may be absent
// but not null.
INSTANTIATE_TEST_SUITE_P(
    Cases, Arguments,
    testing::Values(
        ArgumentCase{"no_arguments", "none", CommandValue{}, "none"},
        ArgumentCase{"no_arguments_ignores_members", "none", object({{"x", number(1)}}), "none"},
        ArgumentCase{"texts_in_member_order", "pair",
                     object({{"second", text("备份")}, {"first", text("/a.json")}}),
                     "pair /a.json 备份"},
        ArgumentCase{"text_missing", "pair", object({{"first", text("/a.json")}}), nullptr},
        ArgumentCase{"number_for_text", "pair",
                     object({{"first", number(1)}, {"second", text("")}}), nullptr},
        ArgumentCase{"not_an_object", "pair", text("x"), nullptr},
        ArgumentCase{"flag_off", "toggle",
                     object({{"label", text("main")}, {"value", flag(false)}}),
                     "toggle main false"},
        ArgumentCase{"text_for_flag", "toggle",
                     object({{"label", text("main")}, {"value", text("true")}}), nullptr},
        ArgumentCase{"flag_without_text", "toggle", object({{"value", flag(true)}}), nullptr},
        ArgumentCase{"list_of_texts", "texts", object({{"items", list({text("a"), text("b")})}}),
                     "texts a b"},
        ArgumentCase{"empty_list", "texts", object({{"items", list({})}}), "texts"},
        ArgumentCase{"text_for_list", "texts", object({{"items", text("/a")}}), nullptr},
        ArgumentCase{"number_in_list", "texts", object({{"items", list({text("/a"), number(1)})}}),
                     nullptr},
        ArgumentCase{"optional_members_absent", "save", CommandValue{}, "save -"},
        ArgumentCase{"optional_text_null", "save", object({{"path", null()}}), "save -"},
        ArgumentCase{"optional_text", "save", object({{"path", text("b.json")}}), "save b.json"},
        ArgumentCase{"number_for_optional_text", "save", object({{"path", number(3)}}), nullptr},
        ArgumentCase{"text_for_filters", "save", object({{"filters", text("json")}}), nullptr},
        ArgumentCase{"null_for_filters", "save", object({{"filters", null()}}), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A list of filters is treated more leniently than a list of texts: an entry that does not fit is
// dropped and the call goes on. Of the four entries here, one has a number as its name, one a
// number among its extensions and one is no object, so only the JSON filter reaches the handler.
TEST(HostCommandTable, FiltersKeepTheUsableOnes) {
  Recorder recorder;
  CommandValue json =
      object({{"name", text("JSON 备份文件")}, {"extensions", list({text("json")})}});
  CommandValue unnamed = object({{"name", number(1)}, {"extensions", list({text("x")})}});
  CommandValue badExtension = object({{"name", text("x")}, {"extensions", list({number(1)})}});
  Outcome outcome = call(recorder, "save",
                         object({{"path", text("/home/u/Downloads/b.json")},
                                 {"filters", list({json, unnamed, badExtension, text("x")})}}));
  ASSERT_FALSE(outcome.failed);
  EXPECT_EQ(outcome.value, "save /home/u/Downloads/b.json");
  EXPECT_EQ(recorder.filters, (std::vector<FileFilter>{{"JSON 备份文件", {"json"}}}));
}

}  // namespace
}  // namespace tavo
