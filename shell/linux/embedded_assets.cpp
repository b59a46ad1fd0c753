/*
 * Looks up compiled-in files by exact key with a linear scan of the table and returns a copy of
 * their bytes, decompressing Brotli entries on each read.
 */
#include "embedded_assets.h"

#include <brotli/decode.h>

#include <cstring>

namespace tavo {

EmbeddedAssets EmbeddedAssets::page() {
  return {generated::kPageFiles, generated::kPageFilesCount};
}

EmbeddedAssets EmbeddedAssets::icons() {
  return {generated::kIconFiles, generated::kIconFilesCount};
}

const EmbeddedFile* EmbeddedAssets::find(const std::string& key) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (key == files_[i].key) return &files_[i];
  }
  return nullptr;
}

std::optional<std::string> EmbeddedAssets::read(const std::string& key) const {
  const EmbeddedFile* file = find(key);
  if (!file) return std::nullopt;
  if (!file->brotli) return std::string(reinterpret_cast<const char*>(file->data), file->size);
  std::string out(file->originalSize, '\0');
  // Goes in as the buffer's capacity and comes out as the bytes written. With originalSize 1000, a
  // stream of 900 bytes is refused by the size check and one of 1100 does not fit.
  std::size_t decoded = out.size();
  if (BrotliDecoderDecompress(file->size, file->data, &decoded,
                              reinterpret_cast<std::uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != file->originalSize) {
    return std::nullopt;
  }
  return out;
}

}  // namespace tavo
