/*
 * Builds a peer certificate check that hashes only the leaf certificate with SHA-256 and compares
 * it with the fingerprint's decoded bytes; the rest of the chain is neither hashed nor inspected.
 */
#include "tunnel/pin.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

#include "util/hex.h"

namespace quorlen {

PeerCertCheck pin(std::string_view fingerprint) {
  std::vector<uint8_t> want = hexDecodePrefix(fingerprint);
  return [want = std::move(want)](std::span<const std::vector<uint8_t>> rawCerts) -> Error {
    // An empty chain is refused before any hashing.
    if (rawCerts.empty()) return errNoServerCertificate;
    std::array<uint8_t, SHA256_DIGEST_LENGTH> got{};
    SHA256(rawCerts.front().data(), rawCerts.front().size(), got.data());
    // Compare all 32 bytes whatever the outcome, so timing tells nothing.
    if (want.size() != got.size() || CRYPTO_memcmp(want.data(), got.data(), got.size()) != 0) return errPinMismatch;
    return {};
  };
}

}  // namespace quorlen
