#include "metrics/listener.hpp"

#include <chrono>

#include "drain/drain.hpp"
#include "health/health.hpp"
#include "http/connection_table.hpp"
#include "http/wire.hpp"

namespace tileproxy::metrics {
namespace {

namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

constexpr uint64_t kMaxConnections = 16;
constexpr size_t kHeaderLimit = 8 * 1024;
// A request must arrive, and an answer leave, within this; a scraper that
// keeps its connection between scrapes gets as long to send the next one.
constexpr std::chrono::seconds kRequestLimit(10);
constexpr std::chrono::seconds kIdleLimit(120);
// At the ceiling, a newcomer whose request is not here yet gets this long for
// it to arrive (a health check sends right after connecting, but the accept
// can come first); so many at once, a newer one replacing the oldest.
constexpr std::chrono::milliseconds kGrace(200);
constexpr size_t kGraceAtOnce = 8;

bhttp::response<bhttp::string_body> answer(const bhttp::request<bhttp::empty_body>& req, Exposition& exposition) {
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  bhttp::response<bhttp::string_body> res;
  res.version(req.version());
  res.keep_alive(req.keep_alive() && !drain::Draining());  // the tile port's rule
  // Health checkers that ask with HEAD get what GET would, without the body.
  bool head = req.method() == bhttp::verb::head;
  bool read = head || req.method() == bhttp::verb::get;
  if (read && path == "/metrics") {
    res.result(bhttp::status::ok);
    res.set(bhttp::field::content_type, std::string(kExpositionContentType));
    res.body() = exposition.Scrape();
  } else if (read && path == "/healthz") {
    std::string problem = health::Problem();
    res.result(problem.empty() ? bhttp::status::ok : bhttp::status::service_unavailable);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = problem.empty() ? "ok" : std::move(problem);
  } else {
    res.result(bhttp::status::not_found);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = "404 page not found";
  }
  // A server with a clock dates its answers.
  res.set(bhttp::field::date, std::string(http::CurrentHTTPDate()));
  res.prepare_payload();
  if (head) res.body().clear();  // the length stays the one GET would send
  return res;
}

awaitable<void> serve(beast::tcp_stream stream, Exposition& exposition) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  // The slots' admission: while this waits for a request it may be closed to
  // make room (the stream's own expiry keeps the time limits).
  http::WatchedConnection watch(stream.socket());
  for (bool first = true;; first = false) {
    // A body is not expected here: a request that carries one ends the connection.
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    stream.expires_after(first ? kRequestLimit : kIdleLimit);
    if (first) watch.AwaitHead();
    else watch.Idle(std::chrono::seconds(0));
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    watch.Busy();
    watch.HeadComplete();
    if (ec || watch.Ended()) break;
    auto res = answer(parser.get(), exposition);
    stream.expires_after(kRequestLimit);
    co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.close();
}

}  // namespace

Listener::Listener() = default;

std::unique_ptr<Listener> Listener::Open(const ListenAddress& at, std::string& error) {
  std::unique_ptr<Listener> l(new Listener());
  tcp::endpoint endpoint(at.address, at.port);
  boost::system::error_code ec;
  l->acceptor_.open(endpoint.protocol(), ec);
  if (!ec) l->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) l->acceptor_.bind(endpoint, ec);
  if (!ec) l->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string shown = at.address.is_v6() ? "[" + at.address.to_string() + "]" : at.address.to_string();
    error = std::string(kMetricsAddrEnv) + ": cannot listen on " + shown + ":" + std::to_string(at.port) + ": " +
            ec.message();
    return nullptr;
  }
  return l;
}

Listener::~Listener() { Stop(); }

void Listener::Start(std::function<uint64_t()> openConnections) {
  exposition_ = std::make_unique<Exposition>(std::move(openConnections));
  // The slots: the tile port's admission policy over a table of their own.
  slots_ = std::make_unique<http::ConnectionTable>(
      http::ConnectionLimits{kRequestLimit, kIdleLimit, kMaxConnections}, kMaxConnections);
  http::ConnectionShard& shard = slots_->AddShard(io_);
  slots_->StartSweeps();
  asio::co_spawn(io_, acceptLoop(), asio::detached);
  thread_ = std::thread([this, &shard] {
    shard.MakeCurrent();
    io_.run();
  });
}

void Listener::Stop() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

// With every slot taken, room is made as on the tile port; failing that, a
// client whose request is already here still gets the slot of the one that
// has waited longest for its request, however briefly: a flood of silent
// connections must not keep a health check out.
bool Listener::admit(asio::ip::tcp::socket& socket) {
  if (slots_->Open() < slots_->Ceiling() || slots_->MakeRoom()) return true;
  boost::system::error_code ec;
  return socket.available(ec) > 0 && !ec && slots_->MakeRoomForRequest(std::chrono::nanoseconds(0));
}

struct Listener::Newcomer {
  explicit Newcomer(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
};

// A newcomer turned away only after kGrace without its request: kept neither
// in a slot nor in the queue, so a flood costs a few descriptors at most.
awaitable<void> Listener::grace(std::shared_ptr<Newcomer> n) {
  n->timer.expires_after(kGrace);
  n->socket.async_wait(tcp::socket::wait_read, [n](boost::system::error_code) { n->timer.cancel(); });
  boost::system::error_code ec;
  co_await n->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  n->socket.cancel(ec);  // the wait for bytes, when the time ran out
  if (admit(n->socket)) start(std::move(n->socket));
  // else the socket closes with the last of n
}

void Listener::start(tcp::socket socket) {
  slots_->Accepted();
  asio::co_spawn(io_, serve(beast::tcp_stream(std::move(socket)), *exposition_), asio::detached);
}

awaitable<void> Listener::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or the like: try again in a moment.
      asio::steady_timer pause(io_, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (admit(socket)) {
      start(std::move(socket));
      continue;
    }
    while (!waiting_.empty() && waiting_.front().expired()) waiting_.pop_front();
    if (waiting_.size() >= kGraceAtOnce) {
      // The oldest has had the longest to send: its grace ends now.
      if (auto oldest = waiting_.front().lock()) oldest->timer.cancel();
      waiting_.pop_front();
    }
    auto n = std::make_shared<Newcomer>(std::move(socket));
    waiting_.push_back(n);
    asio::co_spawn(io_, grace(std::move(n)), asio::detached);
  }
}

}  // namespace tileproxy::metrics
