/*
 * Checks the rules that map request paths to file keys and keys to content types, using a fixed
 * set of keys in place of the packed files. resolvePageKey sees that set only through a lambda;
 * the other two functions need just their text.
 */
#include "serving.h"

#include <gtest/gtest.h>

#include <set>

namespace tavo {
namespace {

// Keys have no leading slash, and names are stored decoded, as "a b.txt" shows.
const std::set<std::string> kTable = {"index.html",
                                      "assets/index-1a2b3c4d.js",
                                      "assets/index-9f8e7d6c.css",
                                      "icon.svg",
                                      "icon-192.png",
                                      "about.html",
                                      "docs/index.html",
                                      "a b.txt"};

struct KeyCase {
  const char* name;
  const char* path;
  const char* key;
};

class PageKey : public testing::TestWithParam<KeyCase> {};

TEST_P(PageKey, ResolvesTheServingRule) {
  auto has = [](const std::string& key) { return kTable.count(key) > 0; };
  EXPECT_EQ(resolvePageKey(GetParam().path, has), GetParam().key);
}

// Only one trailing slash is removed: /icon.svg// leaves icon.svg/, which matches no key, so the
// page is served. A path with ".." is looked up like any other text and not resolved, so it also
// ends at index.html. Decoding comes before the lookup, which is why %2F can stand for the slash
// in an assets key.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageKey,
    testing::Values(KeyCase{"root", "/", "index.html"}, KeyCase{"empty", "", "index.html"},
                    KeyCase{"exact", "/assets/index-9f8e7d6c.css", "assets/index-9f8e7d6c.css"},
                    KeyCase{"trailing_slash", "/icon.svg/", "icon.svg"},
                    KeyCase{"html_fallback", "/about", "about.html"},
                    KeyCase{"index_fallback", "/docs", "docs/index.html"},
                    KeyCase{"index_fallback_slash", "/docs/", "docs/index.html"},
                    KeyCase{"unknown_yields_page", "/settings/account", "index.html"},
                    KeyCase{"percent_decoded", "/a%20b.txt", "a b.txt"},
                    KeyCase{"encoded_slash_decoded", "/assets%2Findex-1a2b3c4d.js",
                            "assets/index-1a2b3c4d.js"},
                    KeyCase{"bad_escape_kept", "/%zz", "index.html"},
                    KeyCase{"dotdot_is_just_a_key", "/../etc/passwd", "index.html"},
                    KeyCase{"only_one_trailing_slash", "/icon.svg//", "index.html"}),
    [](const auto& info) { return std::string(info.param.name); });

struct TypeCase {
  const char* key;
  const char* type;
};

class ContentType : public testing::TestWithParam<TypeCase> {};

TEST_P(ContentType, ByExtension) { EXPECT_EQ(contentTypeFor(GetParam().key), GetParam().type); }

// The extension is compared without case and only after the last slash, so dir.v2/file and README
// both get the general binary type.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContentType,
    testing::Values(TypeCase{"index.html", "text/html; charset=utf-8"},
                    TypeCase{"assets/index-1.js", "text/javascript; charset=utf-8"},
                    TypeCase{"assets/index-1.css", "text/css; charset=utf-8"},
                    TypeCase{"icon-192.png", "image/png"}, TypeCase{"icon.svg", "image/svg+xml"},
                    TypeCase{"ICON.SVG", "image/svg+xml"},
                    TypeCase{"dir.v2/file", "application/octet-stream"},
                    TypeCase{"README", "application/octet-stream"}));

TEST(PercentDecode, DecodesValidEscapesOnly) {
  // The first three escapes are the UTF-8 bytes of one character, so decoding works byte by byte;
  // hex digits may be in either case.
  EXPECT_EQ(percentDecode("%E5%A4%87%2f%41"), "备/A");
  EXPECT_EQ(percentDecode("100%"), "100%");
  EXPECT_EQ(percentDecode("%4"), "%4");
  // One bad digit is enough to leave the whole escape as it was.
  EXPECT_EQ(percentDecode("%g1x"), "%g1x");
}

}  // namespace
}  // namespace tavo
