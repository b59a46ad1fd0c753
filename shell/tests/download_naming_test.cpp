/*
 * Checks how a download gets its file name and then a free path in its folder. The first table
 * feeds downloadFileName a proposed name and a URL; the second feeds collisionFreePath a set of
 * taken paths through a lambda, so no file is created and the process number is a fixed argument.
 * Path style is passed in too, which lets the Windows cases run on every platform.
 */
#include "download_naming.h"

#include <gtest/gtest.h>

#include <set>

namespace tavo {
namespace {

struct NameCase {
  // Becomes part of the test's name, so it must be unique within its table and use only letters,
  // digits and underscores.
  const char* name;
  // An absent proposal and a blank one are separate inputs, but both must lead to the URL.
  std::optional<std::string> proposed;
  const char* url;
  const char* expected;
};

class DownloadName : public testing::TestWithParam<NameCase> {};

TEST_P(DownloadName, FollowsTheNameRules) {
  const auto& c = GetParam();
  EXPECT_EQ(downloadFileName(c.proposed, c.url), c.expected);
}

// The URL counts only when the proposal is missing, blank or not valid UTF-8. Its last segment is
// used without query and fragment, so /files/report.pdf?x=1#top gives report.pdf. A colon is
// treated differently by source: in a proposal it becomes an underscore, in a URL segment it
// rejects the segment and tavo-backup.json is used. The control character case is split into two
// literals because the c after \x7f would otherwise be read as a hex digit; its two bytes C2 85
// are one character and give one underscore.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadName,
    testing::Values(
        NameCase{"proposed_kept", "backup.json", "https://x/y", "backup.json"},
        NameCase{"proposed_inner_spaces_kept", "my backup.json", "https://x/y", "my backup.json"},
        NameCase{"blank_uses_url", "   ", "https://x/files/report.pdf?x=1#top", "report.pdf"},
        NameCase{"missing_uses_url", std::nullopt, "https://x/files/a.txt#frag", "a.txt"},
        NameCase{"invalid_utf8_uses_url", "bad\xff", "https://x/ok.json", "ok.json"},
        NameCase{"url_ending_in_slash", "", "https://x/dir/", "tavo-backup.json"},
        NameCase{"url_segment_with_colon", "", "https://x/a:b", "tavo-backup.json"},
        NameCase{"url_without_slash", "", "data:text", "tavo-backup.json"},
        NameCase{"blob_url", " ", "blob:tavo://localhost/6f1c", "6f1c"},
        NameCase{"url_segment_too_long", "",
                 "https://x/"
                 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                 "tavo-backup.json"},
        NameCase{"colon_and_question_mark", "a:b?c.json", "https://x/", "a_b_c.json"},
        NameCase{"every_unsafe_character", "\"*/:<>?\\|.txt", "https://x/", "_________.txt"},
        NameCase{"controls_and_c1",
                 "a\tb\x7f"
                 "c\xc2\x85.txt",
                 "https://x/", "a_b_c_.txt"},
        NameCase{"trim_dots_and_spaces", " . name.json . ", "https://x/", "name.json"},
        NameCase{"only_dots_and_spaces", ". . ..", "https://x/", "tavo-backup.json"},
        NameCase{"unicode_kept", "备份 2026.json", "https://x/", "备份 2026.json"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CollisionCase {
  const char* name;
  const char* file;
  // Full paths, folder included, because that is what the exists callback is asked about.
  std::set<std::string> taken;
  const char* expected;
};

class CollisionFree : public testing::TestWithParam<CollisionCase> {};

TEST_P(CollisionFree, PicksTheFirstFreeName) {
  const auto& c = GetParam();
  auto exists = [&](const std::string& path) { return c.taken.count(path) > 0; };
  EXPECT_EQ(collisionFreePath("/d", c.file, exists, 4242, PathStyle::posix), c.expected);
}

// Fills the plain name and the numbers 1 to last without a gap, so takenUpTo(998) leaves 999 as
// the first free number.
std::set<std::string> takenUpTo(int last) {
  std::set<std::string> taken{"/d/a.json"};
  for (int n = 1; n <= last; ++n) taken.insert("/d/a (" + std::to_string(n) + ").json");
  return taken;
}

// The number goes before the last dot, so a.tar.gz becomes a.tar (1).gz, while the leading dot of
// .env starts no extension. Counting ends at 999: with that taken too, the result is the stem and
// the process number, a-4242, without the extension.
INSTANTIATE_TEST_SUITE_P(
    Cases, CollisionFree,
    testing::Values(
        CollisionCase{"free", "a.json", {}, "/d/a.json"},
        CollisionCase{"second", "a.json", {"/d/a.json"}, "/d/a (1).json"},
        CollisionCase{"third", "a.json", {"/d/a.json", "/d/a (1).json"}, "/d/a (2).json"},
        CollisionCase{"last_dot_splits", "a.tar.gz", {"/d/a.tar.gz"}, "/d/a.tar (1).gz"},
        CollisionCase{"leading_dot_is_no_extension", ".env", {"/d/.env"}, "/d/.env (1)"},
        CollisionCase{"no_extension", "notes", {"/d/notes"}, "/d/notes (1)"},
        CollisionCase{"gap_is_reused", "a.json", {"/d/a.json", "/d/a (2).json"}, "/d/a (1).json"},
        CollisionCase{"counter_999", "a.json", takenUpTo(998), "/d/a (999).json"},
        CollisionCase{"all_taken_uses_pid", "a.json", takenUpTo(999), "/d/a-4242"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same rule in a Windows folder: "\\" joins, whichever separator the folder ends with.
TEST(CollisionFreeWindows, JoinsWithBackslashes) {
  std::set<std::string> taken{"C:\\Users\\u\\Downloads\\a.json"};
  auto exists = [&](const std::string& path) { return taken.count(path) > 0; };
  EXPECT_EQ(collisionFreePath("C:\\Users\\u\\Downloads", "a.json", exists, 7, PathStyle::windows),
            "C:\\Users\\u\\Downloads\\a (1).json");
  // A folder that already ends in a separator gets no second one, and in the next case its forward
  // slashes are kept as given.
  EXPECT_EQ(collisionFreePath("C:\\Users\\u\\Downloads\\", "b.json", exists, 7, PathStyle::windows),
            "C:\\Users\\u\\Downloads\\b.json");
  EXPECT_EQ(collisionFreePath("C:/Temp/", "b.json", exists, 7, PathStyle::windows),
            "C:/Temp/b.json");
}

}  // namespace
}  // namespace tavo
