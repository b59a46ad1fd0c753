// Read access to a compiled-in file table (embedded_table.h).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "embedded_table.h"

namespace tavo {

class EmbeddedFiles {
 public:
  // Decompresses a Brotli form into `size` bytes; nothing when the data is damaged.
  using BrotliDecoder =
      std::function<std::optional<std::string>(const EmbeddedForm& brotli, std::size_t size)>;

  EmbeddedFiles(const EmbeddedFile* files, std::size_t count, BrotliDecoder brotli = {})
      : files_(files), count_(count), brotli_(std::move(brotli)) {}

  const EmbeddedFile* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }
  std::size_t size() const { return count_; }
  const EmbeddedFile& at(std::size_t index) const { return files_[index]; }

  // The file's bytes: its raw form, else its Brotli form decoded. Nothing when the key is
  // missing, the table holds neither form this reader can use, or the stored data is damaged.
  std::optional<std::string> read(std::string_view key) const;

 private:
  const EmbeddedFile* files_;
  std::size_t count_;
  BrotliDecoder brotli_;
};

}  // namespace tavo
