// The Linux form's compiled-in tables (tools/embed.cpp, the format of tools/embedded_table.h): the
// page stored as Brotli and decoded on request, the icons stored as is.
#pragma once

#include "embedded_files.h"

namespace tavo {

namespace generated {
extern const EmbeddedFile kPageFiles[];
extern const std::size_t kPageFilesCount;
extern const EmbeddedFile kIconFiles[];
extern const std::size_t kIconFilesCount;
}  // namespace generated

class EmbeddedAssets : public EmbeddedFiles {
 public:
  using EmbeddedFiles::EmbeddedFiles;

  static EmbeddedAssets page();
  static EmbeddedAssets icons();
};

}  // namespace tavo
