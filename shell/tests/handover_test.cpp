/*
 * Checks the byte formats that carry a launch from one instance to another: a header with tag and
 * length, a payload with working directory and arguments, and a separate activation payload. The
 * tag selects how the payload is split, so the header has to be decoded first. Encoding replaces
 * invalid UTF-8, so a round trip returns equal values only for valid text.
 */
#include "handover.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

using namespace std::string_literals;

struct PayloadCase {
  const char* name;
  std::uint32_t tag;
  std::string payload;
  std::optional<InstanceHandover> expected;
};

class HandoverPayload : public testing::TestWithParam<PayloadCase> {};

TEST_P(HandoverPayload, Decodes) {
  const auto& c = GetParam();
  EXPECT_EQ(decodeHandoverPayload(c.tag, c.payload), c.expected);
}

// Tag 1543 splits at NUL bytes, so a pipe in a folder name and an empty argument both survive. Tag
// 1542 splits at pipes and ends at the first NUL. The s suffix keeps the embedded NULs, where a
// plain literal would be cut at the first one.
INSTANTIATE_TEST_SUITE_P(
    Tags, HandoverPayload,
    testing::Values(
        PayloadCase{"current", 1543, "/home/u\0/usr/bin/tavo\0--x"s,
                    InstanceHandover{"/home/u", {"/usr/bin/tavo", "--x"}}},
        PayloadCase{"current_cwd_only", 1543, "/home/u", InstanceHandover{"/home/u", {}}},
        PayloadCase{"current_empty_argument", 1543, "/w\0tavo\0\0z"s,
                    InstanceHandover{"/w", {"tavo", "", "z"}}},
        PayloadCase{"current_keeps_pipes", 1543, "/a|b\0tavo"s, InstanceHandover{"/a|b", {"tavo"}}},
        PayloadCase{"legacy", 1542, "/home/u|tavo|file.json",
                    InstanceHandover{"/home/u", {"tavo", "file.json"}}},
        PayloadCase{"legacy_stops_at_nul", 1542, "/w|tavo\0ignored|x"s,
                    InstanceHandover{"/w", {"tavo"}}},
        PayloadCase{"empty", 1543, "", InstanceHandover{"", {}}},
        PayloadCase{"unknown_tag", 7, "/w\0tavo"s, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HandoverFrame, RoundTripsThroughHeaderAndPayload) {
  InstanceHandover sent{"/tmp/工作", {"/usr/bin/tavo", "a b", "--flag"}};
  std::string frame = encodeHandoverFrame(kHandoverTag, encodeHandoverPayload(sent));
  // Must stop the test here, since the copy below reads a whole header from the frame.
  ASSERT_GE(frame.size(), kHandoverHeaderSize);
  unsigned char header[kHandoverHeaderSize];
  std::copy_n(frame.begin(), kHandoverHeaderSize, header);
  HandoverHeader decoded = decodeHandoverHeader(header);
  EXPECT_EQ(decoded.tag, 1543u);
  // The length counts the payload only, not the header.
  EXPECT_EQ(decoded.length, frame.size() - kHandoverHeaderSize);
  // 1543 is 6 * 256 + 7, so the low byte 07 comes first on any machine.
  EXPECT_EQ(frame.substr(0, 4), "\x07\x06\0\0"s);  // little-endian 1543
  EXPECT_EQ(decodeHandoverPayload(decoded.tag, frame.substr(kHandoverHeaderSize)), sent);
}

TEST(HandoverFrame, ReplacesInvalidUtf8) {
  InstanceHandover sent{"/w\xff", {"x\xc3"}};
  auto decoded = decodeHandoverPayload(kHandoverTag, encodeHandoverPayload(sent));
  ASSERT_TRUE(decoded);
  // EF BF BD is the replacement character U+FFFD; the lone lead byte C3 in the argument turns into
  // the same one.
  EXPECT_EQ(decoded->workingDirectory, "/w\xef\xbf\xbd");
  EXPECT_EQ(decoded->arguments, std::vector<std::string>{"x\xef\xbf\xbd"});
}

TEST(Activation, RoundTripsAndTakesTheLaunchTime) {
  Activation sent{"launcher-42-host-tavo-0_TIME123456789", "token\xff"};
  Activation got = decodeActivationPayload(encodeActivationPayload(sent));
  EXPECT_EQ(got.startupId, sent.startupId);
  EXPECT_EQ(got.token, "token\xef\xbf\xbd");
  EXPECT_EQ(decodeActivationPayload(""), Activation{});
  EXPECT_EQ(launchTimestamp(got.startupId), 123456789u);
  // Zero means no usable time. The digits must run to the end of the id, and 99999999999 is
  // refused because it does not fit in 32 bits.
  for (const char* none : {"", "abc", "x_TIME", "x_TIME12a", "x_TIME99999999999", "_TIME-1"}) {
    EXPECT_EQ(launchTimestamp(none), 0u) << none;
  }
}

}  // namespace
}  // namespace tavo
