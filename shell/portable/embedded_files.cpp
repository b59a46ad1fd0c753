/*
 * Finds a compiled-in file by scanning the table in order, so the first of equal keys wins, and
 * returns its bytes as a copy.
 */
#include "embedded_files.h"

namespace tavo {

const EmbeddedFile* EmbeddedFiles::find(std::string_view key) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (files_[i].key && key == files_[i].key) return &files_[i];
  }
  return nullptr;
}

std::optional<std::string> EmbeddedFiles::read(std::string_view key) const {
  const EmbeddedFile* file = find(key);
  if (!file) return std::nullopt;
  if (file->raw.data) {
    return std::string(reinterpret_cast<const char*>(file->raw.data), file->raw.size);
  }
  if (file->brotli.data && brotli_) {
    auto bytes = brotli_(file->brotli, file->raw.size);
    // raw.size gives the unpacked length even without raw data; any other length counts as damage.
    if (bytes && bytes->size() == file->raw.size) return bytes;
  }
  return std::nullopt;
}

}  // namespace tavo
