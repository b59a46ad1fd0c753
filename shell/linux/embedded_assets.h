// Read access to a compiled-in file table; Brotli entries are decompressed on request.
#pragma once

#include <optional>
#include <string>

#include "embedded_table.h"

namespace tavo {

class EmbeddedAssets {
 public:
  EmbeddedAssets(const EmbeddedFile* files, std::size_t count) : files_(files), count_(count) {}

  static EmbeddedAssets page();
  static EmbeddedAssets icons();

  bool has(const std::string& key) const { return find(key) != nullptr; }
  std::size_t size() const { return count_; }
  const EmbeddedFile& at(std::size_t index) const { return files_[index]; }
  // The file's bytes, or nothing when the key is missing or the stored data is damaged.
  std::optional<std::string> read(const std::string& key) const;

 private:
  const EmbeddedFile* find(const std::string& key) const;

  const EmbeddedFile* files_;
  std::size_t count_;
};

}  // namespace tavo
