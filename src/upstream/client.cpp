#include "upstream/client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "sys/cpus.hpp"
#include "upstream/curl_init.hpp"
#include "upstream/handle_pool.hpp"
#include "upstream/proxy_env.hpp"
#include "text/ascii.hpp"

namespace tileproxy::upstream {
namespace {

using Clock = std::chrono::steady_clock;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Trust as OpenSSL programs have it: SSL_CERT_FILE / SSL_CERT_DIR replace the
// system bundle when set.
struct TrustEnv {
  std::string file, dir;
};
const TrustEnv& trustEnv() {
  static const TrustEnv env = [] {
    TrustEnv t;
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) t.file = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) t.dir = d;
    return t;
  }();
  return env;
}

struct Transfer {
  CURL* easy = nullptr;
  HandlePool* pool = nullptr;  // where easy goes back once the transfer is over
  // The header set as libcurl takes it: nodes over the lines, all held here
  // rather than allocated line by line.
  std::string headerLines;
  std::vector<curl_slist> headerNodes;
  Request req;
  Result result;
  std::unique_ptr<http::Wake<Result>> done;
  Clock::time_point start;
  bool https = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The head being received: redirects and interim answers come before the final one.
  int blockStatus = 0;
  bool blockLocation = false;
  std::string blockFields;
  bool finalHead = false;     // the final response's head is complete
  bool stoppedAtHead = false; // ended on purpose after a head whose body is not wanted
  bool overLimit = false;     // ended on purpose: the body grew past the limit

  // Sockets of a transfer with split limits, to see when TCP is up: libcurl
  // reports its connect time only once the TLS handshake is done too.
  std::vector<curl_socket_t> sockets;
  Clock::time_point connectedAt{};
  bool watched = false;  // the fetch thread still checks its connect or TLS limit

  // easy is out of the multi handle by now; it is reset before the list it points at goes.
  ~Transfer() {
    if (easy) {
      if (pool) pool->Give(easy);
      else curl_easy_cleanup(easy);
    }
  }
};

size_t onHeader(char* buf, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * n;
  if (t->finalHead) return len;  // trailer fields of a chunked body
  std::string_view line(buf, len);

  if (line.substr(0, 5) == "HTTP/") {
    t->blockStatus = 0;
    t->blockLocation = false;
    t->blockFields.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      t->blockStatus = code;
    }
    return len;
  }
  if (trim(line).empty()) {
    int status = t->blockStatus;
    if (status >= 100 && status < 200) return len;                  // interim answer
    if (status >= 300 && status < 400 && t->blockLocation) return len;  // followed by the client
    t->finalHead = true;
    t->result.status = status;
    t->result.fields = std::move(t->blockFields);
    if (t->req.bodyOnlyFor200 && status != 200) {
      t->stoppedAtHead = true;
      return 0;  // ends the transfer here: the body is not wanted
    }
    // One allocation for a body of announced length (a coded one may still grow).
    uint64_t announced = 0;
    std::string_view length = t->result.HeaderValue("content-length");
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
    if (ec == std::errc() && end == length.data() + length.size() && announced <= t->req.bodyLimit)
      t->result.body.reserve(static_cast<size_t>(announced));
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = trim(line.substr(0, colon));
  if (text::EqualsIgnoreCase(name, "location")) t->blockLocation = true;
  t->blockFields.append(name).append(1, ':').append(trim(line.substr(colon + 1))).append(1, '\n');
  return len;
}

size_t onBody(char* buf, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * n;
  if (t->result.body.size() + len > t->req.bodyLimit) {
    t->overLimit = true;
    return 0;
  }
  t->result.body.append(buf, len);
  return len;
}

curl_socket_t onOpenSocket(void* clientp, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(clientp);
  curl_socket_t s = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (s != CURL_SOCKET_BAD) t->sockets.push_back(s);
  return s;
}

int onCloseSocket(void* clientp, curl_socket_t s) {
  auto* t = static_cast<Transfer*>(clientp);
  t->sockets.erase(std::remove(t->sockets.begin(), t->sockets.end(), s), t->sockets.end());
  return ::close(s);
}

bool tcpConnected(const Transfer& t) {
  for (curl_socket_t s : t.sockets) {
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

std::string errorText(const Transfer& t, CURLcode code) {
  return lowerFirst(t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code)));
}

