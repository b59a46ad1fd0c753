// The Linux table of host commands against what is written about it elsewhere.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "bridge.h"

namespace tavo {
namespace {

TEST(LinuxHostCommands, NamesAreDistinctWords) {
  std::set<std::string_view> names;
  for (const auto& row : hostCommands()) {
    EXPECT_TRUE(names.insert(row.name).second) << "twice: " << row.name;
    // The page's side reads the README's names as \w+ (core/host.test.ts).
    EXPECT_FALSE(row.name.empty());
    for (char c : row.name) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << row.name;
  }
}

// The README lists the commands; the table is the source, so the README follows it.
TEST(LinuxHostCommands, ReadmeListsTheTable) {
  std::ifstream file(TAVO_SHELL_README);
  ASSERT_TRUE(file) << TAVO_SHELL_README;
  std::stringstream readme;
  readme << file.rdbuf();
  std::string expected = "Host commands: " + describeHostCommands(hostCommands()) + ".";
  std::string flat = readme.str();
  for (std::size_t at; (at = flat.find("\n")) != std::string::npos;) flat.replace(at, 1, " ");
  EXPECT_NE(flat.find(expected), std::string::npos)
      << "shell/README.md should say (on one or more lines):\n"
      << expected;
}

}  // namespace
}  // namespace tavo
