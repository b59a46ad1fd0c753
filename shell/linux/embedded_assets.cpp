/*
 * Supplies the page and icon tables, giving only the page's a decoder to call.
 */
#include "embedded_assets.h"

#include <brotli/decode.h>

namespace tavo {
namespace {

std::optional<std::string> decodeBrotli(const EmbeddedForm& brotli, std::size_t size) {
  std::string out(size, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written, so output shorter than
  // `size` is rejected too.
  std::size_t decoded = out.size();
  if (BrotliDecoderDecompress(brotli.size, brotli.data, &decoded,
                              reinterpret_cast<std::uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != size) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

EmbeddedAssets EmbeddedAssets::page() {
  return {generated::kPageFiles, generated::kPageFilesCount, decodeBrotli};
}

EmbeddedAssets EmbeddedAssets::icons() {
  return {generated::kIconFiles, generated::kIconFilesCount};
}

}  // namespace tavo
