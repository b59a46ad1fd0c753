// Tables of files compiled into the executable; generated at build time by tools/embed.cpp.
#pragma once

#include <cstddef>

namespace tavo {

struct EmbeddedFile {
  const char* key;  // URL path without the leading "/", e.g. "assets/index-1a2b3c4d.js"
  const unsigned char* data;
  std::size_t size;
  std::size_t originalSize;
  bool brotli;
};

namespace generated {
extern const EmbeddedFile kPageFiles[];
extern const std::size_t kPageFilesCount;
extern const EmbeddedFile kIconFiles[];
extern const std::size_t kIconFilesCount;
}  // namespace generated

}  // namespace tavo
