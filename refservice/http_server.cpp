// The only translation unit that sees Boost.Beast (it compiles slowly).
#include "refservice/http_server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <mutex>
#include <thread>

namespace quorlen::refsvc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Linear scan in arrival order that compares lengths first, then each character after tolower; a
// missing header and one sent empty both give "".
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return v;
  }
  return "";
}

namespace {

// The socket is closed under `mu`, so stop() never shuts down a descriptor
// number that has meanwhile been reused.
struct Conn {
  explicit Conn(asio::io_context& io) : sock(io) {}
  std::thread thread;
  std::mutex mu;
  tcp::socket sock;  // closed under mu
  // Set by the connection thread as its last step, after the socket is closed; reapLocked joins
  // only such threads, so its join never waits on a live connection.
  std::atomic<bool> done{false};
};

HttpResponse plainError(int status, const char* text) {
  HttpResponse r;
  r.status = status;
  r.contentType = "application/json";
  r.body = std::string("{\"error\":\"") + text + "\"}";
  return r;
}

bool writeResponse(tcp::socket& sock, const HttpResponse& r, unsigned version, bool keepAlive, bool head) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  res.set(http::field::server, "quorlen-refservice");
  res.set(http::field::content_type, r.contentType);
  for (const auto& [k, v] : r.headers) res.set(k, v);
  res.body() = r.body;
  res.keep_alive(keepAlive);
  // prepare_payload sets Content-Length from the full body before a HEAD clears it, so a HEAD
  // answer announces the length its GET would send.
  res.prepare_payload();
  if (head) res.body().clear();
  beast::error_code ec;
  if (head) {
    http::response_serializer<http::string_body> sr{res};
    http::write_header(sock, sr, ec);
  } else {
    http::write(sock, res, ec);
  }
  return !ec;
}

void serveConnection(tcp::socket& sock, const HttpHandler& handler) {
  // Idle keep-alive connections and stalled peers end after a while.
  timeval tv{30, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // One buffer serves the whole connection, so bytes read past one request, such as a pipelined
  // next one, stay for the next header read.
  beast::flat_buffer buf;
  for (;;) {
    beast::error_code ec;
    http::request_parser<http::empty_body> hp;
    // A header block over 16 KiB fails the read and ends the connection without an answer.
    hp.header_limit(16 * 1024);
    http::read_header(sock, buf, hp, ec);
    if (ec) return;
    const auto& h = hp.get();
    const unsigned version = h.version();
    // Judged from the header alone: Content-Length 70000 exceeds kMaxBody (65536), so a 413 goes
    // out and the connection ends.
    if (hp.content_length() && *hp.content_length() > HttpServer::kMaxBody) {
      writeResponse(sock, plainError(413, "request body too large"), version, false, false);
      return;  // the body is never read
    }
    http::request_parser<http::string_body> p{std::move(hp)};
    p.body_limit(HttpServer::kMaxBody);  // also caps chunked bodies
    http::read(sock, buf, p, ec);
    // A chunked body carries no Content-Length, so its cap shows up here, during the read.
    if (ec == http::error::body_limit) {
      writeResponse(sock, plainError(413, "request body too large"), version, false, false);
      return;
    }
    if (ec) return;
    auto msg = p.release();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    // The handler sees HEAD as GET; the head flag keeps the body off the wire.
    const bool head = req.method == "HEAD";
    if (head) req.method = "GET";
    HttpResponse res = handler(req);
    const bool keep = msg.keep_alive();
    // The loop ends after a failed write, or when the request did not ask for keep-alive.
    if (!writeResponse(sock, res, version, keep, head) || !keep) break;
  }
  beast::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  HttpHandler handler;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptThread;
  std::mutex mu;
  std::list<std::unique_ptr<Conn>> conns;  // guarded by mu

  // Called with mu held; it joins finished threads and frees their Conns.
  void reapLocked() {
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  void acceptLoop() {
    while (!stopping.load()) {
      beast::error_code ec;
      // The Conn exists before accept, so the connection lands directly in its socket.
      auto c = std::make_unique<Conn>(io);
      acceptor.accept(c->sock, ec);
      if (ec) {
        // stop() shuts the acceptor down, which makes accept fail; with stopping set, that ends
        // the loop.
        if (stopping.load()) return;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));  // out of fds: let some close
        continue;
      }
      std::lock_guard lk(mu);
      reapLocked();
      // Over the limit, c is destroyed at continue, and the new socket is closed with it.
      if (conns.size() >= kMaxConnections) continue;  // closed at once
      Conn* raw = c.get();
      // The thread holds a raw pointer; conns keeps owning the Conn until reapLocked sees done or
      // stop joins the thread.
      raw->thread = std::thread([this, raw] {
        serveConnection(raw->sock, handler);
        std::lock_guard clk(raw->mu);
        beast::error_code ignored;
        raw->sock.close(ignored);
        raw->done.store(true);
      });
      conns.push_back(std::move(c));
    }
  }
};

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& host, uint16_t port) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  tcp::resolver resolver{impl->io};
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service,
                                  ec);
  // Passive resolution with a numeric port; only the first endpoint found is used.
  if (ec || results.empty()) return Error::New("resolve " + host + ": " + ec.message());
  tcp::endpoint ep = results.begin()->endpoint();
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(128, ec);
  if (ec) return Error::New("listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
  // With port 0, this reads back the port the kernel chose.
  impl->port = impl->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

void HttpServer::serve(HttpHandler handler) {
  // A second call, or any call after stop(), does nothing.
  if (impl_->acceptThread.joinable() || impl_->stopping.load()) return;
  impl_->handler = std::move(handler);
  Impl* raw = impl_.get();
  impl_->acceptThread = std::thread([raw] { raw->acceptLoop(); });
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::stop() {
  // exchange lets only the first call do the work, and it sets the flag acceptLoop checks once its
  // accept fails.
  if (impl_->stopping.exchange(true)) return;
  // shutdown() wakes the blocked accept and reads; the threads close the fds.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  // The list is moved out under mu and the threads are joined with no lock held; the Conns are
  // freed when this local list goes.
  std::list<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& c : impl_->conns) {
      std::lock_guard clk(c->mu);
      if (c->sock.is_open()) ::shutdown(c->sock.native_handle(), SHUT_RDWR);
    }
    conns.swap(impl_->conns);
  }
  for (auto& c : conns) c->thread.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace quorlen::refsvc
