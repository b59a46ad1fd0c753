// The format of the file tables tavo-embed compiles into a program (the page, the icons), one for
// the desktop app and the service: each file is kept in the forms its build asks for, as is,
// Brotli and gzip. The service sends a stored encoding as it is; the desktop app keeps the forms
// its platform can read (Brotli on Linux, the file as is on Windows).
// It sits beside its generator (embed.cpp) and alone in this folder, so that the service can put
// the folder on its include path without taking any of the shell's headers.
#pragma once

#include <cstddef>

namespace tavo {

struct EmbeddedForm {
  const unsigned char* data;  // null when the table does not hold this form
  std::size_t size;
};

struct EmbeddedFile {
  const char* key;  // URL path without the leading "/", e.g. "assets/index-1a2b3c4d.js"
  EmbeddedForm raw;  // raw.size is the file's own size even when raw.data is null
  EmbeddedForm brotli;
  EmbeddedForm gzip;
};

// A generated table is `extern const EmbeddedFile <symbol>[]` with
// `extern const std::size_t <symbol>Count` in namespace tavo::generated; the program that links
// it declares the symbol where it reads it.

}  // namespace tavo
