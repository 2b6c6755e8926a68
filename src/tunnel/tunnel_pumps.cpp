// The two packet pumps of a tunnel.
//
//   readDev:  adapter -> [2 | packet] -> current link   (tx counts packet bytes)
//   readLink: link -> lastRx -> type 2: payload -> adapter (rx counts payload bytes)
//
// Nothing is queued: a packet goes out at once or is dropped.
#include <array>

#include "tunnel/tunnel.h"
#include "tunnel/wire.h"

namespace quorlen {

namespace {
constexpr size_t kMaxPacket = 1600;
}

void Tunnel::readLink(const std::shared_ptr<clink>& l) {
  std::array<uint8_t, kLinkBufferSize> buf;
  for (;;) {
    auto n = l->read(buf);
    if (!n) break;
    if (*n == 0) continue;
    // Every message, whatever its type, is a sign of life.
    lastRx.store(clock.wallNanos());
    if (buf[0] == msgPacket && *n > 1) {
      rx.fetch_add(*n - 1, std::memory_order_relaxed);
      (void)dev->Write(std::span<const uint8_t>(buf.data() + 1, *n - 1));
    }
  }
  linkDown(l);
}

void Tunnel::readDev() {
  // The packet is read one byte into the buffer so the message type can be
  // put in front of it without a copy.
  std::array<uint8_t, 1 + kLinkBufferSize> buf;
  for (;;) {
    auto n = dev->Read(std::span<uint8_t>(buf.data() + 1, kLinkBufferSize));
    if (!n) {
      stop(kStopAdapterClosed);
      return;
    }
    if (*n == 0 || *n > kMaxPacket) continue;
    std::shared_ptr<clink> l = currentLink();
    if (!l) continue;
    tx.fetch_add(*n, std::memory_order_relaxed);
    buf[0] = msgPacket;
    if (l->writeRaw(std::span<const uint8_t>(buf.data(), *n + 1))) linkDown(l);
  }
}

}  // namespace quorlen
