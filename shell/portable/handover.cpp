/*
 * Converts hand-overs and activations to bytes and back, without doing any socket work. A sender
 * encodes the payload and then wraps it in a frame; a receiver decodes the header first, because
 * its tag selects the payload decoder and its length says how much to read. The size limits are
 * not applied here, so the code that reads the frame has to do that.
 */
#include "handover.h"

#include "utf8.h"

namespace tavo {
namespace {

// Empty pieces are kept and the result has at least one element: "" gives one empty string, "a||b"
// gives three pieces. The decoders rely on this when they take the first piece unchecked.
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

// Shifting makes the byte order independent of the machine: 1543 (0x607) is written as 07 06 00
// 00.
void putU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

std::string encodeHandoverPayload(const InstanceHandover& handover) {
  std::string payload = makeValidUtf8(handover.workingDirectory);
  for (const auto& argument : handover.arguments) {
    // The NUL goes before each argument, so an empty argument survives as an empty piece and no
    // arguments means no NUL.
    payload.push_back('\0');
    payload += makeValidUtf8(argument);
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
    // Each byte is widened to unsigned before the shift; a byte of 0x80 or more shifted by 24
    // would not fit a signed int.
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
    // Without a NUL, `find` gives npos and the whole payload is split.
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

std::string encodeActivationPayload(const Activation& activation) {
  std::string payload = makeValidUtf8(activation.startupId);
  payload.push_back('\0');
  payload += makeValidUtf8(activation.token);
  return payload;
}

Activation decodeActivationPayload(std::string_view payload) {
  std::vector<std::string> pieces = split(payload, '\0');
  Activation activation;
  activation.startupId = pieces[0];
  // A payload without a NUL leaves the token empty; pieces after the second are ignored.
  if (pieces.size() > 1) activation.token = pieces[1];
  return activation;
}

std::uint32_t launchTimestamp(std::string_view startupId) {
  std::size_t at = startupId.rfind("_TIME");
  if (at == std::string_view::npos) return 0;
  std::string_view digits = startupId.substr(at + 5);
  // Ten digits cannot overflow the 64-bit sum, so the range is checked once at the end:
  // "_TIME4294967295" is accepted, "_TIME4294967296" gives 0.
  if (digits.empty() || digits.size() > 10) return 0;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value > 0xffffffffu ? 0 : static_cast<std::uint32_t>(value);
}

}  // namespace tavo
