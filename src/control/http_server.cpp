// The only file that uses the HTTP library: it turns bytes on a connection
// into ControlRequest values and ControlResponse values back into bytes.
//
// Per request: read the header (no body limit on that parser, so any
// Content-Length gets as far as the dispatcher), dispatch on the header alone,
// and only for an admitted request read the body, refusing a declared length
// over kMaxBodyBytes before reading and capping chunked bodies as they arrive.
// A body left unread ends the connection after the answer.
#include "control/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <ctime>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace quorlen {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// As large as a browser could ever send; only a misbehaving client reaches it.
constexpr uint32_t kHeaderLimit = 1 << 20;
// How long a connection that is closed with request bytes still unread waits
// for the peer to hang up, so the answer is not lost to a reset.
constexpr int64_t kLingerMs = 500;
constexpr int kMaxAcceptBackoffMs = 1000;

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

bool isParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool expectsContinue(const ControlRequest& req) {
  const std::string* e = req.header("Expect");
  return e && equalFold(*e, "100-continue");
}

}  // namespace

struct HttpServer::Impl {
  struct Conn {
    int fd = -1;        // -1 once the thread no longer uses the number; guarded by mu
    bool done = false;  // guarded by mu
    std::thread th;
  };

  asio::io_context ioc;  // needed by the sockets; never run: all I/O blocks
  UniqueFd listener;
  Dispatcher dispatch;
  Waker waker;
  std::thread acceptor;
  bool started = false;

  mutable std::mutex mu;
  std::list<Conn> conns;
  bool stopping = false;

  void acceptLoop();
  void launch(int fd);
  void reapLocked();
  void serveConn(Conn* c);
  void serveRequests(tcp::socket& sock);
  bool answer(tcp::socket& sock, unsigned version, bool head, bool close, ControlResponse resp);
  void lingerClose(tcp::socket& sock);
};

void HttpServer::Impl::acceptLoop() {
  int backoffMs = 0;
  for (;;) {
    WaitResult w = waitFd(listener.get(), POLLIN, waker, -1);
    if (w != WaitResult::Ready) return;
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: wait for connections to end, then retry.
        backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, kMaxAcceptBackoffMs);
        if (waitFd(waker.fd(), POLLIN, waker, backoffMs) == WaitResult::Woken) return;
        continue;
      }
      return;
    }
    backoffMs = 0;
    launch(fd);
  }
}

void HttpServer::Impl::reapLocked() {
  for (auto it = conns.begin(); it != conns.end();) {
    if (it->done) {
      if (it->th.joinable()) it->th.join();  // the thread no longer takes mu
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void HttpServer::Impl::launch(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::lock_guard lock(mu);
  reapLocked();
  if (stopping) {
    ::close(fd);
    return;
  }
  Conn& c = conns.emplace_back();
  c.fd = fd;
  try {
    c.th = std::thread([this, conn = &c] { serveConn(conn); });
  } catch (const std::system_error&) {
    // No thread to be had: drop this connection, keep serving the others.
    ::close(fd);
    conns.pop_back();
  }
}

void HttpServer::Impl::serveConn(Conn* c) {
  int fd;
  {
    std::lock_guard lock(mu);
    fd = c->fd;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  tcp::socket sock(ioc);
  beast::error_code ec;
  sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (!ec) serveRequests(sock);
  {
    std::lock_guard lock(mu);
    c->fd = -1;  // from here on stop() leaves the number alone
    c->done = true;
  }
  if (ec) {
    ::close(fd);
  } else {
    sock.close(ec);
  }
}

void HttpServer::Impl::serveRequests(tcp::socket& sock) {
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> p;
    p.header_limit(kHeaderLimit);
    p.body_limit(boost::none);  // the Content-Length is judged after dispatch
    beast::error_code ec;
    http::read_header(sock, buf, p, ec);
    if (ec) {
      if (!isParseError(ec)) return;  // the peer closed or the socket failed
      bool tooBig = ec == http::error::header_limit;
      answer(sock, 11, false, true,
             plainError(tooBig ? 431 : 400, tooBig ? "431 Request Header Fields Too Large" : "400 Bad Request"));
      lingerClose(sock);
      return;
    }

    auto& msg = p.get();
    ControlRequest req;
    req.method.assign(msg.method_string());
    req.setTarget(msg.target());
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    const unsigned version = msg.version();
    const bool head = req.method == "HEAD";
    bool close = !msg.keep_alive();
    bool unread = !p.is_done();

    Dispatch d = dispatch(req);
    ControlResponse resp;
    if (!d.handler) {
      resp = std::move(d.refusal);
    } else {
      if (unread) {
        if (p.content_length() && *p.content_length() > kMaxBodyBytes) {
          req.bodyTooLarge = true;
        } else {
          if (version >= 11 && expectsContinue(req)) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::write(sock, asio::buffer(kContinue.data(), kContinue.size()), ec);
            if (ec) return;
          }
          p.body_limit(kMaxBodyBytes);  // counts chunked bodies as they arrive
          http::read(sock, buf, p, ec);
          if (ec == http::error::body_limit) {
            req.bodyTooLarge = true;
          } else if (ec) {
            if (!isParseError(ec)) return;
            answer(sock, version, false, true, plainError(400, "400 Bad Request"));
            lingerClose(sock);
            return;
          } else {
            req.body = std::move(msg.body());
            unread = false;
          }
        }
      }
      try {
        d.handler(req, resp);
      } catch (const std::exception&) {
        // A handler fault costs this connection, not the process.
        return;
      }
    }
    if (unread) close = true;
    if (!answer(sock, version, head, close, std::move(resp))) return;
    if (close) {
      if (unread) {
        lingerClose(sock);
      } else {
        sock.shutdown(tcp::socket::shutdown_send, ec);
      }
      return;
    }
  }
}

bool HttpServer::Impl::answer(tcp::socket& sock, unsigned version, bool head, bool close, ControlResponse resp) {
  http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
  for (const auto& [name, value] : resp.headers) res.insert(name, value);
  if (res.find(http::field::date) == res.end()) res.set(http::field::date, httpDate());
  res.content_length(resp.body.size());
  res.keep_alive(!close);
  if (!head) res.body() = std::move(resp.body);
  http::response_serializer<http::string_body> sr{res};
  beast::error_code ec;
  if (head) {
    http::write_header(sock, sr, ec);
  } else {
    http::write(sock, sr, ec);
  }
  return !ec;
}

void HttpServer::Impl::lingerClose(tcp::socket& sock) {
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  waitFd(sock.native_handle(), POLLRDHUP, waker, kLingerMs);
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() { stop(); }

Error HttpServer::start(UniqueFd listener, Dispatcher dispatch) {
  if (impl_->started) return Error::New("http server already started");
  if (::listen(listener.get(), SOMAXCONN) < 0) return errnoError(errno);
  if (Error err = setNonBlocking(listener.get())) return err;
  impl_->started = true;
  impl_->listener = std::move(listener);
  impl_->dispatch = std::move(dispatch);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
  return {};
}

void HttpServer::stop() {
  impl_->waker.wake();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    for (auto& c : impl_->conns) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  // Only the acceptor changed the list, and it has ended.
  for (auto& c : impl_->conns) {
    if (c.th.joinable()) c.th.join();
  }
  impl_->conns.clear();
  impl_->listener.reset();
}

size_t HttpServer::openConnections() const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& c : impl_->conns) n += c.done ? 0 : 1;
  return n;
}

}  // namespace quorlen
