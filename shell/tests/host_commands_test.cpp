/*
 * Drives dispatchHostCommand from a command name and arguments to a reply, with recording doubles
 * in place of the platform. The helper call() sends each request under one shared grant;
 * RecordingHandlers notes what ran and answers at once, and RecordingReply writes that answer into
 * an Outcome. Tests then compare the outcome with the recorded calls, which shows both what was
 * answered and whether a handler was reached. Window and page are checked as well as the command
 * name.
 */
#include "host_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace tavo {
namespace {

using Kind = CommandValue::Kind;

// This and the next builders set the kind together with the one field that belongs to it, so a
// test can nest them into an argument tree.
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

CommandValue object(std::vector<std::pair<std::string, CommandValue>> members) {
  CommandValue out;
  out.kind = Kind::object;
  out.members = std::move(members);
  return out;
}

struct Outcome {
  bool settled = false;
  bool failed = false;
  // Also empty after a failure, so failed has to be read to tell the two apart.
  std::optional<std::string> value;  // nothing: null
  std::string error;
};

// Funnels the three ways to answer into settle(), which reports a second answer as a test failure.
// It keeps a reference, so the Outcome must outlive the reply.
class RecordingReply : public CommandReply {
 public:
  explicit RecordingReply(Outcome& outcome) : outcome_(outcome) {}
  void resolveText(const std::string& text) override { settle(false, text, {}); }
  void resolveNull() override { settle(false, std::nullopt, {}); }
  void fail(const std::string& message) override { settle(true, std::nullopt, message); }

 private:
  void settle(bool failed, std::optional<std::string> value, std::string error) {
    EXPECT_FALSE(outcome_.settled) << "a reply settled twice";
    // A second answer still overwrites the first, because the expectation above does not stop the
    // test.
    outcome_ = {true, failed, std::move(value), std::move(error)};
  }
  Outcome& outcome_;
};

// Records which handler ran with which arguments, and answers with the handler's own name.
class RecordingHandlers : public HostCommandHandlers {
 public:
  std::vector<std::string> calls;
  // A copy of the last options, kept apart because the recorded call text holds only the command's
  // name.
  SaveFileOptions saveOptions;

  void getDownloadsFolder(Reply reply) override { ran("getDownloadsFolder", reply); }
  void chooseSaveFile(const SaveFileOptions& options, Reply reply) override {
    saveOptions = options;
    ran("chooseSaveFile", reply);
  }
  void writeTextToFile(const std::string& path, const std::string& contents, Reply reply) override {
    ran("writeTextToFile " + path + " " + contents, reply);
  }
  void setKeepOnTop(const std::string& label, bool value, Reply reply) override {
    ran("setKeepOnTop " + label + (value ? " true" : " false"), reply);
  }
  void readSessionToken(Reply reply) override { ran("readSessionToken", reply); }
  void storeSessionToken(const std::string& token, Reply reply) override {
    ran("storeSessionToken " + token, reply);
  }
  void clearSessionToken(Reply reply) override { ran("clearSessionToken", reply); }

