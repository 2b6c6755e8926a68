#pragma once
// A socket BIO for TLS over TCP that never raises SIGPIPE: OpenSSL's own
// socket BIO writes with write(2), which kills a process that has not ignored
// the signal as soon as the peer has reset the connection.
#include <openssl/bio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorlen {

// The datagram side of a DTLS connection sits on a filter in front of
// OpenSSL's datagram BIO, so that the system calls of the data path can run
// outside the lock that guards the SSL object: the reader receives a
// datagram itself and feeds it in, a writer lets the SSL encrypt into
// `out` and sends it afterwards. Outside these two modes (the handshake,
// DTLS retransmissions, alerts) everything passes straight to the socket.
// The largest datagram one DTLS record can fill: plaintext, expansion, header.
inline constexpr size_t kMaxDtlsDatagram = 16384 + 2048 + 13;

struct DatagramIo {
  static constexpr size_t kOutBytes = kMaxDtlsDatagram;
  static constexpr size_t kOutMax = 4;

  // Feeding: reads take `in` once and then report that nothing is there;
  // the socket is not read.
  bool feeding = false;
  std::span<const uint8_t> in;

  // Capturing: each datagram the SSL writes is appended to out; one that
  // does not fit sends those kept so far and itself to the socket, in order.
  bool capturing = false;
  std::array<uint8_t, kOutBytes> out;
  std::array<size_t, kOutMax> sizes{};
  size_t count = 0;
  size_t used = 0;

  void clearOut() { count = used = 0; }
};

// A filter for a DTLS SSL's BIO chain (push OpenSSL's datagram BIO behind
// it); every control passes through to the datagram BIO. io must outlive it.
// Returns null when OpenSSL cannot allocate it.
BIO* newDatagramFilterBio(DatagramIo* io);

// A BIO on a connected stream socket; the caller keeps ownership of fd.
// Returns null when OpenSSL cannot allocate it.
BIO* newStreamSocketBio(int fd);

}  // namespace quorlen
