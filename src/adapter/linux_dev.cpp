/*
 * Creates and drives a Linux TUN/TAP interface. openLinux opens the clone device, asks TUNSETIFF
 * for a TAP or TUN interface named by the kernel, tries to make the descriptor non-blocking and
 * wraps it in linuxDev. Read and Write each hold a SharedFd use, so Close can mark the descriptor
 * closed while calls are in flight. Every wait also watches the Waker that Close fires, so a
 * blocked call returns the closed error. Configure sets address, netmask, MTU and the up flags
 * through a separate datagram socket.
 */
#include "adapter/linux_dev.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorlen {
namespace {

constexpr const char* kCloneDevice = "/dev/net/tun";
constexpr uint16_t kLinkUp = IFF_UP | IFF_RUNNING;

// A zeroed request record naming the interface (at most 15 bytes, so the
// name always ends in a zero byte).
ifreq requestFor(const std::string& name) {
  ifreq r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
  return r;
}

void setInetAddr(ifreq& r, uint32_t addrNetOrder) {
  sockaddr_in sin;
  std::memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addrNetOrder;
  std::memcpy(&r.ifr_addr, &sin, sizeof sin);
}

Error closedError(const char* op) { return wrap(std::string(op) + " " + kCloneDevice, errDeviceClosed()); }

Error opError(const char* op, int err) { return wrap(std::string(op) + " " + kCloneDevice, errnoError(err)); }

}  // namespace

uint32_t ipv4Of(std::span<const uint8_t> ip) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const uint8_t* v4 = nullptr;
  if (ip.size() == 4) {
    v4 = ip.data();
  } else if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMappedPrefix)) {
    v4 = ip.data() + 12;
  }
  uint32_t addr = 0;
  if (v4) std::memcpy(&addr, v4, 4);
  return addr;
}

uint32_t prefixMask(int64_t prefix) {
  // This also avoids shifting by 32, which is undefined for a 32-bit value when prefix is 0.
  if (prefix <= 0 || prefix > 32) return 0;
  // For example, prefix 24: 0xffffffff << 8 = 0xffffff00, in network order 255.255.255.0.
  return htonl(uint32_t{0xffffffff} << (32 - prefix));
}

linuxDev::linuxDev(int fd, std::string name, std::string mode, bool nonBlocking)
    : f(fd), name(std::move(name)), mode(std::move(mode)), pollFirst_(!nonBlocking) {}

Error linuxDev::ioctl(int fd, unsigned long request, ifreq& req) {
  if (::ioctl(fd, request, &req) < 0) return errnoError(errno);
  return {};
}

Result<std::shared_ptr<Device>> openLinux(std::string_view mode) {
  int fd = ::open(kCloneDevice, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    Error cause = errnoError(errno);
    return Error::WithCause("open /dev/net/tun: " + cause.text() + " (run as root or grant CAP_NET_ADMIN)", cause);
  }
  ifreq r = requestFor("quorl%d");
  // IFF_NO_PI means each read and write carries the bare packet or frame without a 4-byte header.
  r.ifr_flags = static_cast<short>(mode == "tap" ? (IFF_TAP | IFF_NO_PI) : (IFF_TUN | IFF_NO_PI));
  if (Error err = linuxDev::ioctl(fd, TUNSETIFF, r)) {
    ::close(fd);
    std::string text = "TUNSETIFF(" + std::string(mode) + "): " + err.text();
    // Where anyone may open the clone device (the usual desktop set-up), a
    // missing privilege shows here rather than at the open: say what to do.
    if (const int* code = as<int>(err); code && *code == EPERM) text += " (run as root or grant CAP_NET_ADMIN)";
    return Error::New(text);
  }
  // The kernel writes the chosen name back into the record; trailing zero bytes are trimmed, so
  // quorl%d comes back as, for example, quorl0.
  size_t len = IFNAMSIZ;
  while (len > 0 && r.ifr_name[len - 1] == '\0') --len;
  // Failure here is tolerated: the device then waits for readability before each read.
  bool nonBlocking = setNonBlocking(fd).ok();
  auto dev = std::make_shared<linuxDev>(fd, std::string(r.ifr_name, len), std::string(mode), nonBlocking);
  // Without its wake-up event Close could not end a waiting Read; the
  // interface goes away with dev.
  if (dev->wakerFd() < 0) return wrap("eventfd", errnoError(errno));
  return std::shared_ptr<Device>(std::move(dev));
}

