// The message a second start sends to the running instance over the instance socket.
// Frame: tag (u32 little-endian), payload length (u32 little-endian), payload bytes.
// Tag 1543: working directory, then "\0" + argument for every argument (program path first).
// Tag 1542 (older form): up to the first NUL, the same strings separated by "|".
// Tag 1544, optional and sent before the hand-over on the same connection: the launcher's
// start-up notification id or activation token of the second start, so that the running
// instance's focus request carries the launch's timestamp.
// The receiver answers one byte: kHandoverTaken, or kHandoverShownOnly when the window was
// shown but the payload could not be taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

inline constexpr std::uint32_t kHandoverTag = 1543;
inline constexpr std::uint32_t kHandoverTagLegacy = 1542;
inline constexpr std::uint32_t kActivationTag = 1544;
inline constexpr std::size_t kHandoverHeaderSize = 8;
// Above every command line a system takes (Linux: at most 6 MiB of arguments and environment;
// Windows: 32 767 UTF-16 units) plus a working directory; anything larger is refused unread.
inline constexpr std::uint32_t kHandoverMaxPayload = 8u << 20;
inline constexpr std::uint32_t kActivationMaxPayload = 4096;
inline constexpr char kHandoverTaken = 1;
inline constexpr char kHandoverShownOnly = 2;

struct InstanceHandover {
  std::string workingDirectory;
  std::vector<std::string> arguments;
  bool operator==(const InstanceHandover&) const = default;
};

// The launcher's data that came with a second start (either may be empty).
struct Activation {
  std::string startupId;  // X11 start-up notification (DESKTOP_STARTUP_ID)
  std::string token;      // Wayland XDG activation token (XDG_ACTIVATION_TOKEN)
  bool operator==(const Activation&) const = default;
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

// Tag 1544's payload: the start-up id, NUL, the activation token.
std::string encodeActivationPayload(const Activation& activation);
Activation decodeActivationPayload(std::string_view payload);

// The X server time of the launch in a start-up id ("..._TIME<decimal>"); 0 when it has none.
std::uint32_t launchTimestamp(std::string_view startupId);

}  // namespace tavo
