/*
 * Sends one HTTP request through libcurl and returns its status, status line and body, or an error
 * naming the operation and URL. roundTrip checks the method, URL and headers before leasing a
 * handle from a mutex-guarded pool. perform then sets every option for that call, runs the
 * transfer with callbacks that fill a ReplyState, and maps libcurl failures to messages. Handles
 * are reset and pooled again with their connections, and they share DNS and TLS session caches
 * when a share handle could be made.
 */
#include "service/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "quorlen/build_config.h"
#include "util/quote.h"

namespace quorlen {
namespace {

// Idle handles kept for reuse; each keeps its own open connections.
constexpr size_t kMaxIdleHandles = 16;
// A reply larger than this is refused rather than held in memory.
constexpr size_t kMaxReplyBody = 64u << 20;

// Filled by the two callbacks during one transfer and kept on perform's stack; release resets the
// options that point to it.
struct ReplyState {
  std::string statusLine;
  std::string body;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<ReplyState*>(user);
  const size_t len = size * n;
  // Returning 0 makes libcurl abort with CURLE_WRITE_ERROR, and tooLarge lets perform tell this
  // case apart. The check comes before appending, so the body never exceeds 64 MiB.
  if (st->body.size() + len > kMaxReplyBody) {
    st->tooLarge = true;
    return 0;
  }
  st->body.append(data, len);
  return len;
}

// Every header block begins with its status line; after redirects and
// interim replies the last one seen belongs to the final reply.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<ReplyState*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  // For example, "HTTP/1.1 404 Not Found\r\n" is stored as "404 Not Found". A status line with no
  // space is stored as empty, and perform then builds the text from the code.
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    auto sp = line.find(' ');
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    st->statusLine.assign(line);
  }
  return len;
}

// System and library texts start lower case in our messages, like ours do.
std::string lowerFirst(std::string s) {
  // Only a capital followed by a non-capital is lowered, so "Couldn't connect" becomes "couldn't
  // connect" while "URL ..." stays as it is.
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) && !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

bool isTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  // roundTrip refuses a method holding any other byte, such as a space or CR, before libcurl sees
  // it.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "GET" -> "Get", as the operation that failed is named in our messages.