Error linuxDev::Close() {
  // Only the first Close succeeds; waking afterwards ends any Read or Write waiting in waitFd.
  if (!f.close()) return wrap(std::string("close ") + kCloneDevice, errDeviceClosed());
  waker_.wake();
  return {};
}

Result<size_t> linuxDev::Read(std::span<uint8_t> buf) {
  // Holding use keeps the descriptor number from being released until this call returns.
  auto use = f.use();
  if (!use) return closedError("read");
  bool wait = pollFirst_;
  for (;;) {
    if (wait) {
      // No timeout; Woken means Close ran, so the read reports the closed error.
      switch (waitFd(f.get(), POLLIN, waker_, -1)) {
        case WaitResult::Woken:
          return closedError("read");
        case WaitResult::Failed:
          return opError("read", errno);
        case WaitResult::Ready:
        case WaitResult::Timeout:
          break;
      }
    }
    ssize_t n = ::read(f.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    int err = errno;
    if (err == EINTR) continue;
    // EAGAIN on a non-blocking descriptor means no packet yet: wait, then read again.
    if (err != EAGAIN) return opError("read", err);
    wait = true;
  }
}

Result<size_t> linuxDev::Write(std::span<const uint8_t> pkt) {
  auto use = f.use();
  if (!use) return closedError("write");
  for (;;) {
    ssize_t n = ::write(f.get(), pkt.data(), pkt.size());
    if (n >= 0) return static_cast<size_t>(n);
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN) return opError("write", err);
    // This waits only after the write was refused, so a writable descriptor never costs a poll.
    switch (waitFd(f.get(), POLLOUT, waker_, -1)) {
      case WaitResult::Woken:
        return closedError("write");
      case WaitResult::Failed:
        return opError("write", errno);
      case WaitResult::Ready:
      case WaitResult::Timeout:
        break;
    }
  }
}

// Five requests on a control socket of our own, each on a fresh record; the
// first failure ends it and leaves what was set before in place.
Error linuxDev::Configure(std::span<const uint8_t> ip, int64_t prefix, int64_t mtu) {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return errnoError(errno);

  ifreq r = requestFor(name);
  setInetAddr(r, ipv4Of(ip));
  if (Error err = ioctl(sock.get(), SIOCSIFADDR, r)) return wrap("set address", err);

  r = requestFor(name);
  setInetAddr(r, prefixMask(prefix));
  if (Error err = ioctl(sock.get(), SIOCSIFNETMASK, r)) return wrap("set netmask", err);

  r = requestFor(name);
  // The MTU is cut to its low 32 bits: 1500 stays 1500, and 4294968796 becomes 1500.
  r.ifr_mtu = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(mtu)));
  if (Error err = ioctl(sock.get(), SIOCSIFMTU, r)) return wrap("set mtu", err);

  r = requestFor(name);
  // Flags are read first so that setting UP and RUNNING keeps the others; this failure comes back
  // unwrapped.
  if (Error err = ioctl(sock.get(), SIOCGIFFLAGS, r)) return err;
  r.ifr_flags = static_cast<short>(static_cast<uint16_t>(r.ifr_flags) | kLinkUp);
  if (Error err = ioctl(sock.get(), SIOCSIFFLAGS, r)) return wrap("link up", err);
  return {};
}

}  // namespace quorlen
