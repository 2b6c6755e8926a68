#pragma once
// One room's switch: which members receive a packet one member sent.
//
// TAP members send Ethernet frames: source addresses are learned per link;
// a frame to a learned unicast address goes to that member alone, any other
// frame (broadcast, multicast, unknown) to all other TAP members.
// TUN members send IP packets: an IPv4 packet goes to the member granted its
// destination address; IPv4 broadcast (the room's or the limited one),
// multicast and IPv6 go to all other TUN members; unknown unicast is dropped.
// Members of the other mode never receive a packet: a room is meant to hold
// one mode, and no frame is translated between the two.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "refservice/link.h"

namespace quorlen::refsvc {

// Counted by the endpoint's thread, read by anyone.
struct RoomCounters {
  std::string server;
  std::string room;
  std::atomic<uint64_t> rxPackets{0};  // packet messages received from members
  std::atomic<uint64_t> rxBytes{0};    // their payload bytes
  std::atomic<uint64_t> txPackets{0};  // copies sent to members
  std::atomic<uint64_t> txBytes{0};
  std::atomic<uint64_t> dropped{0};    // packets with no receiver, or not deliverable
};

class RelayRoom {
 public:
  explicit RelayRoom(std::shared_ptr<RoomCounters> counters) : counters_(std::move(counters)) {}

  void add(Link* link);
  void remove(Link* link);
  bool empty() const { return members_.empty(); }
  const std::vector<Link*>& members() const { return members_; }
  RoomCounters& counters() { return *counters_; }

  // Fills `out` (cleared first) with the receivers of `packet` (the message
  // body after the type byte) sent by `from`, learning from it on the way.
  void receivers(Link& from, const uint8_t* packet, size_t len, std::vector<Link*>& out);

 private:
  static constexpr size_t kMaxLearned = 4096;  // a flood of forged sources cannot grow the table past this

  void flood(const Link& from, bool tap, std::vector<Link*>& out) const;

  std::shared_ptr<RoomCounters> counters_;
  std::vector<Link*> members_;
  std::unordered_map<uint64_t, Link*> macs_;
  std::unordered_map<uint32_t, Link*> ips_;
};

}  // namespace quorlen::refsvc
