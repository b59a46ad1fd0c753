// The record, e-mail and code rules against the case table the page's tests read too.
#include "rules.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tavo::rules {
namespace {

namespace json = boost::json;

const json::object& table() {
  static const json::value v = [] {
    std::ifstream in(TAVO_RULE_CASES);
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
  }();
  return v.as_object();
}

TEST(RecordRule, EveryCaseOfTheTable) {
  const auto& messages = table().at("messages").as_object();
  for (const auto& item : table().at("records").as_array()) {
    const auto& c = item.as_object();
    std::string name(c.at("name").as_string());
    std::string error;
    auto parsed = parse_json(c.at("payload").as_string(), error);
    ASSERT_TRUE(parsed) << name << ": " << error;
    if (const auto* pad = c.if_contains("pad")) {
      const auto& p = pad->as_object();
      parsed->value.as_object()[p.at("member").as_string()] =
          std::string(static_cast<std::size_t>(p.at("bytes").to_number<std::int64_t>()), 'x');
    }
    std::optional<std::string_view> entity_id;
    if (const auto* e = c.if_contains("entityId")) entity_id = e->as_string();
    auto breach = check_record(parsed->value, entity_id, parsed->marker);
    if (c.at("ok").as_bool()) {
      EXPECT_FALSE(breach) << name << ": " << breach->code;
    } else {
      ASSERT_TRUE(breach) << name;
      EXPECT_EQ(breach->code, c.at("code").as_string()) << name;
      EXPECT_EQ(breach->message, messages.at(breach->code).as_string()) << name;
    }
  }
}

TEST(RecordRule, TheTableAgreesWithTheServiceLimits) {
  const auto& limits = table().at("limits").as_object();
  EXPECT_EQ(limits.at("maxIdBytes").to_number<std::size_t>(), max_id_bytes);
  EXPECT_EQ(limits.at("maxRecordBytes").to_number<std::size_t>(), max_record_bytes);
  EXPECT_EQ(limits.at("maxEmailBytes").to_number<std::size_t>(), max_email_bytes);
}

TEST(RecordRule, AStandInForLoneSurrogatesNeverMeetsTextTheBodyAlreadyHolds) {
  // The body already holds U+E000 raw and U+E001 escaped: the stand-in must be another one.
  std::string error;
  auto parsed = parse_json("{\"a\":\"\xEE\x80\x80\",\"b\":\"\\uE001\",\"c\":\"\\ud83d\"}", error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->marker, "\xEE\x80\x82");
  EXPECT_EQ(parsed->value.at("a").as_string(), "\xEE\x80\x80");
  EXPECT_EQ(parsed->value.at("c").as_string(), parsed->marker);
  // Escaped backslashes are not escapes: "\\ud83d" is six plain characters.
  parsed = parse_json(R"({"a":"\\ud83d"})", error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_TRUE(parsed->marker.empty());
  EXPECT_EQ(parsed->value.at("a").as_string(), "\\ud83d");
  // Lower-case escapes count; when every private-use character is taken the body is refused.
  parsed = parse_json("[\"\\ue000\",\"\\uE001\",\"\xEE\x80\x82\",\"\\udc00\"]", error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->marker, "\xEE\x80\x83");
  std::string all = "[\"\\ud800";
  for (int cp = 0xE000; cp <= 0xF8FF; ++cp) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", cp);
    all += escape;
  }
  EXPECT_FALSE(parse_json(all + "\"]", error));
  EXPECT_NE(error.find("private-use"), std::string::npos);
}

TEST(EmailRule, EveryCaseOfTheTable) {
  for (const auto& item : table().at("emails").as_array()) {
    const auto& c = item.as_object();
    std::string input(c.at("input").as_string());
    auto got = normalize_email(input);
    if (c.at("normalized").is_null())
      EXPECT_FALSE(got) << input << " -> " << got.value_or("");
    else
      EXPECT_EQ(got.value_or("<refused>"), c.at("normalized").as_string()) << input;
  }
}

TEST(CodeRule, EveryCaseOfTheTable) {
  for (const auto& item : table().at("codes").as_array()) {
    const auto& c = item.as_object();
    EXPECT_EQ(is_code(c.at("input").as_string()), c.at("ok").as_bool()) << c.at("input");
  }
}

}  // namespace
}  // namespace tavo::rules
