#include "seed/fetch_loop.hpp"

#include <algorithm>
#include <curl/curl.h>
#include <queue>
#include <vector>

#include "seed/tally.hpp"

namespace tileproxy::seed {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTickEvery = std::chrono::milliseconds(100);

struct Work {
  Tile tile;
  unsigned attempt = 1;
  Clock::time_point due{};  // a retry waits until then
};

struct LaterFirst {
  bool operator()(const Work& a, const Work& b) const { return a.due > b.due; }
};

struct Slot {
  CURL* easy = nullptr;
  Work work;
  bool busy = false;
  uint64_t bytes = 0;  // of the body, counted and dropped: the store keeps the tile
  char error[CURL_ERROR_SIZE] = {};
};

size_t countBody(char*, size_t size, size_t n, void* slot) {
  static_cast<Slot*>(slot)->bytes += size * n;
  return size * n;
}

bool unreachable(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// "<server>/wmts/<key>", the key percent-encoded where it needs to be: the
// same for every tile of a run.
std::string tilePrefix(const std::string& server, const std::string& source) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = server + "/wmts/";
  for (unsigned char c : source) {
    if (isUnreserved(c)) {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
  return url;
}

std::string tileUrl(const std::string& prefix, const Tile& t) {
  return prefix + "?x=" + std::to_string(t.x) + "&y=" + std::to_string(t.y) + "&z=" + std::to_string(t.z);
}

class Run {
 public:
  Run(const FetchSettings& s, Plan::Cursor& cursor, FetchEvents& events)
      : s_(s), cursor_(cursor), events_(events), prefix_(tilePrefix(s.server, s.source)), slots_(s.concurrency) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(s.concurrency));
    for (Slot& slot : slots_) {
      slot.easy = curl_easy_init();
      CURL* e = slot.easy;
      curl_easy_setopt(e, CURLOPT_PRIVATE, &slot);
      curl_easy_setopt(e, CURLOPT_ERRORBUFFER, slot.error);
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, countBody);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &slot);
      curl_easy_setopt(e, CURLOPT_USERAGENT, s.userAgent.c_str());
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::min(s.connectLimit, s.totalLimit).count()));
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(s.totalLimit.count()));
      // The server is asked directly: it is the one that routes upstream fetches
      // through proxies, and the proxy variables are meant for those.
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    }
  }

  ~Run() {
    for (Slot& slot : slots_) {
      if (slot.busy) curl_multi_remove_handle(multi_, slot.easy);
      curl_easy_cleanup(slot.easy);
    }
    curl_multi_cleanup(multi_);
  }

  RunResult Go() {
    Clock::time_point lastTick = Clock::now();
    for (;;) {
      if (events_.StopRequested()) return finish(RunEnd::Interrupted);
      Clock::time_point now = Clock::now();
      startWhatMay(now);
      if (busy_ == 0 && retries_.empty() && cursorDone_) return finish(RunEnd::Complete);

      // Waits first: a request added just now has libcurl's timer at zero, so
      // this returns at once; and ended requests make room for the next ones
      // without a wait in between.
      curl_multi_poll(multi_, nullptr, 0, waitMillis(now), nullptr);
      int running = 0;
      curl_multi_perform(multi_, &running);
      if (collect()) return result_;

      now = Clock::now();
      if (now - lastTick >= kTickEvery) {
        events_.Tick();
        lastTick = now;
      }
    }
  }

 private:
  RunResult finish(RunEnd end) {
    result_.end = end;
    return result_;
  }

  bool workWaiting(Clock::time_point now) const {
    return !cursorDone_ || (!retries_.empty() && retries_.top().due <= now);
  }

  void startWhatMay(Clock::time_point now) {
    while (busy_ < slots_.size()) {
      if (s_.rate > 0 && now < nextStart_) return;
      Work w;
      if (!retries_.empty() && retries_.top().due <= now) {
        w = retries_.top();
        retries_.pop();
      } else if (!cursorDone_) {
        auto t = cursor_.Next();
        if (!t) {
          cursorDone_ = true;
          continue;
        }
        w.tile = *t;
      } else {
        return;
      }
      start(w);
      if (s_.rate > 0) {
        auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / s_.rate));
        nextStart_ = std::max(nextStart_, now) + interval;
      }
    }
  }

  void start(const Work& w) {
    auto slot = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.busy; });
    slot->work = w;
    slot->busy = true;
    slot->bytes = 0;
    slot->error[0] = '\0';
    events_.Starting(w.tile);
    curl_easy_setopt(slot->easy, CURLOPT_URL, tileUrl(prefix_, w.tile).c_str());
    curl_multi_add_handle(multi_, slot->easy);
    ++busy_;
  }

  // Takes in the requests that ended. True when the run must stop here.
  bool collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      CURLcode code = msg->data.result;
      Slot* slot = nullptr;
      curl_easy_getinfo(e, CURLINFO_PRIVATE, reinterpret_cast<char**>(&slot));
      long status = 0;
      if (code == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      curl_multi_remove_handle(multi_, e);
      slot->busy = false;
      --busy_;
      if (status != 0) result_.everAnswered = true;

      Work w = slot->work;
      events_.Answered(w.tile, static_cast<int>(status), slot->bytes);
      if (code != CURLE_OK) result_.error = slot->error[0] ? slot->error : curl_easy_strerror(code);
      // A server that never answered is not there (a wrong address, not started):
      // no point in trying every tile against it.
      if (unreachable(code) && !result_.everAnswered) {
        result_.end = RunEnd::Unreachable;
        return true;
      }
      silent_ = status == 0 ? silent_ + 1 : 0;
      if (status != 0) badRequests_ = status == 400 ? badRequests_ + 1 : 0;
      bool retry = Classify(static_cast<int>(status)) == Outcome::Failed && w.attempt <= s_.retries;
      if (retry && silent_ < kMaxSilent) {
        w.due = Clock::now() + s_.backoff * (1u << std::min(w.attempt - 1, 20u));
        ++w.attempt;
        retries_.push(w);
        continue;
      }
      events_.Done(TileEnd{w.tile, static_cast<int>(status), w.attempt, slot->bytes,
                           code == CURLE_OK ? std::string() : result_.error});
      // Stalled, or gone and not back: every further request would wait out its limit too.
      if (silent_ >= kMaxSilent) {
        result_.end = RunEnd::NotAnswering;
        return true;
      }
      // Out of retries and still no connection: the server went away and stayed away.
      if (unreachable(code)) {
        result_.end = RunEnd::Unreachable;
        return true;
      }
      // An unknown key (or a mirror source on a server without a mirror) is
      // refused for every tile alike: asking on would only repeat it.
      if (badRequests_ >= kMaxBadRequests) {
        result_.end = RunEnd::SourceRefused;
        return true;
      }
    }
    return false;
  }

  int waitMillis(Clock::time_point now) const {
    Clock::time_point until = now + kTickEvery;
    if (!retries_.empty()) until = std::min(until, retries_.top().due);
    if (s_.rate > 0 && busy_ < slots_.size() && workWaiting(now)) until = std::min(until, nextStart_);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::max<int64_t>(ms, 0));
  }

  const FetchSettings& s_;
  Plan::Cursor& cursor_;
  FetchEvents& events_;
  const std::string prefix_;
  CURLM* multi_ = nullptr;
  std::vector<Slot> slots_;
  size_t busy_ = 0;
  bool cursorDone_ = false;
  std::priority_queue<Work, std::vector<Work>, LaterFirst> retries_;
  Clock::time_point nextStart_{};
  unsigned silent_ = 0;       // requests in a row without an answer
  unsigned badRequests_ = 0;  // answers in a row of 400
  RunResult result_;
};

}  // namespace

std::string TileUrl(const std::string& server, const std::string& source, const Tile& t) {
  return tileUrl(tilePrefix(server, source), t);
}

RunResult RunFetches(const FetchSettings& settings, Plan::Cursor& cursor, FetchEvents& events) {
  return Run(settings, cursor, events).Go();
}

}  // namespace tileproxy::seed
