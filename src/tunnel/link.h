#pragma once
// The data link: one authenticated DTLS (preferred) or TLS connection to the
// room server's data address, carrying the tunnel's messages.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tunnel/ssl_conn.h"
#include "tunnel/wire.h"
#include "util/result.h"

namespace quorlen {

// What dialing needs of a session grant (the join record's session, key,
// cert_sha256 and data_addr).
struct LinkGrant {
  std::string session;     // hexadecimal, at most 64 bits
  std::string key;         // hexadecimal, 32 bytes expected
  std::string certSha256;  // hexadecimal SHA-256 of the endpoint's certificate
  std::string dataAddr;    // host:port, on UDP and TCP
};

// Time limits of the link. The defaults are the production values; tests
// shorten them.
struct LinkTimings {
  std::chrono::milliseconds dtlsHandshake{5000};  // UDP dial and DTLS handshake together
  std::chrono::milliseconds tlsHandshake{6000};   // TCP connect and TLS handshake together
  std::chrono::milliseconds authReply{5000};      // the endpoint's answer to the authentication
  std::chrono::milliseconds write{10000};         // each writeRaw
};

// The endpoint does not hold the session (reply type 5). Recognise it with
// is(err, errSessionUnknown): callers rejoin the room when they see it.
inline const Error errSessionUnknown = Error::New("session unknown to server");

class clink;

// Dials the grant's data address and authenticates: DTLS first, then TLS.
// Returns errSessionUnknown as soon as either transport answers type 5, and
// "cannot reach the server (DTLS/UDP and TLS/TCP both failed): <TLS cause>"
// when the TLS dial fails too. Key and session are checked before any dial.
Result<std::shared_ptr<clink>> dialLink(const LinkGrant& join, const LinkTimings& timings = {});

// One data-link connection, made by dialLink only and open when handed out.
// writeRaw may be called by several threads at once, read by one thread at a
// time, Close by anyone at any time, more than once.
class clink {
 public:
  clink(const clink&) = delete;
  clink& operator=(const clink&) = delete;

  // Sends one message (type byte and body): one record over DTLS, the 2-byte
  // big-endian length and the message in one write over TLS.
  Error writeRaw(std::span<const uint8_t> msg);
  // Receives one message into buf and returns its length. Over TLS a frame
  // longer than buf fails with errFrameTooLarge without its body being read;
  // a frame of length 0 is a message of length 0.
  Result<size_t> read(std::span<uint8_t> buf);
  // Ends the link for good; a blocked read or write fails.
  void Close();

  // Records that OpenSSL dropped because the socket had no room (DTLS only):
  // lost datagrams, not errors.
  uint64_t droppedWrites() const { return c->droppedRecords(); }

 private:
  friend Result<std::shared_ptr<clink>> dialLink(const LinkGrant&, const LinkTimings&);
  clink(std::unique_ptr<SslConn> conn, bool streamMode, std::string transportName, std::chrono::milliseconds writeLimit);
  // The authentication exchange on a fresh link; closes it on every failure.
  static Result<std::shared_ptr<clink>> authenticate(std::shared_ptr<clink> l, const AuthMessage& auth,
                                                     std::chrono::milliseconds replyWithin);

  std::unique_ptr<SslConn> c;  // the DTLS or TLS connection

 public:
  const bool stream;            // false: DTLS, one message per record; true: TLS, framed
  const std::string transport;  // "dtls" or "tls"

 private:
  std::mutex wmu;                 // serialises writes on c
  std::vector<uint8_t> frameBuf;  // guarded by wmu: the stream frame being sent
  const std::chrono::milliseconds writeLimit;
};

}  // namespace quorlen
