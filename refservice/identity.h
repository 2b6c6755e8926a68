#pragma once
// The data endpoint's identity: a key and a self-signed certificate made at
// start and held only in memory, and the server contexts built on them.
#include <array>
#include <cstdint>
#include <string>

#include "refservice/ossl.h"
#include "util/result.h"

namespace quorlen::refsvc {

struct Identity {
  PkeyPtr key;
  X509Ptr cert;
  std::array<uint8_t, 32> fingerprint{};  // SHA-256 of the certificate's DER
  std::string fingerprintHex() const;
};

// A fresh P-256 key and a certificate for `commonName`, valid from an hour ago
// for a year.
Result<Identity> makeIdentity(const std::string& commonName);

// DTLS 1.2 only, Extended Master Secret on, the cookie callbacks of
// dgram_bio.h installed, no client certificates.
Result<SslCtxPtr> makeDtlsContext(const Identity& id);
// TLS 1.2 or later, no client certificates.
Result<SslCtxPtr> makeTlsContext(const Identity& id);

}  // namespace quorlen::refsvc
