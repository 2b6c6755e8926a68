#pragma once
// Helpers for data-link tests against the loopback peers of tests/linkpeer.
#include <dirent.h>

#include <chrono>
#include <string>

#include "linkpeer/link_peer.h"
#include "tunnel/link.h"

namespace quorlen::linktest {

inline const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Short limits so that failures that wait for a deadline take a second, not five.
inline LinkTimings fastTimings() {
  LinkTimings t;
  t.dtlsHandshake = std::chrono::milliseconds(3000);
  t.tlsHandshake = std::chrono::milliseconds(3000);
  t.authReply = std::chrono::milliseconds(800);
  t.write = std::chrono::milliseconds(3000);
  return t;
}

inline LinkGrant grantFor(const linkpeer::LinkPeer& peer, std::string session = "1a2b3c") {
  return LinkGrant{std::move(session), kKeyHex, peer.cert().sha256Hex, peer.addr()};
}

inline linkpeer::PeerOptions tlsOnly(linkpeer::Reply reply = linkpeer::Reply::Accept) {
  linkpeer::PeerOptions o;
  o.udp = false;
  o.tlsReply = reply;
  return o;
}

// Open descriptors of this process.
inline int countFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace quorlen::linktest
