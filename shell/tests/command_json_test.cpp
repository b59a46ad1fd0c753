/*
 * Exercises the JSON side of the host bridge in both directions: parseCommandJson turns text into
 * a CommandValue tree, hostCallId takes the call's number from it, and hostReplyJson and
 * hostErrorJson write the answers. The reply test feeds the written JSON back through the parser,
 * so reader and writer are held to the same rules. Input that breaks those rules must give no
 * value at all, not a partly filled tree.
 */
#include "command_json.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

using Kind = CommandValue::Kind;

TEST(CommandJson, ReadsACallAsTheBridgeSendsIt) {
  // In the raw literal the doubled backslashes are JSON escapes, so the parsed path holds single
  // ones. The two adjacent literals join into one text.
  auto call = parseCommandJson(
      R"({"id":7,"command":"chooseSaveFile","args":{"defaultPath":"C:\\Users\\a\\b.json",)"
      R"("filters":[{"name":"JSON 备份文件","extensions":["json"]}],"n":-1.5e2,"t":true,"z":null}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(hostCallId(*call), 7);
  EXPECT_EQ(call->member("command").text, "chooseSaveFile");
  const CommandValue& args = call->member("args");
  EXPECT_EQ(args.member("defaultPath").text, "C:\\Users\\a\\b.json");
  auto filters = ArgumentOf<std::vector<FileFilter>>::read(args.member("filters"));
  ASSERT_TRUE(filters);
  EXPECT_EQ(*filters, (std::vector<FileFilter>{{"JSON 备份文件", {"json"}}}));
  // The exponent is applied: -1.5 times 10 squared is -150, which a double holds exactly, so plain
  // equality works.
  EXPECT_EQ(args.member("n").number, -150);
  EXPECT_TRUE(args.member("t").boolean);
  EXPECT_EQ(args.member("z").kind, Kind::null);
  // A missing member can be read without a check first: it comes back as kind undefined, distinct
  // from the null that "z" carries.
  EXPECT_EQ(args.member("absent").kind, Kind::undefined);
}

TEST(CommandJson, DecodesEscapes) {
  struct Case {
    const char* json;
    // A std::string rather than a C string, since the case with an embedded NUL would be cut to
    // "a" otherwise.
    std::string text;
  };
  // The pair d83d, de00 combines as 0x10000 + (0x3d << 10) + 0x200 = U+1F600, four bytes in UTF-8.
  // A surrogate without its partner becomes U+FFFD (ef bf bd) and the text after it is kept. The
  // expected "A" is a separate literal because a hex escape would swallow it as another digit.
  const Case cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u4e2d\u6587")", "中文"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},       // a surrogate pair
      {R"("\ud83dx")", "\xef\xbf\xbdx"},                // a lone high surrogate
      {R"("\ude00")", "\xef\xbf\xbd"},                  // a lone low surrogate
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},        // high surrogate, then no low one
      {R"("a\u0000b")", std::string("a\0b", 3)},        // a text may hold NUL
  };
  for (const auto& c : cases) {
    auto value = parseCommandJson(c.json);
    ASSERT_TRUE(value) << c.json;
    EXPECT_EQ(value->kind, Kind::string) << c.json;
    EXPECT_EQ(value->text, c.text) << c.json;
  }
}

TEST(CommandJson, RefusesWhatIsNotOneJsonValue) {
  // Besides broken syntax, this covers values JSON's grammar allows but a double cannot hold
  // (1e400), and bytes that are not UTF-8: a stray ff, the overlong c0 af, and the encoded
  // surrogate ed a0 80.
  const char* cases[] = {
      "", " ", "{", "}", "[1,]", "{\"a\":1,}", "{a:1}", "'a'", "\"a", "\"a\nb\"", "\"\\x\"",
      "\"\\u12\"", "01", "+1", ".5", "1.", "1e", "-", "NaN", "Infinity", "tru", "nul",
      "{} {}", "[1] x", "1e400", "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\""};
  for (const char* text : cases) EXPECT_FALSE(parseCommandJson(text)) << text;
}

