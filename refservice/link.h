#pragma once
// One client's data link as the endpoint keeps it. The endpoint drives it:
// it feeds received bytes in, takes whole messages out, and sends messages
// with `send`. Links never call back into the endpoint.
#include <cstddef>
#include <cstdint>
#include <string>

#include "refservice/session_directory.h"

namespace quorlen::refsvc {

class RelayRoom;

enum class Phase { Handshake, AwaitAuth, Up };

// What reading a link gave.
enum class ReadStatus { Message, WouldBlock, Closed };

class Link {
 public:
  virtual ~Link() = default;
  virtual bool stream() const = 0;  // TLS (true) or DTLS (false)
  // Sends one message (type byte and body). False when the link is broken;
  // a message dropped for lack of room counts as sent.
  virtual bool send(const uint8_t* msg, size_t n) = 0;
  // A close_notify, as far as the transport can still deliver one.
  virtual void farewell() = 0;

  Phase phase = Phase::Handshake;
  bool dead = false;          // marked for removal at the end of the current event
  int64_t startMs = 0;        // monotonic
  int64_t handshakeMs = 0;    // when the handshake finished
  int64_t lastRxMs = 0;       // last bytes from the client
  int64_t lastTxMs = 0;       // last message to the client
  uint64_t session = 0;       // once Up
  SessionGrant grant;         // once Up
  RelayRoom* room = nullptr;  // once Up
  uint64_t droppedSends = 0;  // messages dropped for a full send queue
};

}  // namespace quorlen::refsvc
