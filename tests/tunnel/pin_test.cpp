/*
 * Tests the checker that pin(fingerprint) returns, which takes a chain of DER certificates and
 * compares its first entry with a hex SHA-256 fingerprint. The cases cover upper and lower case,
 * trailing text after 64 valid digits, too few or too many digits, a foreign certificate and an
 * empty chain.
 */
#include "tunnel/pin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "linkpeer/test_cert.h"

namespace quorlen {
namespace {

std::string upper(std::string s) {
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST(Pin, FingerprintTexts) {
  auto cert = linkpeer::makeSelfSignedCert();
  auto other = linkpeer::makeSelfSignedCert();
  const std::string& fp = cert.sha256Hex;
  struct Case {
    std::string name;
    std::string fingerprint;
    bool accepts;
  } cases[] = {
      {"lower case", fp, true},
      {"upper case", upper(fp), true},
      {"junk after 64 valid digits", fp + "zz", true},
      {"odd digit after 64 valid digits", fp + "0", true},
      {"66 digits", fp + "00", false},
      {"62 digits", fp.substr(0, 62), false},
      {"63 digits", fp.substr(0, 63), false},
      {"bad digit inside", fp.substr(0, 10) + "g" + fp.substr(11), false},
      {"empty", "", false},
      {"other certificate", other.sha256Hex, false},
  };
  for (const auto& c : cases) {
    // cert is first and other second, so "other certificate" fails even though it is in the chain.
    std::vector<std::vector<uint8_t>> chain = {cert.der, other.der};
    Error err = pin(c.fingerprint)(chain);
    if (c.accepts) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    } else {
      // Every rejected text, whatever its fault, gets the same error and message.
      EXPECT_TRUE(is(err, errPinMismatch)) << c.name;
      EXPECT_EQ(err.text(), "server certificate does not match the pinned fingerprint") << c.name;
    }
  }
}

TEST(Pin, OnlyTheLeafCounts) {
  auto leaf = linkpeer::makeSelfSignedCert();
  auto ca = linkpeer::makeSelfSignedCert();
  std::vector<std::vector<uint8_t>> chain = {leaf.der, ca.der};
  EXPECT_TRUE(is(pin(ca.sha256Hex)(chain), errPinMismatch));
}

TEST(Pin, NoCertificate) {
  auto cert = linkpeer::makeSelfSignedCert();
  // An empty chain gets its own error, not a pin mismatch.
  Error err = pin(cert.sha256Hex)({});
  EXPECT_TRUE(is(err, errNoServerCertificate));
  EXPECT_EQ(err.text(), "server sent no certificate");
}

}  // namespace
}  // namespace quorlen
