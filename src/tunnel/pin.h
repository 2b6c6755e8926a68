#pragma once
// The server's identity on the data link rests on one thing: the SHA-256 of its
// certificate must equal the fingerprint granted with the session. Chain and
// name checks are off; this check replaces them.
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorlen {

// A check of the certificates a server presented, in their raw encoded form,
// leaf first. An error refuses the handshake; no error accepts it.
using PeerCertCheck = std::function<Error(std::span<const std::vector<uint8_t>> rawCerts)>;

inline const Error errNoServerCertificate = Error::New("server sent no certificate");
inline const Error errPinMismatch = Error::New("server certificate does not match the pinned fingerprint");

// The check for a hexadecimal fingerprint (either case). Bad hexadecimal is not
// reported: the pin is the bytes decoded before the first bad character, and a
// pin that is not exactly 32 bytes long matches no certificate.
PeerCertCheck pin(std::string_view fingerprint);

}  // namespace quorlen
