/*
 * Two custom OpenSSL BIO types are defined here. One is a stream socket BIO that keeps its
 * descriptor in the data pointer and sends with MSG_NOSIGNAL. The other is a filter that, while
 * DatagramIo is feeding, hands the SSL the one datagram in `in`; while capturing, it collects the
 * datagrams the SSL writes into `out`; otherwise it forwards everything to the next BIO. Each
 * method table is built on first use and then shared.
 */
#include "tunnel/ssl_bio.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorlen {
namespace {

// The descriptor is the pointer value itself (see newStreamSocketBio), so nothing is allocated and
// bioDestroy has nothing to free.
int fdOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// The retry flags set on these errors let SSL_get_error report WANT_READ or WANT_WRITE instead of
// a fatal error.
bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == EINPROGRESS; }

int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(fdOf(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && retryable(errno)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(fdOf(b), data, static_cast<size_t>(len), 0);
  if (n < 0 && retryable(errno)) BIO_set_retry_read(b);
  // A zero return means the peer's orderly shutdown; the flag makes BIO_CTRL_EOF report it, and no
  // retry flag is set.
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

int bioPuts(BIO* b, const char* s) {
  int len = 0;
  while (s[len]) ++len;
  return bioWrite(b, s, len);
}

long bioCtrl(BIO* b, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // Any control not listed answers 0.
      return 1;  // nothing is buffered here
    case BIO_C_GET_FD:
      if (ptr) *static_cast<int*>(ptr) = fdOf(b);
      return fdOf(b);
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int bioDestroy(BIO*) { return 1; }

const BIO_METHOD* streamSocketMethod() {
  // Made once and kept for the life of the process, as OpenSSL's own methods are.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "quorlen stream socket");
    // When allocation fails, null is kept in the static, so this and every later call return null,
    // and the newXxxBio functions return null too.
    if (!m) return m;
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_puts(m, bioPuts);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return method;
}

DatagramIo* ioOf(BIO* b) { return static_cast<DatagramIo*>(BIO_get_data(b)); }

// Copying the next BIO's retry flags passes a would-block from the socket up to the SSL.
int passWrite(BIO* b, const char* data, int len) {
  BIO* next = BIO_next(b);
  if (!next) return -1;
  int n = BIO_write(next, data, len);
  BIO_copy_next_retry(b);
  return n;
}

int filterWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  DatagramIo* io = ioOf(b);
  if (len <= 0 || !io || !io->capturing) return passWrite(b, data, len);
  const auto n = static_cast<size_t>(len);
  // Example: out holds 18445 bytes and up to 4 datagrams. After three datagrams of 6000 bytes,
  // used is 18000, so a fourth of 600 bytes would need 18600 and takes the flush path below.
  if (io->count < DatagramIo::kOutMax && io->used + n <= io->out.size()) {
    std::memcpy(io->out.data() + io->used, data, n);
    io->sizes[io->count++] = n;
    io->used += n;
    return len;
  }
  // No room: the kept datagrams go first so the order on the wire stays.
  size_t off = 0;
  for (size_t i = 0; i < io->count; ++i) {
    (void)passWrite(b, reinterpret_cast<const char*>(io->out.data() + off), static_cast<int>(io->sizes[i]));
    off += io->sizes[i];
  }
  io->clearOut();
  BIO_clear_retry_flags(b);
  return passWrite(b, data, len);
}

int filterRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  DatagramIo* io = ioOf(b);
  if (!io || !io->feeding) {
    BIO* next = BIO_next(b);
    if (!next) return -1;
    int n = BIO_read(next, out, len);
    BIO_copy_next_retry(b);
    return n;
  }
  // Once the datagram has been taken, reads signal retry, so SSL_read returns WANT_READ rather
  // than reading the socket.
  if (io->in.empty() || len <= 0) {
    BIO_set_retry_read(b);
    return -1;
  }
  // A datagram longer than the SSL's buffer is cut, as a socket read would cut it.
  size_t n = std::min(io->in.size(), static_cast<size_t>(len));
  std::memcpy(out, io->in.data(), n);
  // `in` is emptied so that the same datagram is delivered only once.
  io->in = {};
  return static_cast<int>(n);
}

// Every control is answered by the next BIO, or 0 when there is none.
long filterCtrl(BIO* b, int cmd, long num, void* ptr) {
  BIO* next = BIO_next(b);
  return next ? BIO_ctrl(next, cmd, num, ptr) : 0;
}

long filterCallbackCtrl(BIO* b, int cmd, BIO_info_cb* fp) {
  BIO* next = BIO_next(b);
  return next ? BIO_callback_ctrl(next, cmd, fp) : 0;
}

const BIO_METHOD* datagramFilterMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "quorlen datagram filter");
    if (!m) return m;
    BIO_meth_set_write(m, filterWrite);
    BIO_meth_set_read(m, filterRead);
    BIO_meth_set_ctrl(m, filterCtrl);
    BIO_meth_set_callback_ctrl(m, filterCallbackCtrl);
    BIO_meth_set_create(m, bioCreate);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return method;
}

}  // namespace

// The BIO only points at io; bioDestroy does not free it.
BIO* newDatagramFilterBio(DatagramIo* io) {
  const BIO_METHOD* m = datagramFilterMethod();
  if (!m) return nullptr;
  BIO* b = BIO_new(m);
  if (b) BIO_set_data(b, io);
  return b;
}

BIO* newStreamSocketBio(int fd) {
  const BIO_METHOD* m = streamSocketMethod();
  if (!m) return nullptr;
  BIO* b = BIO_new(m);
  if (b) BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return b;
}

}  // namespace quorlen
