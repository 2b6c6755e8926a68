/*
 * Reads an interface's state back from the kernel and builds packets and sockets for the adapter
 * tests. Every interface query goes through query, which opens a short-lived UDP socket, fills an
 * ifreq with the name and makes one ioctl; each public function then reads the union member that
 * fits its request. Other helpers count this process's descriptors and poll a thread's state
 * through /proc. readMatching reads from a Device on a thread of its own, with a timeout that
 * closes the device. The rest build raw IPv4/UDP packets and bind UDP sockets. Failures carry
 * errno through errnoError.
 */
#include "kernel_view.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "util/fd.h"

namespace quorlen::adaptertest {
namespace {

Result<ifreq> query(const std::string& name, unsigned long request) {
  // The socket only serves as a handle for the interface ioctls. UniqueFd closes it on every
  // return path.
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return errnoError(errno);
  ifreq r;
  std::memset(&r, 0, sizeof r);
  // The struct is zeroed first and at most IFNAMSIZ-1 characters are copied, so the name always
  // ends in a NUL. Longer names are cut short.
  std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(sock.get(), request, &r) < 0) return errnoError(errno);
  return r;
}

}  // namespace

Result<std::string> ifAddr(const std::string& name, unsigned long request) {
  auto r = query(name, request);
  if (!r) return r.error();
  sockaddr_in sin;
  // memcpy copies the sockaddr_in out of the union's generic sockaddr instead of casting a pointer
  // to it.
  std::memcpy(&sin, &r->ifr_addr, sizeof sin);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
  return std::string(text);
}

Result<int> ifMtu(const std::string& name) {
  auto r = query(name, SIOCGIFMTU);
  if (!r) return r.error();
  return r->ifr_mtu;
}

Result<int> ifFlags(const std::string& name) {
  auto r = query(name, SIOCGIFFLAGS);
  if (!r) return r.error();
  // ifr_flags is a short. Going through uint16_t stops a set high bit from turning the result
  // negative.
  return static_cast<int>(static_cast<uint16_t>(r->ifr_flags));
}

Result<std::pair<int, std::array<uint8_t, 6>>> ifHwAddr(const std::string& name) {
  auto r = query(name, SIOCGIFHWADDR);
  if (!r) return r.error();
  std::array<uint8_t, 6> mac;
  // The first six bytes of sa_data: the MAC for an Ethernet (TAP) interface, and whatever the
  // kernel leaves there for TUN.
  std::memcpy(mac.data(), r->ifr_hwaddr.sa_data, mac.size());
  return std::make_pair(static_cast<int>(r->ifr_hwaddr.sa_family), mac);
}

bool ifExists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

int openFdCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      // Skips the "." and ".." entries.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    // The open directory stream has its own descriptor in this listing, so one is subtracted. If
    // opendir fails, the count is 0.
    --n;  // the directory stream itself
  }
  return n;
}

bool waitThreadAsleep(pid_t tid, std::chrono::milliseconds timeout) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The kernel offers no wait for another thread's state; look a bounded
  // number of times.
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    // The stat line reads "pid (comm) state ...". comm may itself contain spaces or ')', so the
    // state is found two characters after the last ')'.
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto paren = stat.rfind(')');
    // 'S' is an interruptible sleep, the state of a thread blocked in a read.
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

std::optional<std::vector<uint8_t>> readMatching(Device& dev,
                                                 const std::function<bool(const std::vector<uint8_t>&)>& match,
                                                 std::chrono::milliseconds timeout) {
  // Capturing dev and match by reference relies on reader.get() below waiting for this task on
  // every path before the function returns.
  auto reader = std::async(std::launch::async, [&]() -> std::optional<std::vector<uint8_t>> {
    std::vector<uint8_t> buf(2048);
    for (int i = 0; i < 200; ++i) {
      auto n = dev.Read(buf);
      // Any failed read, including one ended by Close, stops the search with no result.
      if (!n) return std::nullopt;
      std::vector<uint8_t> pkt(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      if (match(pkt)) return pkt;
    }
    return std::nullopt;
  });
  // Closing the device is what ends a Read that is still blocked, so that get() below returns
  // instead of waiting indefinitely.
  if (reader.wait_for(timeout) != std::future_status::ready) dev.Close();
  return reader.get();
}

std::vector<uint8_t> udpPacket(Ip4 src, uint16_t srcPort, Ip4 dst, uint16_t dstPort, const std::string& payload) {
  const size_t total = 20 + 8 + payload.size();
  std::vector<uint8_t> p(total, 0);
  // 0x45 means IP version 4 with a 5-word (20-byte) header. Identification, flags and fragment
  // offset stay zero. The UDP checksum stays zero, which means no checksum.
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;  // TTL
  p[9] = IPPROTO_UDP;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  uint32_t sum = 0;
  // One's-complement sum of the ten 16-bit header words while the checksum field is still zero.
  // The carries are folded back into 16 bits and the result is inverted.
  for (int i = 0; i < 20; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  const size_t udpLen = 8 + payload.size();
  p[20] = static_cast<uint8_t>(srcPort >> 8);
  p[21] = static_cast<uint8_t>(srcPort);
  p[22] = static_cast<uint8_t>(dstPort >> 8);
  p[23] = static_cast<uint8_t>(dstPort);
  p[24] = static_cast<uint8_t>(udpLen >> 8);
  p[25] = static_cast<uint8_t>(udpLen);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

Result<UniqueFd> boundUdpSocket(Ip4 addr, uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errnoError(errno);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  std::memcpy(&sin.sin_addr, addr.data(), 4);
  // Binding fails when addr is not assigned in this namespace, for example on an adapter that has
  // not been configured yet.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0) return errnoError(errno);
  return fd;
}

}  // namespace quorlen::adaptertest
