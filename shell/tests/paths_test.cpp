/*
 * Checks joinPath as pure text work in both path styles. Each style has its own suite and table,
 * and since the style is an argument, both run on any platform. Segments are joined in order, then
 * dots, repeated separators and trailing separators are resolved without looking at a disk.
 */
#include "paths.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

struct JoinCase {
  const char* name;
  // May be empty, which must give "." and not an empty path.
  std::vector<std::string> segments;
  const char* expected;
};

class JoinPath : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinPath, JoinsAndNormalises) {
  EXPECT_EQ(joinPath(GetParam().segments, PathStyle::posix), GetParam().expected);
}

// A ".." removes the name before it, so /a/./b and ../c give /a/c. At the root it is dropped, and
// in a relative path with nothing left to remove it stays: "..", a, "..", ".." becomes ../..
// because only a is cancelled. A later segment that starts with a slash is appended, not taken as
// a new root.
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

// Shares JoinCase but needs its own suite, because a parameterised test runs on every table
// registered for its fixture.
class JoinWindowsPath : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinWindowsPath, JoinsAndNormalises) {
  EXPECT_EQ(joinPath(GetParam().segments, PathStyle::windows), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinWindowsPath,
    testing::Values(
        JoinCase{"downloads_and_file",
                 {"C:\\Users\\u\\Downloads", "tavo-backup-2026-01-02.json"},
                 "C:\\Users\\u\\Downloads\\tavo-backup-2026-01-02.json"},
        JoinCase{"forward_slashes_read_as_separators", {"C:/Users/u/", "x"}, "C:\\Users\\u\\x"},
        JoinCase{"trailing_separator_dropped", {"C:\\a\\", "b\\"}, "C:\\a\\b"},
        JoinCase{"dot_and_dotdot", {"C:\\a\\.\\b", "..\\c"}, "C:\\a\\c"},
        JoinCase{"dotdot_above_drive_root", {"C:\\", "..", "x"}, "C:\\x"},
        JoinCase{"drive_root_only", {"C:\\"}, "C:\\"},
        JoinCase{"drive_segment_gets_a_separator", {"C:", "a"}, "C:\\a"},
        JoinCase{"drive_relative", {"C:a\\..\\b"}, "C:b"},
        JoinCase{"drive_relative_dotdot_kept", {"C:..\\a"}, "C:..\\a"},
        JoinCase{"rooted_without_drive", {"\\a", "b"}, "\\a\\b"},
        JoinCase{"unc_share_is_the_root",
                 {"\\\\server\\share", "..", "f.json"},
                 "\\\\server\\share\\f.json"},
        JoinCase{"later_absolute_does_not_replace", {"C:\\a", "D:\\b"}, "C:\\a\\D:\\b"},
        JoinCase{"repeated_separators", {"a\\\\b//c", "d"}, "a\\b\\c\\d"},
        JoinCase{"empty_result_is_dot", {"a", ".."}, "."},
        JoinCase{"relative_dotdot_kept", {"..", "a", "..", ".."}, "..\\.."},
        JoinCase{"unicode", {"C:\\Users\\用户", "备份.json"}, "C:\\Users\\用户\\备份.json"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavo
