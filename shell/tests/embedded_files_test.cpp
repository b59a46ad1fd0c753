#include "embedded_files.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

const unsigned char kRaw[] = {'a', 'b', 'c'};
const unsigned char kPacked[] = {'p'};

// A table as tavo-embed writes one: a file as is, a file only compressed, an empty file.
const EmbeddedFile kTable[] = {
    {"raw.txt", {kRaw, 3}, {nullptr, 0}, {nullptr, 0}},
    {"packed.js", {nullptr, 3}, {kPacked, 1}, {nullptr, 0}},
    {"empty.css", {kRaw, 0}, {nullptr, 0}, {nullptr, 0}},
};

TEST(EmbeddedFiles, ReadsTheRawFormAsIs) {
  EmbeddedFiles files(kTable, 3);
  EXPECT_EQ(files.read("raw.txt"), "abc");
  EXPECT_EQ(files.read("empty.css"), "");
  EXPECT_FALSE(files.read("missing"));
  EXPECT_FALSE(files.read("/raw.txt"));  // keys have no leading "/"
  EXPECT_TRUE(files.has("packed.js"));
}

TEST(EmbeddedFiles, DecodesACompressedFormOnlyWithADecoder) {
  EXPECT_FALSE(EmbeddedFiles(kTable, 3).read("packed.js"));  // the table holds no form it reads

  auto decoder = [](const EmbeddedForm& form, std::size_t size) -> std::optional<std::string> {
    if (form.size != 1 || form.data[0] != 'p') return std::nullopt;
    return std::string(size, 'x');
  };
  EXPECT_EQ(EmbeddedFiles(kTable, 3, decoder).read("packed.js"), "xxx");

  // Damaged data, or data that decodes to another size than the file's, is no file.
  auto damaged = [](const EmbeddedForm&, std::size_t) -> std::optional<std::string> {
    return std::nullopt;
  };
  EXPECT_FALSE(EmbeddedFiles(kTable, 3, damaged).read("packed.js"));
  auto shorter = [](const EmbeddedForm&, std::size_t size) -> std::optional<std::string> {
    return std::string(size - 1, 'x');
  };
  EXPECT_FALSE(EmbeddedFiles(kTable, 3, shorter).read("packed.js"));
}

}  // namespace
}  // namespace tavo
