// shell/README.md's map of the folders against the files in them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace tavo {
namespace {

// Every source of portable/ and linux/ is named in the map, as "name.*" for a header and its
// source or as the file's own name.
TEST(ShellReadme, MapNamesEveryFileOfTheFolders) {
  const std::filesystem::path readmePath = TAVO_SHELL_README;
  std::ifstream file(readmePath);
  ASSERT_TRUE(file) << readmePath;
  std::stringstream text;
  text << file.rdbuf();
  const std::string readme = text.str();
  for (const char* folder : {"portable", "linux"}) {
    std::set<std::string> missing;
    for (const auto& entry :
         std::filesystem::directory_iterator(readmePath.parent_path() / folder)) {
      const auto& path = entry.path();
      if (!entry.is_regular_file()) continue;
      const std::string ext = path.extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      const std::string stem = path.stem().string();
      if (readme.find(" " + stem + ".* ") == std::string::npos &&
          readme.find(" " + path.filename().string() + " ") == std::string::npos)
        missing.insert(path.filename().string());
    }
    EXPECT_TRUE(missing.empty()) << "shell/README.md's map does not name in " << folder
                                 << "/: " << [&] {
                                      std::string names;
                                      for (const auto& name : missing) names += name + " ";
                                      return names;
                                    }();
  }
}

}  // namespace
}  // namespace tavo
