/*
 * Tracks a room's members plus learned MAC addresses and granted IPv4 addresses, and picks each
 * packet's receivers from them, learning MAC sources as frames pass.
 */
#include "refservice/relay_room.h"

#include <algorithm>

#include "refservice/wire.h"

namespace quorlen::refsvc {
namespace {
uint64_t mac(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 6; ++i) v = v << 8 | p[i];
  return v;
}
bool groupMac(const uint8_t* p) { return (p[0] & 1) != 0; }  // broadcast and multicast
}  // namespace

void RelayRoom::add(Link* link) {
  if (std::find(members_.begin(), members_.end(), link) == members_.end()) members_.push_back(link);
  // Only TUN links with a granted address enter the IP table; a later link with the same address
  // replaces the earlier one.
  if (!link->grant.tap && link->grant.ip != 0) ips_[link->grant.ip] = link;
}

void RelayRoom::remove(Link* link) {
  std::erase(members_, link);
  // Dropping every entry that points at the link means it can never again be returned as a
  // receiver.
  std::erase_if(macs_, [link](const auto& kv) { return kv.second == link; });
  std::erase_if(ips_, [link](const auto& kv) { return kv.second == link; });
}

void RelayRoom::flood(const Link& from, bool tap, std::vector<Link*>& out) const {
  for (Link* m : members_) {
    if (m != &from && m->grant.tap == tap) out.push_back(m);
  }
}

void RelayRoom::receivers(Link& from, const uint8_t* packet, size_t len, std::vector<Link*>& out) {
  out.clear();
  if (from.grant.tap) {
    if (len < 14) return;
    const uint8_t* dst = packet;
    const uint8_t* src = packet + 6;
    if (!groupMac(src)) {
      uint64_t s = mac(src);
      auto it = macs_.find(s);
      if (it != macs_.end()) {
        // A known source seen from another link moves to that link, so the latest sender of an
        // address wins.
        it->second = &from;
      } else if (macs_.size() < kMaxLearned) {
        macs_.emplace(s, &from);
      }
    }
    if (!groupMac(dst)) {
      auto it = macs_.find(mac(dst));
      if (it != macs_.end()) {
        // A frame whose destination was learned on the sender itself reaches nobody.
        if (it->second != &from && it->second->grant.tap) out.push_back(it->second);
        return;
      }
    }
    flood(from, true, out);
    return;
  }
  if (len < 1) return;
  int version = packet[0] >> 4;
  if (version == 6) {
    flood(from, false, out);
    return;
  }
  if (version != 4 || len < 20) return;
  uint32_t dst = readBE32(packet + 16);
  uint32_t hostMask = from.grant.prefix >= 32 ? 0 : (from.grant.prefix <= 0 ? ~0u : ~0u >> from.grant.prefix);
  bool roomBroadcast = hostMask != 0 && (dst & ~hostMask) == (from.grant.ip & ~hostMask) && (dst & hostMask) == hostMask;
  if (dst == 0xffffffffu || (dst >> 28) == 0xe || roomBroadcast) {
    flood(from, false, out);
    return;
  }
  auto it = ips_.find(dst);
  if (it != ips_.end() && it->second != &from) out.push_back(it->second);
}

}  // namespace quorlen::refsvc