std::string opName(const std::string& method) {
  std::string op = method;
  for (size_t i = 0; i < op.size(); ++i) {
    const auto c = static_cast<unsigned char>(op[i]);
    op[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op;
}

std::string formatLimit(std::chrono::milliseconds d) {
  const auto ms = d.count();
  // For example, 2000 gives "2s" and 1500 gives "1500ms".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Error appendSlist(Slist& list, const std::string& item) {
  // On success the returned head is the old head when the list was not empty. Resetting without
  // the release would free the list just kept, so release comes first.
  curl_slist* next = curl_slist_append(list.get(), item.c_str());
  if (!next) return Error::New("out of memory");
  (void)list.release();
  list.reset(next);
  return {};
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions opts;
  std::string noProxy;
  CURLSH* share = nullptr;
  // One mutex per curl_lock_data kind; the share's lock callbacks reach it through the user
  // pointer set in the constructor.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareMu;
  std::mutex poolMu;
  std::vector<CURL*> idle;  // guarded by poolMu

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->shareMu[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->shareMu[data].unlock(); }

  // Takes the most recently released handle, or else makes one. The result may be null, which
  // roundTrip reports as out of memory.
  CURL* acquire() {
    {
      std::lock_guard lk(poolMu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* h) {
    // Drops every option (and our pointers in them) but keeps the connections.
    curl_easy_reset(h);
    std::lock_guard lk(poolMu);
    // At most 16 idle handles are kept; a seventeenth is cleaned up, and its connections close
    // with it.
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  Result<ServiceReply> perform(CURL* h, const ServiceRequest& req, const std::string& op);

  // A pooled handle for the length of one call.
  struct Lease {
    // Gives the handle back on every return path of roundTrip, including errors from perform.
    Impl* impl;
    CURL* h;
    ~Lease() {
      if (h) impl->release(h);
    }
  };
};

HttpClient::HttpClient(HttpClientOptions opts) : impl_(std::make_unique<Impl>()) {
  static const bool globalInit = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)globalInit;
  impl_->opts = std::move(opts);
  impl_->noProxy = noProxyForRedirects(impl_->opts.proxy);
  impl_->share = curl_share_init();
  if (impl_->share) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    // The callbacks get this Impl pointer, which stays at one address because impl_ holds Impl on
    // the heap.
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpClient::~HttpClient() {
  for (CURL* h : impl_->idle) curl_easy_cleanup(h);
  if (impl_->share) curl_share_cleanup(impl_->share);
}

const HttpClientOptions& HttpClient::options() const { return impl_->opts; }

Result<ServiceReply> HttpClient::roundTrip(const ServiceRequest& req) {
  const std::string op = opName(req.method);
  auto fail = [&](const std::string& cause) {
    return Error::New(op + " " + quoteString(req.url) + ": " + cause);
  };
  if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), isTokenChar)) {
    return Error::New("invalid method " + quoteString(req.method));
  }
  {
    // Parsed only to refuse a bad URL early with libcurl's own message; perform passes the text to
    // libcurl again.
    CURLU* u = curl_url();
    if (!u) return fail("out of memory");
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) return Error::New("parse " + quoteString(req.url) + ": " + lowerFirst(curl_url_strerror(uc)));
  }
  for (const std::string& hdr : req.headers) {
    // A CR or LF would split the line into more header lines, and a NUL would cut it short when
    // copied as a C string. Such a request is refused, naming the part before the colon.
    if (hdr.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail("invalid header field value for " + quoteString(hdr.substr(0, hdr.find(':'))));
    }
  }
  Impl::Lease lease{impl_.get(), impl_->acquire()};
  if (!lease.h) return fail("out of memory");
  return impl_->perform(lease.h, req, op);
}

Result<ServiceReply> HttpClient::Impl::perform(CURL* h, const ServiceRequest& req, const std::string& op) {
  auto fail = [&](const std::string& cause) {
    return Error::New(op + " " + quoteString(req.url) + ": " + cause);
  };
  // Both lists must stay alive until curl_easy_perform returns; the Slist owners free them when
  // perform exits.
  Slist headers, resolve;
  for (const std::string& hdr : req.headers) {
    if (Error e = appendSlist(headers, hdr)) return fail(e.text());
  }
  // Bodies go out at once; no waiting for "100 Continue".
  if (Error e = appendSlist(headers, "Expect:")) return fail(e.text());
  for (const std::string& r : opts.resolve) {
    if (Error e = appendSlist(resolve, r)) return fail(e.text());
  }

  ReplyState st;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  const std::string proxy = proxyFor(opts.proxy, req.url);
  const std::string agent = std::string("quorlen/") + build::kVersion;

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole transfer, redirects included; in libcurl a value of 0 means no limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Redirects are followed at most 10 times and only to http or https.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" means direct, whatever the environment says
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  // An empty string asks for every encoding libcurl supports, so the body and its 64 MiB cap count
  // decoded bytes.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  if (share) curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    // POST without a body still sends "Content-Length: 0". The body is not
    // copied: req outlives the transfer.
    static const char kEmpty[] = "";
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body ? req.body->size() : 0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body ? req.body->data() : kEmpty);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    }
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // For example, a timeout of 30000 ms gives "timed out after 30s".
    if (rc == CURLE_OPERATION_TIMEDOUT) return fail("timed out after " + formatLimit(opts.timeout));
    if (rc == CURLE_WRITE_ERROR && st.tooLarge) return fail("reply body larger than 64 MiB");
    if (rc == CURLE_COULDNT_CONNECT) {
      long osErr = 0;
      // For a refused connection, the system's errno text takes the place of libcurl's message
      // when libcurl recorded one.
      if (curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr) == CURLE_OK && osErr != 0) {
        return fail(errnoError(static_cast<int>(osErr)).text());
      }
    }
    std::string cause = errbuf[0] ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc));
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
    return fail(lowerFirst(std::move(cause)));
  }

  ServiceReply reply;
  long code = 0;
  // A completed transfer is a reply whatever its status, so 404 or 500 is not an Error here.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  reply.status = static_cast<int>(code);
  reply.statusLine = std::move(st.statusLine);
  const std::string codeText = std::to_string(code);
  // A server that sends no reason phrase, as in "HTTP/2 200", leaves "200". That becomes "200"
  // plus statusText's phrase when it has one.
  if (reply.statusLine.empty() || reply.statusLine == codeText) {
    reply.statusLine = codeText;
    if (auto reason = statusText(reply.status); !reason.empty()) reply.statusLine += " " + std::string(reason);
  }
  reply.body = std::move(st.body);
  return reply;
}

HttpClient& sharedHttpClient() {
  // Never destroyed: threads still finishing a call at exit must not find it gone.
  static HttpClient* client = [] {
    HttpClientOptions o;
    o.proxy = proxySettingsFromEnvironment();
    return new HttpClient(std::move(o));
  }();
  return *client;
}

}  // namespace quorlen
