#include "fakeservice/fake_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace quorlen::fake {
namespace {

// Limits: a head still without its blank line beyond 1 MiB, or a Content-Length over 16 MiB, ends
// the connection without any reply.
constexpr size_t kMaxHeader = 1u << 20;
constexpr size_t kMaxBody = 16u << 20;

// The cast to unsigned char keeps tolower defined for bytes above 127. Strings of different
// lengths never match.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Strips spaces and tabs at both ends, plus a trailing '\r'.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Used only when a Reply sets no reason of its own. Codes not listed get the word "Status".
std::string reasonFor(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Loops until every byte is written, retrying on EINTR. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE. A zero or negative result gives false.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string render(const Reply& r) {
  // A raw reply is sent byte for byte, skipping all the framing below.
  if (r.raw) return *r.raw;
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + (r.reason.empty() ? reasonFor(r.status) : r.reason) + "\r\n";
  bool hasType = false;
  for (const auto& [k, v] : r.headers) {
    if (equalFold(k, "Content-Type")) hasType = true;
    out += k + ": " + v + "\r\n";
  }
  // application/json is added only for a non-empty body with no Content-Type set. For example,
  // json("{}") renders the status line, Content-Type, Content-Length: 2, a blank line and {}.
  if (!hasType && !r.body.empty()) out += "Content-Type: application/json\r\n";
  // Every status except 204 and 304 gets a Content-Length, even a length of zero.
  if (r.status != 204 && r.status != 304) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (r.close) out += "Connection: close\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

// Splits the target into path and query; an absolute target (through a
// proxy) loses its scheme and authority.
void splitTarget(Request& req) {
  std::string_view t = req.target;
  if (auto scheme = t.find("://"); scheme != std::string_view::npos && t.front() != '/') {
    t.remove_prefix(scheme + 3);
    auto slash = t.find('/');
    // An absolute target with no path after its authority becomes "/".
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  auto q = t.find('?');
  req.path = std::string(t.substr(0, q));
  req.query = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
}

}  // namespace

// The first header whose name matches, ignoring case, wins. Returns nullopt when none matches.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

size_t Request::headerCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& h : headers) n += equalFold(h.first, name) ? 1 : 0;
  return n;
}

// Sets no Content-Type itself. render adds application/json for a non-empty body.
Reply Reply::json(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The given reason replaces the one from reasonFor.
Reply Reply::withStatus(int code, std::string reason, std::string body) {
  Reply r;
  r.status = code;
  r.reason = std::move(reason);
  r.body = std::move(body);
  return r;
}

// A reply that is never sent. serve holds the connection, after writing raw bytes if any, until
// the client closes or the service stops.
Reply Reply::noAnswer() {
  Reply r;
  r.never = true;
  return r;
}

// Sets only status and Location. The empty body makes render write Content-Length: 0 and no
// Content-Type.
Reply Reply::redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

FakeService::FakeService() {
  listen_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_.valid()) throw std::runtime_error("fake service: socket failed");
  int one = 1;
  ::setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port is left zero so that bind picks a free one. getsockname then reads it back into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_.get(), 64) != 0 ||
      ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("fake service: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(a.sin_port);
  // Started last, after port_ is set and the socket is listening.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeService::~FakeService() {
  // Woken first so that acceptLoop and every wait in serve return.
  stop_.wake();
  // The acceptor is joined before the worker list is taken, because acceptLoop adds to that list.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    // The workers are swapped out under mu_ but joined outside it, since a worker's serve takes
    // mu_ to log its request.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string FakeService::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
std::string FakeService::url() const { return "http://" + hostPort(); }

void FakeService::on(std::string method, std::string route, Reply reply) {
  // The fixed Reply is captured once, and every request gets a copy of it.
  on(std::move(method), std::move(route), Handler([reply = std::move(reply)](const Request&) { return reply; }));
}

void FakeService::on(std::string method, std::string route, Handler handler) {
  std::lock_guard lk(mu_);
  // A later call for the same method and route replaces the handler, even while the service runs.
  routes_[{std::move(method), std::move(route)}] = std::move(handler);
}

std::vector<Request> FakeService::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t FakeService::count(std::string_view method, std::string_view path) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& r : requests_) n += (r.method == method && r.path == path) ? 1 : 0;
  return n;
}

bool FakeService::waitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // True once the log holds at least n requests, or false when limit passes first. clearRequests
  // restarts the count.
  return cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
}

