#include "upstream/client.hpp"

#include <curl/curl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sys/cpus.hpp"
#include "upstream/curl_init.hpp"
#include "upstream/handle_pool.hpp"
#include "upstream/proxy_env.hpp"
#include "upstream/reuse.hpp"
#include "upstream/tls_sessions.hpp"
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

struct Transfer;

// One upstream host's places for fetches whose connections stay, taken as a
// fetch starts (on its request's thread) and given back on the fetch thread.
struct HostSlots {
  // Fetches in flight on connections that stay: at most the policy's idle
  // ceiling, so no more than that many connections stay for the host. A fetch
  // beyond it gets a connection of its own, closed after it, on any fetch
  // thread (a burst to one host is not one thread's work).
  std::atomic<size_t> keeping{0};
  // The host's last answer came over HTTP/2 (or, asking for HTTP/2, none has
  // come yet): any number of fetches share its connection, none needs one of
  // its own. A first burst to a host that turns out to speak only HTTP/1.1
  // may so leave more than the ceiling idle, until the idle time.
  std::atomic<bool> multiplexes{false};

  // A place for a fetch whose connection stays, or false past the ceiling.
  bool Take(size_t ceiling) {
    if (multiplexes.load(std::memory_order_relaxed)) {
      keeping.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    size_t n = keeping.load(std::memory_order_relaxed);
    do {
      if (n >= ceiling) return false;
    } while (!keeping.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return true;
  }
  void Give() { keeping.fetch_sub(1, std::memory_order_relaxed); }
};

// The hosts fetched from with kept connections: a few (the table's), never forgotten.
HostSlots& slotsFor(const std::string& host) {
  static std::mutex mu;
  static auto* hosts = new std::unordered_map<std::string, std::unique_ptr<HostSlots>>;  // never destroyed
  std::lock_guard<std::mutex> lock(mu);
  auto& slots = (*hosts)[host];
  if (!slots) {
    slots = std::make_unique<HostSlots>();
    slots->multiplexes.store(Policy().mode == Reuse::Http2, std::memory_order_relaxed);
  }
  return *slots;
}

// What one fetch thread keeps between fetches when connections are kept: the
// TLS session caches, and the transfer that opened each live socket (a kept
// connection outlives it).
struct Kept {
  TlsSessions sessions;
  std::unordered_map<curl_socket_t, Transfer*> openedBy;
  // When a transfer last ended, leaving its connection kept; {}: none kept since the multi handle was made.
  Clock::time_point lastEnd{};
};

// An error body read to its end rather than cutting the connection it came on;
// a longer one is cut.
constexpr size_t kDiscardLimit = 64 << 10;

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

  // Kept connections (nullptr: a fresh one, closed after the response).
  Kept* kept = nullptr;
  std::string host;          // lower-case host[:port] of the URL
  HostSlots* slots = nullptr;  // with kept: its host's, with a place for this fetch unless oneShot
  bool oneShot = false;      // with kept: beyond the host's ceiling, a connection of its own
  // Requests libcurl set out to send (pre-request calls): past the first, the
  // fetch was connected (and TLS done) once, past both split limits.
  int attempts = 0;
  bool answered = false;     // a byte of an answer came for the latest attempt
  bool socketOpened = false; // a socket was opened since the latest attempt
  bool onKept = false;       // the latest attempt went out on a kept connection
  bool retried = false;      // already sent again on a fresh connection
  bool retryFresh = false;   // stopped on purpose: libcurl meant to retry on a kept connection
  bool discarding = false;   // the final status is not 200 and its body is not wanted
  size_t discarded = 0;
  unsigned opened = 0, reused = 0;  // over every try of the fetch

  // easy is out of the multi handle by now; it is reset before the list it points at goes.
  ~Transfer() {
    forgetSockets();
    if (easy) {
      if (pool) pool->Give(easy);
      else curl_easy_cleanup(easy);
    }
  }

  // A kept connection outlives the transfer that opened it.
  void forgetSockets() {
    if (kept)
      for (curl_socket_t s : sockets) kept->openedBy.erase(s);
    sockets.clear();
  }

  // Back to the state before the first attempt, for a second try.
  void again() {
    result = Result{};
    blockStatus = 0;
    blockLocation = false;
    blockFields.clear();
    finalHead = stoppedAtHead = overLimit = false;
    discarding = false;
    discarded = 0;
    attempts = 0;
    answered = socketOpened = onKept = retryFresh = false;
    errbuf[0] = '\0';
    forgetSockets();
    connectedAt = {};
    start = Clock::now();
  }
};

// Hands the fetch its result, once, with the account of its connections.
void deliver(Transfer& t, Result r) {
  if (!t.done) return;  // delivered already; the transfer was only finishing its connection
  long connects = 0;
  curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects);
  r.connectionsOpened = t.opened + static_cast<unsigned>(connects);
  r.connectionsReused = t.reused;
  r.retried = t.retried;
  auto done = std::move(t.done);
  done->Resume(std::move(r));
}