// Sets up the easy handle of one fetch, taken from pool. Returns an error
// text when libcurl refuses.
std::optional<std::string> setUp(Transfer& t, HandlePool& pool) {
  t.easy = pool.Take();
  if (!t.easy) return std::string("cannot create a transfer");
  t.pool = &pool;
  CURL* e = t.easy;
  const Request& r = t.req;
  t.https = r.url.size() >= 6 && text::EqualsIgnoreCase(std::string_view(r.url).substr(0, 6), "https:");

  bool hasAcceptEncoding = false;
  std::vector<size_t> starts;
  starts.reserve(r.headers.size() + 2);
  size_t room = 64;
  for (const auto& h : r.headers) room += h.name.size() + h.value.size() + 3;
  t.headerLines.reserve(room);
  auto line = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    starts.push_back(t.headerLines.size());
    t.headerLines.append(a).append(b).append(c).push_back('\0');
  };
  for (const auto& h : r.headers) {
    if (text::EqualsIgnoreCase(h.name, "accept-encoding")) hasAcceptEncoding = true;
    // "Name;" is libcurl's form for a field with an empty value.
    if (h.value.empty()) line(h.name, ";");
    else line(h.name, ": ", h.value);
  }
  if (r.closeAfterResponse) line("Connection: close");
  // libcurl would add its own for a plain-HTTP request through a proxy.
  line("Proxy-Connection:");
  // The lines are all in place: only now do their addresses hold.
  t.headerNodes.resize(starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    t.headerNodes[i].data = t.headerLines.data() + starts[i];
    t.headerNodes[i].next = i + 1 < starts.size() ? &t.headerNodes[i + 1] : nullptr;
  }

  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (CURLcode rc = curl_easy_setopt(e, CURLOPT_URL, r.url.c_str())) return lowerFirst(curl_easy_strerror(rc));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 9L);  // the tenth redirect in a row ends the fetch
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerNodes.data());
  // Only used when the header set names no user agent.
  curl_easy_setopt(e, CURLOPT_USERAGENT, "tileproxy/1.0");
  // Turns on decoding; what is asked for on the wire is the header set's own
  // Accept-Encoding when it has one, which replaces libcurl's.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, hasAcceptEncoding ? "" : r.acceptEncoding.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A pooled handle keeps its TLS sessions across a reset: each fetch shakes
  // hands afresh, as a handle of its own would.
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);

  if (r.totalLimit.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.totalLimit.count()));
  if (r.connectLimit.count() > 0) {
    // libcurl's connect phase includes the TLS handshake; the split limits are
    // watched by the fetch thread, this is only the backstop.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(r.connectLimit.count() + std::max<long>(0, r.tlsLimit.count())));
  }
  if (r.connectLimit.count() > 0 || r.tlsLimit.count() > 0) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &t);
  }

  if (!r.socks5.empty()) {
    std::string proxy = "socks5h://" + r.socks5;
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // libcurl copies option strings
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");           // every host through it
    // The proxy takes no authentication: offer nothing else, or one that picks
    // GSS-API (libcurl's other default method) would get a Kerberos attempt.
    curl_easy_setopt(e, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_NONE));
  } else {
    // Set explicitly: libcurl on its own ignores the upper-case HTTP_PROXY.
    const ProxyEnv& env = ProcessProxyEnv();
    curl_easy_setopt(e, CURLOPT_PROXY, env.ForScheme(t.https ? "https" : "http").c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, env.noProxy.c_str());
  }

  const TrustEnv& trust = trustEnv();
  if (!trust.file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, trust.file.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, trust.file.c_str());
  }
  if (!trust.dir.empty()) {
    curl_easy_setopt(e, CURLOPT_CAPATH, trust.dir.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, trust.dir.c_str());
  }
  return std::nullopt;
}

class Engine {
 public:
  // One of a small fixed set of engines, taken in turn. A fetch costs its
  // engine thread a connect, the exchange and a close (loopback TCP work runs
  // in that thread too), so one thread caps the miss rate at a few thousand a
  // second; one per usable CPU (at most 8) spreads it without growing with the
  // number of requests (half as many left the CPUs a quarter idle under misses).
  static Engine& Next() {
    static const std::vector<Engine*> engines = [] {
      unsigned n = std::clamp(sys::UsableCPUs(), 1u, 8u);
      std::vector<Engine*> v;
      for (unsigned i = 0; i < n; ++i) v.push_back(new Engine());  // never destroyed
      return v;
    }();
    static std::atomic<size_t> turn{0};
    return *engines[turn.fetch_add(1, std::memory_order_relaxed) % engines.size()];
  }

  void Start(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      incoming_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  Engine() {
    EnsureCurlInitialised();
    multi_ = curl_multi_init();
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::vector<std::unique_ptr<Transfer>> batch;
    Clock::time_point lastCheck = Clock::now();
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        batch.swap(incoming_);
      }
      for (auto& t : batch) add(std::move(t));
      batch.clear();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        finish(t, msg->data.result);
      }