size_t FakeService::connections() const {
  std::lock_guard lk(mu_);
  return connections_;
}

void FakeService::clearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

void FakeService::acceptLoop() {
  for (;;) {
    // Ends when the wait reports anything but Ready, such as stop_ firing. A failed accept is
    // skipped.
    if (waitFd(listen_.get(), POLLIN, stop_, -1) != WaitResult::Ready) return;
    UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    std::lock_guard lk(mu_);
    // connections_ only grows, and the same value becomes the id stamped on every request from
    // this connection.
    const uint64_t id = ++connections_;
    // Workers are kept until the destructor joins them.
    workers_.emplace_back([this, fd = std::move(conn), id]() mutable { serve(std::move(fd), id); });
  }
}

Reply FakeService::answer(const Request& req) {
  Handler h;
  {
    std::lock_guard lk(mu_);
    // The exact target, query included, is tried before the bare path. So on("GET", "/a?x=1", ...)
    // wins over on("GET", "/a", ...) for that query.
    auto it = routes_.find({req.method, req.target});
    if (it == routes_.end()) it = routes_.find({req.method, req.path});
    if (it != routes_.end()) h = it->second;
  }
  // The handler is called after mu_ is released, so it may use the service's locked methods. An
  // unmatched request gets 404 with {"error":"no route"}.
  if (!h) return Reply::json(R"({"error":"no route"})", 404);
  return h(req);
}

void FakeService::serve(UniqueFd conn, uint64_t id) {
  // buf keeps bytes read past the current request, so pipelined requests are parsed in turn.
  std::string buf;
  char chunk[16384];
  // Reads more bytes into buf; false when the peer is gone or we stop.
  auto fill = [&]() {
    if (waitFd(conn.get(), POLLIN, stop_, -1) != WaitResult::Ready) return false;
    ssize_t n = ::recv(conn.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      // A head over the limit, a closed peer or a stop ends the connection silently.
      if (buf.size() > kMaxHeader || !fill()) return;
    }
    Request req;
    req.connection = id;
    std::string_view head(buf.data(), end);
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    auto sp1 = line.find(' ');
    // The method is what comes before the first space and the version what comes after the last.
    // The target is everything between them.
    auto sp2 = line.rfind(' ');
    // A request line with fewer than two spaces ends the connection.
    if (sp1 == std::string_view::npos || sp2 == sp1) return;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    splitTarget(req);
    size_t contentLength = 0;
    bool closeAfter = false;
    // A request line with no header lines leaves nothing to scan.
    std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    while (!rest.empty()) {
      auto e = rest.find("\r\n");
      std::string_view h = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      auto colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(trim(h.substr(0, colon)));
      std::string value(trim(h.substr(colon + 1)));
      // strtoull reads non-digits as 0, and a repeated Content-Length keeps its last value.
      if (equalFold(name, "Content-Length")) contentLength = std::strtoull(value.c_str(), nullptr, 10);
      if (equalFold(name, "Connection") && equalFold(value, "close")) closeAfter = true;
      req.headers.emplace_back(std::move(name), std::move(value));
    }
    if (contentLength > kMaxBody) return;
    // The head and its blank line are dropped before the body is read from the front of buf.
    buf.erase(0, end + 4);
    while (buf.size() < contentLength) {
      if (!fill()) return;
    }
    req.body = buf.substr(0, contentLength);
    buf.erase(0, contentLength);

    // The request is answered before it is logged. A handler that calls requests() does not yet
    // see the current request.
    Reply reply = answer(req);
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    // Notified after the lock is released.
    cv_.notify_all();

    if (reply.never) {
      // Hold the connection until the client gives up or the service stops.
      if (reply.raw && !sendAll(conn.get(), *reply.raw)) return;
      while (fill()) buf.clear();
      return;
    }
    // Waits on stop_ alone, with the delay's count as the timeout. Only a Timeout goes on to send,
    // so stopping during the delay drops the reply.
    if (reply.delay.count() > 0 &&
        waitFd(stop_.fd(), POLLIN, stop_, reply.delay.count()) != WaitResult::Timeout) {
      return;
    }
    // The connection ends after the reply when the reply asks to close, when the request said
    // Connection: close, or when the reply was raw.
    if (!sendAll(conn.get(), render(reply)) || reply.close || closeAfter || reply.raw) return;
  }
}

}  // namespace quorlen::fake
