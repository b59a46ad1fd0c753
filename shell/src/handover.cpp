/*
 * Turns the handover message into bytes and back. A sender builds the payload first and then wraps
 * it in a frame; a receiver decodes the fixed-size header and passes its tag with the payload to
 * decodeHandoverPayload. Payloads are written only in the NUL-separated form, while both forms are
 * read.
 */
#include "handover.h"

#include <glib.h>

namespace tavo {
namespace {

std::string validUtf8(const std::string& text) {
  char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  // Built from a C string, so the result holds no NUL and NUL can serve as the separator in the
  // payload.
  std::string out(valid);
  g_free(valid);
  return out;
}

// Gives at least one piece, empty for empty text, so decodeHandoverPayload may use front() and
// begin() + 1 untested.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    pieces.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

// Lowest byte first on every machine: 1543 is 0x0607 and goes out as 07 06 00 00.
void putU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

std::string encodeHandoverPayload(const InstanceHandover& handover) {
  std::string payload = validUtf8(handover.workingDirectory);
  for (const auto& argument : handover.arguments) {
    payload.push_back('\0');
    payload += validUtf8(argument);
  }
  return payload;
}

std::string encodeHandoverFrame(std::uint32_t tag, std::string_view payload) {
  std::string frame;
  putU32(frame, tag);
  putU32(frame, static_cast<std::uint32_t>(payload.size()));
  frame.append(payload);
  return frame;
}

HandoverHeader decodeHandoverHeader(const unsigned char (&header)[kHandoverHeaderSize]) {
  auto u32 = [&](int offset) {
    // Widened before the shift, as a byte promoted to int could overflow at << 24.
    return static_cast<std::uint32_t>(header[offset]) |
           static_cast<std::uint32_t>(header[offset + 1]) << 8 |
           static_cast<std::uint32_t>(header[offset + 2]) << 16 |
           static_cast<std::uint32_t>(header[offset + 3]) << 24;
  };
  return {u32(0), u32(4)};
}

std::optional<InstanceHandover> decodeHandoverPayload(std::uint32_t tag, std::string_view payload) {
  std::vector<std::string> pieces;
  if (tag == kHandoverTag) {
    pieces = split(payload, '\0');
  } else if (tag == kHandoverTagLegacy) {
    pieces = split(payload.substr(0, payload.find('\0')), '|');
  } else {
    return std::nullopt;
  }
  InstanceHandover handover;
  handover.workingDirectory = std::move(pieces.front());
  handover.arguments.assign(std::make_move_iterator(pieces.begin() + 1),
                            std::make_move_iterator(pieces.end()));
  return handover;
}

}  // namespace tavo
