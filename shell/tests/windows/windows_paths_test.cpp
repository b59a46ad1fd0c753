// The path rules on a real Windows file system (run under Wine): the Downloads known folder
// joined with a backup name, and collision-free download names created for real.
// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "download_naming.h"
#include "paths.h"

namespace tavo {
namespace {

std::string utf8(const std::wstring& wide) {
  // The first call has no buffer and only returns the byte count, which the second call fills.
  // Passing the length explicitly keeps the terminator out of the result.
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), nullptr,
                                 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::filesystem::path fromUtf8(const std::string& text) {
  // Going through u8string makes the path decode the bytes as UTF-8; on Windows a plain
  // std::string would be read in the active code page and garble names such as 备份.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

bool exists(const std::string& path) {
  // With an error_code the check reports failure as false instead of throwing, so it can serve as
  // the probe given to collisionFreePath.
  std::error_code error;
  return std::filesystem::exists(fromUtf8(path), error);
}

TEST(WindowsPaths, NativeRulesAreWindowsRules) {
  EXPECT_EQ(kNativePathStyle, PathStyle::windows);
  EXPECT_EQ(joinPath({"C:/Users/u/Downloads/", "b.json"}), "C:\\Users\\u\\Downloads\\b.json");
}

TEST(WindowsPaths, DownloadsKnownFolderJoinsWithABackupName) {
  PWSTR folder = nullptr;
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &folder), S_OK);
  std::string downloads = utf8(folder);
  // The shell allocated this buffer, so it is released here, after utf8 has copied the text.
  CoTaskMemFree(folder);
  // Must be an ASSERT, since the next line indexes the string; three characters is the length of a
  // drive root such as C:\.
  ASSERT_GE(downloads.size(), 3u);
  EXPECT_EQ(downloads[1], ':') << downloads;
  std::string joined = joinPath({downloads, "tavo-backup-2026-01-02.json"});
  EXPECT_EQ(joined, normalizePath(downloads) + "\\tavo-backup-2026-01-02.json");
  EXPECT_EQ(joined.find('/'), std::string::npos) << joined;
}

class DownloadFolder : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
    // The process id separates concurrent runs, and the Chinese last level puts non-ASCII text in
    // the folder as well as the file names.
    folder_ = joinPath({utf8(temp), "tavo-test-" + std::to_string(GetCurrentProcessId()), "下载"});
    std::filesystem::create_directories(fromUtf8(folder_));
  }
  void TearDown() override {
    std::error_code error;
    // Removing the parent takes away the whole tavo-test level, not just 下载 inside it.
    std::filesystem::remove_all(fromUtf8(folder_).parent_path(), error);
  }
  std::string create(const std::string& name) {
    std::string path = collisionFreePath(folder_, downloadFileName(name, "https://x/"), exists,
                                         GetCurrentProcessId());
    // The file has to exist on disk before the next call, or a repeated name would not collide.
    std::ofstream(fromUtf8(path)) << "{}";
    EXPECT_TRUE(exists(path)) << path;
    return path;
  }
  std::string folder_;
};

TEST_F(DownloadFolder, SameNameThreeTimes) {
  EXPECT_EQ(create("备份.json"), folder_ + "\\备份.json");
  // The counter goes before the extension, or at the end when there is none, as with notes.
  EXPECT_EQ(create("备份.json"), folder_ + "\\备份 (1).json");
  EXPECT_EQ(create("备份.json"), folder_ + "\\备份 (2).json");
  EXPECT_EQ(create("notes"), folder_ + "\\notes");
  EXPECT_EQ(create("notes"), folder_ + "\\notes (1)");
}

// Names Windows would refuse become names it takes.
TEST_F(DownloadFolder, UnsafeNamesBecomeCreatableFiles) {
  EXPECT_EQ(create("a:b?c*d|e<f>g\"h.json"), folder_ + "\\a_b_c_d_e_f_g_h.json");
  // Leading dots and the trailing dot and space are dropped, and each backslash becomes an
  // underscore, so the name stays inside folder_.
  EXPECT_EQ(create("..\\..\\escape.json. "), folder_ + "\\_.._escape.json");
  // Nothing survives trimming here, so the default name is used.
  EXPECT_EQ(create(" . . "), folder_ + "\\tavo-backup.json");
}

}  // namespace
}  // namespace tavo