size_t onHeader(char* buf, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * n;
  t->answered = true;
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
      // A kept connection is worth reading a short body to its end for; the
      // fetch has its answer now all the same.
      if (t->kept) {
        t->discarding = true;
        deliver(*t, std::move(t->result));
        return len;
      }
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
  if (t->discarding) {
    t->discarded += len;
    if (t->discarded <= kDiscardLimit) return len;
    t->stoppedAtHead = true;
    return 0;
  }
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
  if (s == CURL_SOCKET_BAD) return s;
  t->sockets.push_back(s);
  t->socketOpened = true;
  if (t->kept) t->kept->openedBy[s] = t;
  return s;
}

void dropSocket(Transfer& t, curl_socket_t s) {
  t.sockets.erase(std::remove(t.sockets.begin(), t.sockets.end(), s), t.sockets.end());
}

int onCloseSocket(void* clientp, curl_socket_t s) {
  dropSocket(*static_cast<Transfer*>(clientp), s);
  return ::close(s);
}

// A kept connection's socket may close long after the transfer that opened it.
int onCloseKeptSocket(void* clientp, curl_socket_t s) {
  auto* kept = static_cast<Kept*>(clientp);
  if (auto it = kept->openedBy.find(s); it != kept->openedBy.end()) {
    dropSocket(*it->second, s);
    kept->openedBy.erase(it);
  }
  return ::close(s);
}

// Called as each request is about to go out on a connection, fresh or kept.
// A request sent again after its attempt had no byte of an answer is libcurl
// retrying a kept connection that died: that may happen once, and only on a
// fresh connection (another kept one may be just as dead), so a retry over a
// kept connection is stopped here and made afresh by the fetch thread.
int onPrereq(void* clientp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(clientp);
  bool fresh = t->socketOpened;
  bool retrying = t->attempts > 0 && !t->answered;
  ++t->attempts;
  t->answered = t->socketOpened = false;
  t->onKept = !fresh;
  if (retrying) {
    if (t->retried || !fresh) {
      t->retryFresh = !t->retried;
      return CURL_PREREQFUNC_ABORT;
    }
    t->retried = true;
  }
  if (!fresh) ++t->reused;
  return CURL_PREREQFUNC_OK;
}

// "host[:port]" of an absolute URL, lower-case: what kept connections and TLS
// sessions are grouped by.
std::string hostOf(std::string_view url) {
  size_t begin = url.find("://");
  begin = begin == std::string_view::npos ? 0 : begin + 3;
  size_t end = url.find_first_of("/?#", begin);
  std::string_view authority = url.substr(begin, end == std::string_view::npos ? url.size() - begin : end - begin);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host(authority);
  for (char& c : host) c = text::LowerASCII(c);
  return host;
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
  return text::LowerFirst(t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code)));
}