 private:
  // The text starts with the handler's name, then a space before any argument.
  // EveryNameRunsItsOwnHandler cuts at that space, so a new handler has to keep this form.
  void ran(const std::string& call, const Reply& reply) {
    calls.push_back(call);
    reply->resolveText(call);
  }
};

const PermissionSet kGrant = hostCommandGrant("main", "tavo://localhost");

// The defaults pass the grant, so a test names a window or page only when it wants a refusal.
Outcome call(RecordingHandlers& handlers, std::string_view command, const CommandValue& args,
             std::string_view window = "main", std::string_view uri = "tavo://localhost/") {
  Outcome outcome;
  dispatchHostCommand(handlers, kGrant, window, uri, command, args,
                      std::make_shared<RecordingReply>(outcome));
  // Holds because the handlers here answer before the dispatch returns. A later answer would write
  // to an Outcome that no longer exists.
  EXPECT_TRUE(outcome.settled) << command;
  return outcome;
}

TEST(HostCommandTable, GrantListsExactlyTheTable) {
  std::set<std::string> names;
  for (const auto& command : kHostCommands) {
    // insert() reports false for a name already present, which exposes two rows with the same
    // name.
    EXPECT_TRUE(names.insert(std::string(command.name)).second) << "twice: " << command.name;
    EXPECT_FALSE(refuseCall(kGrant, "main", "tavo://localhost/", command.name)) << command.name;
  }
  EXPECT_EQ(std::set<std::string>(kGrant.commands.begin(), kGrant.commands.end()), names);
  // The set built above swallows repeats, so the sizes are compared as well to catch a name
  // granted twice.
  EXPECT_EQ(kGrant.commands.size(), names.size());
}

// Each name reaches its own handler: a row wired to the wrong one fails here.
TEST(HostCommandTable, EveryNameRunsItsOwnHandler) {
  // One object with the required arguments of all commands, so the loop needs no case per command;
  // members that a command does not use must not make it fail. A new command with another required
  // argument needs it added here.
  const CommandValue args = object({{"segments", list({text("a"), text("b")})},
                                    {"path", text("/p")},
                                    {"contents", text("c")},
                                    {"label", text("main")},
                                    {"value", flag(true)},
                                    {"token", text("t")}});
  for (const auto& command : kHostCommands) {
    RecordingHandlers handlers;
    Outcome outcome = call(handlers, command.name, args);
    ASSERT_FALSE(outcome.failed) << command.name << ": " << outcome.error;
    if (command.name == "joinPath") {
      EXPECT_TRUE(handlers.calls.empty());  // a pure rule: no platform handler involved
      continue;
    }
    // Stops the test before calls[0] is read from an empty list.
    ASSERT_EQ(handlers.calls.size(), 1u) << command.name;
    EXPECT_EQ(handlers.calls[0].substr(0, handlers.calls[0].find(' ')), command.name);
  }
}

TEST(HostCommandTable, RefusedCallsRunNothing) {
  RecordingHandlers handlers;
  // The names are refused before their arguments matter. JoinPath differs from a listed command
  // only in its first letter, so the match is case-sensitive.
  for (const char* name : {"readTextFile", "open", "exit", "hide", "", "JoinPath"}) {
    Outcome outcome = call(handlers, name, object({}));
    EXPECT_TRUE(outcome.failed);
    EXPECT_NE(outcome.error.find(name), std::string::npos) << outcome.error;
  }
  // Here the command is a granted one, and first the window, then the page is wrong.
  EXPECT_TRUE(call(handlers, "getDownloadsFolder", {}, "other").failed);
  EXPECT_TRUE(call(handlers, "getDownloadsFolder", {}, "main", "https://example.com/").failed);
  // The recorder is shared by all the calls above, so one check at the end covers every refusal.
  EXPECT_TRUE(handlers.calls.empty());
}

struct ArgumentCase {
  const char* name;
  const char* command;
  CommandValue args;
  const char* ran;  // nullptr: refused as invalid, nothing ran
};

class Arguments : public testing::TestWithParam<ArgumentCase> {};

// A case runs the handler with exactly the expected text, or fails with the invalid-arguments
// message and leaves the recorder empty. Comparing the message tells a bad argument from a refused
// command.
TEST_P(Arguments, AreCheckedBeforeAHandlerRuns) {
  const auto& c = GetParam();
  RecordingHandlers handlers;
  Outcome outcome = call(handlers, c.command, c.args);
  if (c.ran) {
    EXPECT_FALSE(outcome.failed) << outcome.error;
    ASSERT_EQ(handlers.calls.size(), 1u);
    EXPECT_EQ(handlers.calls[0], c.ran);
  } else {
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.error, invalidArgumentsMessage(c.command));
    EXPECT_TRUE(handlers.calls.empty());
  }
}

