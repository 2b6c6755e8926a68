/*
 * A test HTTP client that talks to a server over a loopback TCP socket, plus two socket helpers.
 * RawClient connects once in its constructor, and send writes the given bytes unchanged. read
 * pulls data through fill into buf_ until a blank line ends a header block, parses the status and
 * headers, collects 1xx answers in interim, then takes Content-Length bytes as the body. Bytes
 * past that response stay in buf_ for the next read, and closedByPeer treats any such bytes as
 * proof the connection is still open. listenLoopback binds a loopback socket on a port the system
 * picks, and openFdCount counts the entries under /proc/self/fd.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "control/http_message.h"

namespace quorlen::testing {

// Returns the first match, comparing names without regard to case, so "content-length" finds
// "Content-Length". An absent header and an empty value both give "".
std::string RawResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

// Counts every match, so a test can see a header that was sent twice.
size_t RawResponse::headerCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& h : headers) n += equalFold(h.first, name) ? 1 : 0;
  return n;
}

// fd_ is set only when connect succeeds, so after a failed connect connected() is false. The
// 5-second limits make a silent server end recv or send with an error instead of hanging the test.
RawClient::RawClient(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) fd_ = std::move(fd);
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes writing to a closed peer return an error instead of raising SIGPIPE. A
    // partial send loops on the bytes still left.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Each call appends at most one recv's worth of data. End of stream, an error or the receive
// time-out returns false.
bool RawClient::fill() {
  char tmp[16384];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

std::optional<RawResponse> RawClient::read(bool head, bool stopAtInterim) {
  for (;;) {
    size_t end;
    // A header block can span several receives, so the client keeps filling until CRLF CRLF
    // appears.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string hdr = buf_.substr(0, end);
    // Drops the header block and its four terminating bytes, leaving any body at the front of
    // buf_.
    buf_.erase(0, end + 4);
    RawResponse r;
    size_t lineEnd = hdr.find("\r\n");
    std::string statusLine = hdr.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the code starts at index 9, so at least 12 characters are required.
    // atoi on "200 OK" gives 200.
    if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12) return std::nullopt;
    r.status = std::atoi(statusLine.c_str() + 9);
    // A block with no CRLF is a status line alone and has no header lines.
    size_t pos = lineEnd == std::string::npos ? hdr.size() : lineEnd + 2;
    while (pos < hdr.size()) {
      size_t e = hdr.find("\r\n", pos);
      if (e == std::string::npos) e = hdr.size();
      std::string line = hdr.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = line.find(':');
      // One header line without a colon makes the whole read fail.
      if (colon == std::string::npos) return std::nullopt;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    // A 1xx answer is recorded and the loop reads the next header block. With stopAtInterim set,
    // it is returned instead, with an empty body because it has no Content-Length.
    if (r.status >= 100 && r.status < 200 && !stopAtInterim) {
      interim.push_back(r.status);
      continue;
    }
    if (!head) {
      // A missing Content-Length reads as 0, so a chunked body is not consumed and stays in buf_.
      size_t len = static_cast<size_t>(std::strtoull(r.header("Content-Length").c_str(), nullptr, 10));
      while (buf_.size() < len) {
        if (!fill()) return std::nullopt;
      }
      r.body = buf_.substr(0, len);
      buf_.erase(0, len);
    }
    return r;
  }
}

// Unread bytes in buf_ mean the peer has not closed yet. Otherwise one blocking recv waits up to
// the 5-second limit, and a time-out counts as not closed.
bool RawClient::closedByPeer() {
  if (!buf_.empty()) return false;
  char c;
  for (;;) {
    ssize_t n = ::recv(fd_.get(), &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset after the answer also means the server hung up.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
}

// sin_port stays 0 from the zero-initialization, so bind lets the system choose the port, and
// getsockname reads it back. If bind fails, an empty descriptor is returned and *port is left
// unchanged.
UniqueFd listenLoopback(uint16_t* port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return {};
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// The count includes "." and ".." and the descriptor opendir holds, so only the difference between
// two counts is meaningful. The result is 0 when the directory cannot be opened.
int openFdCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace quorlen::testing