// The options of a fetch over kept connections: no fresh connection forced,
// an idle one too old is not reused, the host's TLS sessions, and the calls
// that tell a kept connection from a fresh one. The policy's idle time holds
// here too: libcurl closes what it finds past it whenever it looks for a connection.
void keepConnections(Transfer& t, const ReusePolicy& policy) {
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(policy.idleTime.count()));
  curl_easy_setopt(e, CURLOPT_SHARE, t.https ? t.kept->sessions.For(t.host) : nullptr);
  if (policy.mode == Reuse::Http2) {
    // HTTP/2 where ALPN offers it, HTTP/1.1 otherwise (and for plain HTTP); a
    // fetch waits for a connection being made to its host rather than open
    // another beside it, so one connection carries them all.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  }
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseKeptSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, t.kept);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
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
  // A kept connection's fetch sends the set alone; one on a connection of its
  // own says that connection closes after the response.
  if (t.kept ? t.oneShot : r.closeAfterResponse) line("Connection: close");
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
  if (CURLcode rc = curl_easy_setopt(e, CURLOPT_URL, r.url.c_str())) return text::LowerFirst(curl_easy_strerror(rc));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!t.kept || t.oneShot) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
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
  if (t.kept) {
    keepConnections(t, Policy());
  } else {
    // A pooled handle keeps its TLS sessions (and a share) across a reset:
    // each fetch shakes hands afresh, as a handle of its own would.
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e, CURLOPT_SHARE, nullptr);
  }

  if (r.totalLimit.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.totalLimit.count()));
  if (r.connectLimit.count() > 0) {
    // libcurl's connect phase includes the TLS handshake; the split limits are
    // watched by the fetch thread, this is only the backstop.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(r.connectLimit.count() + std::max<long>(0, r.tlsLimit.count())));
  }
  if (!t.kept && (r.connectLimit.count() > 0 || r.tlsLimit.count() > 0)) {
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
  // One of a small fixed set of engines. A fetch costs its engine thread a
  // connect, the exchange and a close (loopback TCP work runs in that thread
  // too), so one thread caps the miss rate at a few thousand a second; one per
  // usable CPU (at most 8) spreads it without growing with the number of
  // requests (half as many left the CPUs a quarter idle under misses). Fresh
  // connections take the engines in turn; kept ones live in one engine's
  // multi handle, so all fetches to a host go to the same engine, where its
  // connections and TLS sessions are.
  static Engine& Next() {
    static std::atomic<size_t> turn{0};
    const auto& all = engines();
    return *all[turn.fetch_add(1, std::memory_order_relaxed) % all.size()];
  }
  static Engine& ForHost(const std::string& host) {
    const auto& all = engines();
    return *all[std::hash<std::string>{}(host) % all.size()];
  }

  // The engine's own state for kept connections, which a transfer points at.
  Kept& KeptState() { return kept_; }

  void Start(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      incoming_.push_back(std::move(t));
    }
    uint64_t one = 1;
    // Only fails when the counter is already far from 0: the engine wakes anyway.
    ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;
  }

 private:
  static const std::vector<Engine*>& engines() {
    static const std::vector<Engine*> all = [] {
      unsigned n = std::clamp(sys::UsableCPUs(), 1u, 8u);
      std::vector<Engine*> v;
      for (unsigned i = 0; i < n; ++i) v.push_back(new Engine());  // never destroyed
      return v;
    }();
    return all;
  }

  Engine() {
    EnsureCurlInitialised();
    // The engine's own wake-up rather than the multi handle's: the engine
    // replaces its multi handle when it has been idle long enough, and no
    // other thread ever touches a multi handle.
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    multi_ = newMulti();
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
        if (Policy().Keeps()) closeIdle(now);
      }
      int waitMs = watched_ > 0 ? 100 : 1000;
      curl_waitfd wake{wake_, CURL_WAIT_POLLIN, 0};
      curl_multi_poll(multi_, &wake, 1, waitMs, nullptr);
      if (wake.revents) {
        uint64_t count = 0;
        ssize_t n = ::read(wake_, &count, sizeof count);
        (void)n;
      }
    }
  }

  static CURLM* newMulti() {
    CURLM* m = curl_multi_init();
    // How many connections stay is the hosts' ceilings' business (HostSlots):
    // libcurl's own limit, which would close kept connections of quiet hosts
    // whenever few transfers run, is set out of the way.
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 4096L);
    return m;
  }

  // No connection idle past the idle time is reused: libcurl closes such
  // connections when a transfer looks for one, and an engine with no transfer
  // for that long closes them all at once, with its multi handle.
  void closeIdle(Clock::time_point now) {
    if (!active_.empty() || kept_.lastEnd == Clock::time_point{} || now - kept_.lastEnd < Policy().idleTime) return;
    curl_multi_cleanup(multi_);
    multi_ = newMulti();
    kept_.lastEnd = {};
  }

  // The fetch's connection is done with: its place under the ceiling is free.
  static void release(Transfer& t) {
    if (!t.slots || t.oneShot) return;
    t.slots->Give();
    t.slots = nullptr;
  }

  void add(std::unique_ptr<Transfer> t) {
    t->start = Clock::now();
    if (auto err = setUp(*t, pool_)) {
      fail(std::move(t), *err);
      return;
    }
    launch(std::move(t));
  }

  void launch(std::unique_ptr<Transfer> t) {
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
    release(*t);
    Result r;
    r.error = std::move(text);
    if (t->easy) deliver(*t, std::move(r));
    else t->done->Resume(std::move(r));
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
      if (t->attempts > 0 || handshaken > 0 || (!t->https && t->connectedAt != Clock::time_point{})) {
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

  // A fetch that died on a kept connection before any byte of an answer (the
  // source closed it meanwhile) is sent once more, on a fresh connection: a
  // GET is safe to repeat. One that ran out of time is not: its time is spent.
  static bool worthRetry(const Transfer& t, CURLcode code) {
    if (t.retryFresh) return true;
    return code != CURLE_OK && code != CURLE_OPERATION_TIMEDOUT && t.kept && !t.retried && !t.finalHead &&
           t.onKept && !t.answered && !t.socketOpened;
  }

  void retry(std::unique_ptr<Transfer> t) {
    t->again();
    t->retried = true;
    curl_easy_setopt(t->easy, CURLOPT_FRESH_CONNECT, 1L);
    launch(std::move(t));
  }

  void finish(Transfer* raw, CURLcode code) {
    curl_multi_remove_handle(multi_, raw->easy);
    forget(raw);
    std::unique_ptr<Transfer> t(raw);
    if (t->kept) {
      kept_.lastEnd = Clock::now();
      long version = 0;
      curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &version);
      if (code == CURLE_OK && t->slots)
        t->slots->multiplexes.store(version == CURL_HTTP_VERSION_2_0, std::memory_order_relaxed);
    }
    if (worthRetry(*t, code)) {
      long connects = 0;
      curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects);
      t->opened += static_cast<unsigned>(connects);
      retry(std::move(t));
      return;
    }
    Result r = std::move(t->result);
    if (code == CURLE_OK) {
      if (!t->finalHead) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        r.status = static_cast<int>(status);
        if (r.status == 0) r.error = "no response";
      }
    } else if (t->stoppedAtHead || t->discarding) {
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
      r.error = t->retried && code == CURLE_ABORTED_BY_CALLBACK
                    ? "connection closed before an answer, again after a retry"
                    : errorText(*t, code);
    }
    release(*t);
    deliver(*t, std::move(r));
  }

  CURLM* multi_ = nullptr;
  int wake_ = -1;  // eventfd: a transfer is waiting in incoming_
  // Enough idle handles for the fetches an engine has in flight under a busy
  // map view; a burst beyond that frees the surplus as it ends.
  HandlePool pool_{16};
  std::mutex mu_;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::unordered_set<Transfer*> active_;  // fetch thread only
  int watched_ = 0;                        // active transfers with split limits
  Kept kept_;                              // fetch thread only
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
  ReusePolicy policy = Policy();
  bool keeps = policy.Keeps() && !t->req.closeAfterResponse;
  if (keeps) {
    t->host = hostOf(t->req.url);
    t->slots = &slotsFor(t->host);
    t->oneShot = !t->slots->Take(policy.idlePerHost);
  }
  // A host's kept connections live on one engine; a connection of a fetch's own on any.
  Engine& engine = keeps && !t->oneShot ? Engine::ForHost(t->host) : Engine::Next();
  // Only the engine's own thread reads or writes what kept points at.
  if (keeps) t->kept = &engine.KeptState();
  engine.Start(std::move(t));
}

}  // namespace detail
}  // namespace tileproxy::upstream