// Values are not converted: the text "true" is no boolean and the number 1 is no path.
// chooseSaveFile accepts missing arguments and takes a null defaultPath as absent, but a number
// there is refused. In joinPath a single number among the segments refuses the whole call.
INSTANTIATE_TEST_SUITE_P(
    Cases, Arguments,
    testing::Values(
        ArgumentCase{"write", "writeTextToFile",
                     object({{"path", text("/a.json")}, {"contents", text("备份")}}),
                     "writeTextToFile /a.json 备份"},
        ArgumentCase{"write_without_contents", "writeTextToFile",
                     object({{"path", text("/a.json")}}), nullptr},
        ArgumentCase{"write_number_path", "writeTextToFile",
                     object({{"path", number(1)}, {"contents", text("")}}), nullptr},
        ArgumentCase{"write_no_object", "writeTextToFile", text("x"), nullptr},
        ArgumentCase{"keep_on_top_off", "setKeepOnTop",
                     object({{"label", text("main")}, {"value", flag(false)}}),
                     "setKeepOnTop main false"},
        ArgumentCase{"keep_on_top_text_value", "setKeepOnTop",
                     object({{"label", text("main")}, {"value", text("true")}}), nullptr},
        ArgumentCase{"keep_on_top_no_label", "setKeepOnTop", object({{"value", flag(true)}}),
                     nullptr},
        ArgumentCase{"token", "storeSessionToken", object({{"token", text("abc")}}),
                     "storeSessionToken abc"},
        ArgumentCase{"token_missing", "storeSessionToken", object({}), nullptr},
        ArgumentCase{"save_no_arguments", "chooseSaveFile", CommandValue{}, "chooseSaveFile"},
        ArgumentCase{"save_null_path", "chooseSaveFile", object({{"defaultPath", null()}}),
                     "chooseSaveFile"},
        ArgumentCase{"save_number_path", "chooseSaveFile", object({{"defaultPath", number(3)}}),
                     nullptr},
        ArgumentCase{"save_filters_not_a_list", "chooseSaveFile",
                     object({{"filters", text("json")}}), nullptr},
        ArgumentCase{"join_not_a_list", "joinPath", object({{"segments", text("/a")}}), nullptr},
        ArgumentCase{"join_number_segment", "joinPath",
                     object({{"segments", list({text("/a"), number(1)})}}), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostCommandTable, SaveFileOptionsKeepTheUsableFilters) {
  RecordingHandlers handlers;
  CommandValue json =
      object({{"name", text("JSON 备份文件")}, {"extensions", list({text("json")})}});
  // Its name is a number, so this filter is dropped while the one before it stays and the call
  // succeeds. A filters value that is no list at all fails instead.
  CommandValue broken = object({{"name", number(1)}, {"extensions", list({text("x")})}});
  Outcome outcome = call(handlers, "chooseSaveFile",
                         object({{"defaultPath", text("/home/u/Downloads/b.json")},
                                 {"filters", list({json, broken})}}));
  ASSERT_FALSE(outcome.failed);
  SaveFileOptions expected{"/home/u/Downloads/b.json", {{"JSON 备份文件", {"json"}}}};
  EXPECT_EQ(handlers.saveOptions, expected);
}

TEST(HostCommandTable, JoinPathAnswersInThePlatformsRules) {
  // Unlike the joinPath tests that name a style, this goes through the command, which uses the
  // style of the platform it was built for.
  RecordingHandlers handlers;
#ifdef _WIN32
  const CommandValue segments = list({text("C:\\Users\\u\\Downloads"), text("b.json")});
  const char* expected = "C:\\Users\\u\\Downloads\\b.json";
#else
  const CommandValue segments = list({text("/home/u/Downloads"), text("b.json")});
  const char* expected = "/home/u/Downloads/b.json";
#endif
  Outcome outcome = call(handlers, "joinPath", object({{"segments", segments}}));
  // A failed call leaves the value empty, so it cannot equal the expected path and fails here too.
  EXPECT_EQ(outcome.value, expected);
}

#ifdef TAVO_SHELL_README
// The README lists the commands; the table is the source, so the README follows it.
TEST(HostCommandTable, ReadmeListsTheTable) {
  std::ifstream file(TAVO_SHELL_README);
  ASSERT_TRUE(file) << TAVO_SHELL_README;
  std::stringstream readme;
  readme << file.rdbuf();
  std::string expected = "Host commands: " + describeHostCommands() + ".";
  std::string flat = readme.str();
  // Turns line breaks into spaces, so the command list may wrap anywhere between words. Each pass
  // removes one break, which ends the loop.
  for (std::size_t at; (at = flat.find("\n")) != std::string::npos;) flat.replace(at, 1, " ");
  EXPECT_NE(flat.find(expected), std::string::npos)
      << "shell/README.md should say (on one or more lines):\n"
      << expected;
}
#endif

}  // namespace
}  // namespace tavo
