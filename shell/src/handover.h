// The message a second start sends to the running instance over the instance socket.
// Frame: tag (u32 little-endian), payload length (u32 little-endian), payload bytes.
// Tag 1543: working directory, then "\0" + argument for every argument (program path first).
// Tag 1542 (older form): up to the first NUL, the same strings separated by "|".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

inline constexpr std::uint32_t kHandoverTag = 1543;
inline constexpr std::uint32_t kHandoverTagLegacy = 1542;
inline constexpr std::size_t kHandoverHeaderSize = 8;
// A working directory and a command line fit easily; anything larger is refused unread.
inline constexpr std::uint32_t kHandoverMaxPayload = 1u << 20;

struct InstanceHandover {
  std::string workingDirectory;
  std::vector<std::string> arguments;
  bool operator==(const InstanceHandover&) const = default;
};

struct HandoverHeader {
  std::uint32_t tag = 0;
  std::uint32_t length = 0;
};

// Invalid UTF-8 in any string is replaced before sending.
std::string encodeHandoverPayload(const InstanceHandover& handover);
std::string encodeHandoverFrame(std::uint32_t tag, std::string_view payload);
HandoverHeader decodeHandoverHeader(const unsigned char (&header)[kHandoverHeaderSize]);
// Nothing for tags other than the two known ones.
std::optional<InstanceHandover> decodeHandoverPayload(std::uint32_t tag, std::string_view payload);

}  // namespace tavo
