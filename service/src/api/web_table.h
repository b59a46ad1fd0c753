// The page's files compiled into the service; generated at build time by tavo-embed --web.
#pragma once

#include <cstddef>

namespace tavo {

// One file in three forms, so a reply is never compressed at request time.
struct WebFile {
  const char* key;  // URL path without the leading "/", e.g. "assets/index-1a2b3c4d.js"
  const unsigned char* raw;
  std::size_t raw_size;
  const unsigned char* br;
  std::size_t br_size;
  const unsigned char* gz;
  std::size_t gz_size;
};

namespace generated {
extern const WebFile kWebPage[];
extern const std::size_t kWebPageCount;
}  // namespace generated

}  // namespace tavo
