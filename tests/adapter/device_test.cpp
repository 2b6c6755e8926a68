// The choice between TAP and TUN, and the address forms Configure accepts;
// no privileges needed.
#include "adapter/device.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "adapter/linux_dev.h"

namespace quorlen {
namespace {

// Each half of the combined text is the opener's own error text. The expectations require that
// `is` finds neither original error in the result.
TEST(OpenDevice, BothFailuresMakeOneNewError) {
  const Error tap = Error::New("TUNSETIFF(tap): operation not permitted");
  const Error tun = Error::New("TUNSETIFF(tun): device or resource busy");
  auto dev = openDeviceWith(
      [&](std::string_view mode) -> Result<std::shared_ptr<Device>> { return mode == "tap" ? tap : tun; });
  ASSERT_FALSE(dev.ok());
  EXPECT_EQ(dev.error().text(),
            "cannot create a virtual adapter. TAP: TUNSETIFF(tap): operation not permitted | "
            "TUN: TUNSETIFF(tun): device or resource busy");
  EXPECT_FALSE(is(dev.error(), tap));
  EXPECT_FALSE(is(dev.error(), tun));
}

// inet_ntop reads the four bytes as they lie in memory, so ipv4Of must return the address in
// network byte order for these strings to match.
std::string dotted(uint32_t netOrder) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &netOrder, text, sizeof text);
  return text;
}

// Only exactly 4 bytes, or 16 bytes with ten zeros and then 0xff 0xff, yield an address. Other
// 16-byte prefixes, and empty, 3-byte and 5-byte inputs, all give 0.0.0.0.
TEST(Ipv4Of, OnlyFourBytesOrTheMappedFormGiveAnAddress) {
  struct Case {
    std::vector<uint8_t> ip;
    const char* want;
  };
  const Case cases[] = {
      {{198, 18, 0, 1}, "198.18.0.1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 18, 0, 1}, "198.18.0.1"},
      {{}, "0.0.0.0"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 198, 18, 0, 1}, "0.0.0.0"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 198, 18, 0, 1}, "0.0.0.0"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 198, 18, 0, 1}, "0.0.0.0"},
      {{198, 18, 0}, "0.0.0.0"},
      {{198, 18, 0, 1, 0}, "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ip.size()) + " bytes");
    EXPECT_EQ(dotted(ipv4Of(c.ip)), c.want);
  }
}

}  // namespace
}  // namespace quorlen