      Clock::time_point now = Clock::now();
      if (now - lastCheck >= std::chrono::milliseconds(100)) {
        lastCheck = now;
        checkLimits(now);
      }
      int waitMs = watched_ > 0 ? 100 : 1000;
      curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
    }
  }

  void add(std::unique_ptr<Transfer> t) {
    t->start = Clock::now();
    if (auto err = setUp(*t, pool_)) {
      fail(std::move(t), *err);
      return;
    }
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
      fail(std::move(t), "cannot start the transfer");
      return;
    }
    if (t->req.connectLimit.count() > 0 || t->req.tlsLimit.count() > 0) {
      t->watched = true;
      ++watched_;
    }
    active_.insert(t.release());
  }

  void fail(std::unique_ptr<Transfer> t, std::string text) {
    Result r;
    r.error = std::move(text);
    auto done = std::move(t->done);
    t.reset();
    done->Resume(std::move(r));
  }

  // The connect and TLS handshake limits, which libcurl can only give as one sum.
  void checkLimits(Clock::time_point now) {
    if (watched_ == 0) return;
    std::vector<std::pair<Transfer*, std::string>> expired;
    for (Transfer* t : active_) {
      if (!t->watched) continue;
      const Request& r = t->req;
      curl_off_t handshaken = 0;
      curl_easy_getinfo(t->easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
      if (t->connectedAt == Clock::time_point{} && tcpConnected(*t)) t->connectedAt = now;
      if (handshaken > 0 || (!t->https && t->connectedAt != Clock::time_point{})) {
        t->watched = false;  // past the reach of both limits
        --watched_;
        continue;
      }
      if (t->connectedAt == Clock::time_point{}) {
        if (r.connectLimit.count() > 0 && now - t->start > r.connectLimit)
          expired.emplace_back(t, "connect timeout after " + std::to_string(r.connectLimit.count()) + " ms");
        continue;
      }
      if (t->https && r.tlsLimit.count() > 0 && now - t->connectedAt > r.tlsLimit)
        expired.emplace_back(t, "tls handshake timeout after " + std::to_string(r.tlsLimit.count()) + " ms");
    }
    for (auto& [t, text] : expired) {
      curl_multi_remove_handle(multi_, t->easy);
      std::unique_ptr<Transfer> owned(t);
      forget(t);
      fail(std::move(owned), std::move(text));
    }
  }

  void forget(Transfer* t) {
    active_.erase(t);
    if (t->watched) --watched_;
    t->watched = false;
  }

  void finish(Transfer* raw, CURLcode code) {
    curl_multi_remove_handle(multi_, raw->easy);
    forget(raw);
    std::unique_ptr<Transfer> t(raw);
    Result r = std::move(t->result);
    if (code == CURLE_OK) {
      if (!t->finalHead) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        r.status = static_cast<int>(status);
        if (r.status == 0) r.error = "no response";
      }
    } else if (t->stoppedAtHead) {
      r.body.clear();
    } else if (t->finalHead) {
      // The status is known; only the body could not be read to its end.
      r.error = t->overLimit ? "body larger than " + std::to_string(t->req.bodyLimit) + " bytes"
                             : errorText(*t, code);
      if (r.error.empty()) r.error = "body read failed";
    } else {
      r.status = 0;
      r.fields.clear();
      r.body.clear();
      r.error = errorText(*t, code);
    }
    auto done = std::move(t->done);
    t.reset();
    done->Resume(std::move(r));
  }

  CURLM* multi_ = nullptr;
  // Enough idle handles for the fetches an engine has in flight under a busy
  // map view; a burst beyond that frees the surplus as it ends.
  HandlePool pool_{16};
  std::mutex mu_;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::unordered_set<Transfer*> active_;  // fetch thread only
  int watched_ = 0;                        // active transfers with split limits
};

}  // namespace

std::string_view Result::HeaderValue(std::string_view name) const {
  std::string_view rest = fields;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    size_t colon = field.find(':');
    if (text::EqualsIgnoreCase(field.substr(0, colon), name)) return field.substr(colon + 1);
  }
  return {};
}

namespace detail {

void StartFetch(Request request, std::unique_ptr<http::Wake<Result>> done) {
  auto t = std::make_unique<Transfer>();
  t->req = std::move(request);
  t->done = std::move(done);
  Engine::Next().Start(std::move(t));
}

}  // namespace detail
}  // namespace tileproxy::upstream