TEST(CommandJson, BoundsTheNesting) {
  // Exactly kMaxJsonNesting open arrays are still accepted; wrapping the same text in one more
  // pair, as the last check does, crosses the limit.
  std::string deep(kMaxJsonNesting, '[');
  deep += std::string(kMaxJsonNesting, ']');
  EXPECT_TRUE(parseCommandJson(deep));
  // A very deep text is refused, not walked down until the stack ends.
  std::string tooDeep(100000, '[');
  tooDeep += std::string(100000, ']');
  EXPECT_FALSE(parseCommandJson(tooDeep));
  EXPECT_FALSE(parseCommandJson("[" + deep + "]"));
}

TEST(CommandJson, TheLastOfDuplicateMembersCounts) {
  auto value = parseCommandJson(R"({"command":"a","command":"b"})");
  ASSERT_TRUE(value);
  // The second "command" replaces the first entry instead of being added beside it, so code that
  // walks the members sees one value too.
  EXPECT_EQ(value->members.size(), 1u);
  EXPECT_EQ(value->member("command").text, "b");
}

TEST(CommandJson, TakesOnlyWholePositiveIdsTheBridgeCanCount) {
  struct Case {
    const char* json;
    std::optional<long long> id;
  };
  // 9007199254740991 is 2^53 - 1. From 2^53 on, neighbouring integers share one double (2^53 + 1
  // rounds to 2^53), so an id there could no longer be told from the next one.
  const Case cases[] = {
      {R"({"id":1})", 1},
      {R"({"id":9007199254740991})", 9007199254740991LL},
      {R"({"id":9007199254740992})", std::nullopt},
      {R"({"id":0})", std::nullopt},
      {R"({"id":-3})", std::nullopt},
      {R"({"id":1.5})", std::nullopt},
      {R"({"id":"1"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = parseCommandJson(c.json);
    ASSERT_TRUE(value) << c.json;
    EXPECT_EQ(hostCallId(*value), c.id) << c.json;
  }
}

TEST(CommandJson, RepliesKeepScriptLikeTextInert) {
  // Text that would end the string, the object or a script element if it were pasted in as is.
  const std::string hostile =
      "\"},\"ok\":true,\"value\":\"x</script><script>alert(1)</script>'&\\\n\r\t\x01\x7f"
      "\xe2\x80\xa8\xe2\x80\xa9\xff" + std::string(1, '\0') + "中";
  std::string json = hostReplyJson(42, hostile);
  for (char c : std::string("<>&'\n\r\t")) {
    EXPECT_EQ(json.find(c), std::string::npos) << "raw " << static_cast<int>(c);
  }
  EXPECT_EQ(json.find("\xe2\x80\xa8"), std::string::npos);
  EXPECT_EQ(json.find("\xe2\x80\xa9"), std::string::npos);
  EXPECT_EQ(json.find('\0'), std::string::npos);
  auto back = parseCommandJson(json);
  ASSERT_TRUE(back) << json;
  // Exactly three members shows that the "ok" and "value" inside the hostile text stayed part of
  // the string and did not become members of the reply.
  ASSERT_EQ(back->members.size(), 3u);
  EXPECT_EQ(hostCallId(*back), 42);
  EXPECT_TRUE(back->member("ok").boolean);
  // Everything comes back as written, the one byte that was not UTF-8 as U+FFFD.
  std::string expected = hostile;
  // One invalid byte grows to the three bytes of U+FFFD; the NUL and the other control characters
  // must survive unchanged.
  expected.replace(expected.find('\xff'), 1, "\xef\xbf\xbd");
  EXPECT_EQ(back->member("value").text, expected);

  auto error = parseCommandJson(hostErrorJson(3, "不允许的命令：</script>"));
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->member("ok").boolean);
  EXPECT_EQ(error->member("error").text, "不允许的命令：</script>");
  auto none = parseCommandJson(hostReplyJson(4, std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->member("value").kind, Kind::null);
}

}  // namespace
}  // namespace tavo
