/*
 * Runs each table row through both UTF-8 functions: isValidUtf8 must give the expected verdict and
 * makeValidUtf8 the expected repaired text. Valid rows must come back unchanged, while bad rows
 * gain one U+FFFD per rejected byte.
 */
#include "utf8.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

using namespace std::string_literals;

struct Utf8Case {
  const char* name;
  std::string input;
  bool valid;
  std::string repaired;
};

class Utf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, ValidatesAndRepairs) {
  const auto& c = GetParam();
  EXPECT_EQ(isValidUtf8(c.input), c.valid);
  EXPECT_EQ(makeValidUtf8(c.input), c.repaired);
}

const std::string kReplacement = "\xef\xbf\xbd";

// The cut sequence e5 a4 yields two replacements, not one for the whole fragment. NUL counts as
// invalid here, and its row needs the s suffix because a plain literal would end at "a". The split
// literal after \xff stops b being read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8,
    testing::Values(Utf8Case{"ascii", "abc", true, "abc"},
                    Utf8Case{"chinese_and_emoji", "备份😀", true, "备份😀"},
                    Utf8Case{"stray_byte",
                             "a\xff"
                             "b",
                             false, "a" + kReplacement + "b"},
                    Utf8Case{"cut_sequence", "x\xe5\xa4", false, "x" + kReplacement + kReplacement},
                    Utf8Case{"overlong_slash", "\xc0\xaf", false, kReplacement + kReplacement},
                    Utf8Case{"surrogate", "\xed\xa0\x80", false,
                             kReplacement + kReplacement + kReplacement},
                    Utf8Case{"above_unicode", "\xf4\x90\x80\x80", false,
                             kReplacement + kReplacement + kReplacement + kReplacement},
                    Utf8Case{"nul", "a\0b"s, false, "a" + kReplacement + "b"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavo
