/*
 * Decodes UTF-8 one sequence at a time in decodeUtf8At; isValidUtf8 and makeValidUtf8 both walk a
 * text with it, the first stopping at a bad sequence, the second replacing it.
 */
#include "utf8.h"

namespace tavo {

std::optional<char32_t> decodeUtf8At(std::string_view text, std::size_t at, std::size_t& length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The position must lie inside the text; length is written only on success.
  unsigned char lead = byte(at);
  if (lead == 0) return std::nullopt;
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  std::size_t count;
  char32_t value, minimum;
  if ((lead & 0xe0) == 0xc0) {
    count = 2, value = lead & 0x1f, minimum = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    count = 3, value = lead & 0x0f, minimum = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    count = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (at + count > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < count; ++i) {
    unsigned char next = byte(at + i);
    if ((next & 0xc0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3f);
  }
  // The minimum catches overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 where three-byte
  // forms start.
  if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
    return std::nullopt;
  }
  length = count;
  return value;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t at = 0, length = 0; at < text.size(); at += length) {
    if (!decodeUtf8At(text, at, length)) return false;
  }
  return true;
}

std::string makeValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    if (decodeUtf8At(text, at, length)) {
      out.append(text.substr(at, length));
      at += length;
    } else {
      out += "\xef\xbf\xbd";
      // Only one byte is skipped, so the next one gets its own try: E2 82 41 becomes two U+FFFD
      // and "A".
      ++at;
    }
  }
  return out;
}

}  // namespace tavo
