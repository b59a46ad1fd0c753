#include "paths.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

struct JoinCase {
  const char* name;
  std::vector<std::string> segments;
  const char* expected;
};

class JoinPath : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinPath, JoinsAndNormalises) {
  EXPECT_EQ(joinPath(GetParam().segments), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinPath,
    testing::Values(JoinCase{"downloads_and_file",
                             {"/home/u/Downloads", "tavo-backup-2026-01-02.json"},
                             "/home/u/Downloads/tavo-backup-2026-01-02.json"},
                    JoinCase{"trailing_separator_dropped", {"/home/u/", "x/"}, "/home/u/x"},
                    JoinCase{"dot_and_dotdot", {"/a/./b", "../c"}, "/a/c"},
                    JoinCase{"dotdot_above_root", {"/", "..", "x"}, "/x"},
                    JoinCase{"relative_dotdot_kept", {"..", "a", "..", ".."}, "../.."},
                    JoinCase{"later_absolute_does_not_replace", {"/a", "/b"}, "/a/b"},
                    JoinCase{"repeated_separators", {"a//b", "c"}, "a/b/c"},
                    JoinCase{"empty_result_is_dot", {"a", ".."}, "."},
                    JoinCase{"no_segments", {}, "."},
                    JoinCase{"empty_segment_adds_nothing", {"", "x"}, "x"},
                    JoinCase{"root_only", {"/"}, "/"},
                    JoinCase{"backslash_is_a_name_character", {"a\\b", "c"}, "a\\b/c"},
                    JoinCase{"unicode", {"/home/用户", "备份.json"}, "/home/用户/备份.json"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavo
