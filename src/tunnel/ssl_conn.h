#pragma once
// One client DTLS or TLS connection on a non-blocking socket, shared by one
// reader and serialised writers.
//
// Locking: every SSL_* call, together with its SSL_get_error and the error
// queue, runs under sslMu; a thread that has to wait for the socket releases
// sslMu and waits in poll on the socket and the closing Waker, so a reader
// blocked in a read never holds up a writer. Writers must be serialised by the
// caller (a stream write that waits for room has to be resumed with the same
// bytes). close() only marks the connection closed and wakes every waiter; the
// SSL object and the socket are released by the last operation to leave, so no
// thread ever uses a freed SSL or a reused descriptor number.
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "tunnel/ssl_bio.h"
#include "tunnel/ssl_ctx.h"
#include "util/fd.h"
#include "util/result.h"

namespace quorlen {

using SteadyTime = std::chrono::steady_clock::time_point;

// Fixed errors of a connection, recognised by identity through the context
// added in front of them ("read tcp 127.0.0.1:4000: i/o timeout").
inline const Error errTimeout = Error::New("i/o timeout");
inline const Error errConnClosed = Error::New("use of closed network connection");
inline const Error errEOF = Error::New("EOF");
inline const Error errUnexpectedEOF = Error::New("unexpected EOF");

struct SslClientConfig {
  SslMode mode = SslMode::Stream;
  PeerCertCheck check;       // the only check of the server's identity
  std::string serverName;    // sent as SNI when not empty; never verified
  bool requireExtendedMasterSecret = false;
  std::string label;         // "udp 127.0.0.1:4000": put in front of I/O errors
};

class SslConn {
 public:
  // Runs the client handshake on a connected non-blocking socket. Fails when
  // the handshake fails, the deadline passes, or the server did not negotiate
  // the Extended Master Secret while it was required. A refusal of the peer
  // check is returned as the check's own error.
  static Result<std::unique_ptr<SslConn>> clientHandshake(UniqueFd fd, SslClientConfig cfg, SteadyTime deadline);

  SslConn(const SslConn&) = delete;
  SslConn& operator=(const SslConn&) = delete;
  ~SslConn();

  SslMode mode() const { return mode_; }
  // Datagram mode: one whole record; a record longer than buf is an error.
  // Stream mode: whatever is available, at least one byte. An empty buf
  // returns 0 at once.
  Result<size_t> read(std::span<uint8_t> buf);
  // Stream mode: exactly buf.size() bytes. EOF before the first byte is
  // errEOF, after it errUnexpectedEOF.
  Error readFull(std::span<uint8_t> buf);
  // Sends data whole: one record in datagram mode, where a send that finds no
  // room in the socket drops the record like any lost datagram and still
  // succeeds (counted in droppedRecords). A stream write that could not finish
  // leaves the stream broken: every later write fails.
  Error write(std::span<const uint8_t> data);

  // A deadline for reads or writes, also for one already waiting; none: wait without limit.
  void setReadDeadline(std::optional<SteadyTime> t);
  void setWriteDeadline(std::optional<SteadyTime> t);

  // Idempotent, from any thread; blocked reads and writes fail with errConnClosed.
  void close();
  bool closed() const { return waker_.woken(); }
  uint64_t droppedRecords() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  // A DTLS retransmission timer fell due while waiting: let OpenSSL resend.
  void retransmit();
  // The datagram data path: socket calls outside sslMu, only the SSL under it.
  Result<size_t> readDatagram(std::span<uint8_t> buf);
  Error writeDatagram(std::span<const uint8_t> data);
  // What an SSL_read that returned no data means, under sslMu: none when it
  // wants more, errEOF at close_notify, otherwise the fatal error.
  Error readFailure(int sslErr, int savedErrno);
  // Sends the datagrams the SSL wrote into dio_.out; a full socket loses them.
  Error sendCaptured();
  SslConn(UniqueFd fd, SslClientConfig cfg);
  Error handshake(SteadyTime deadline);
  bool enter();
  void leave();
  void releaseLocked();
  // Waits for the socket to be ready for `events`, the DTLS timer or the end
  // of a slice; Stop with err set when the deadline or close ended the operation.
  enum class Wait { Retry, Timer, Stop };
  // sliceMs (-1: none) caps the wait without ending the operation.
  Wait waitReady(short events, int64_t deadlineNs, int64_t timerMs, int64_t sliceMs, Error& err);
  Error ioError(const char* op, const Error& cause) const;

  SslMode mode_;
  std::string label_;
  std::string serverName_;
  bool requireEms_;
  std::unique_ptr<PeerCheckSlot> slot_;  // outlives ctx_ and ssl_
  Waker waker_;
  std::atomic<int64_t> readDeadlineNs_{0};  // steady clock; 0: none
  std::atomic<int64_t> writeDeadlineNs_{0};
  std::atomic<uint64_t> dropped_{0};

  std::mutex lifeMu_;  // guards users_, released_ and the release of fd_, ctx_, ssl_
  int users_ = 0;
  bool released_ = false;

  std::mutex sslMu_;  // guards every use of ssl_, and fatal_, writeBroken_
  UniqueFd fd_;
  UniqueSslCtx ctx_;
  UniqueSsl ssl_;
  bool fatal_ = false;  // OpenSSL reported a fatal error: no close_notify
  Error writeBroken_;   // a stream write that could not finish
  DatagramIo dio_;      // modes guarded by sslMu; out also by the writers' serialisation

  // The reader's own (datagram mode): datagrams taken from the socket in
  // one call and fed to the SSL one by one, and whether the SSL may still
  // hold records of an earlier one.
  static constexpr size_t kRxBatch = 8;
  std::unique_ptr<uint8_t[]> rxArea_;  // kRxBatch slots of kMaxDtlsDatagram
  std::array<iovec, kRxBatch> rxIov_{};
  std::array<mmsghdr, kRxBatch> rxMsgs_{};
  size_t rxNext_ = 0;
  size_t rxCount_ = 0;
  bool sslMayHoldRecords_ = true;
};

}  // namespace quorlen
