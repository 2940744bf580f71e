// The metrics: the listen address setting, counts from many threads summed
// into the scrape text, and scrapes that copy each count once, not again.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "case_names.hpp"
#include "metrics/counters.hpp"
#include "metrics/exposition.hpp"
#include "metrics/listen_address.hpp"

using namespace tileproxy;
using namespace tileproxy::metrics;

namespace {

// One row: a text for ParseListenAddress and what must come of it. In a refused row the port is
// never compared, so its 0 carries no meaning.
struct AddressCase {
  const char* text;
  const char* address;  // nullptr: refused
  uint16_t port;
};

constexpr AddressCase kAddressCases[] = {
    {"127.0.0.1:9464", "127.0.0.1", 9464},
    {"0.0.0.0:1", "0.0.0.0", 1},
    {"[::1]:9464", "::1", 9464},
    {"[::]:65535", "::", 65535},
    {"", nullptr, 0},
    {"9464", nullptr, 0},
    {":9464", nullptr, 0},  // no host: the listener would be open to every network
    {"localhost:9464", nullptr, 0},
    {"127.0.0.1", nullptr, 0},
    {"127.0.0.1:", nullptr, 0},
    {"127.0.0.1:0", nullptr, 0},
    {"127.0.0.1:65536", nullptr, 0},
    {"127.0.0.1:+80", nullptr, 0},
    {"127.0.0.1:80x", nullptr, 0},
    {"127.1:9464", nullptr, 0},
    {"::1:9464", nullptr, 0},
    {"[::1]", nullptr, 0},
    {"[127.0.0.1]:9464", nullptr, 0},
    {"[::1:9464", nullptr, 0},
};

class ListenAddressTest : public ::testing::TestWithParam<AddressCase> {};

// The parser hands back an optional error and writes the result through its second argument, so
// each row checks one or the other, never both.
TEST_P(ListenAddressTest, ParsesOrRefusesWithTheSettingsName) {
  const AddressCase& c = GetParam();
  ListenAddress at;
  auto err = ParseListenAddress(c.text, at);
  if (!c.address) {
    ASSERT_TRUE(err);
    // The whole message is compared, since an operator has only this text to go by: it names the
    // setting, shows both valid forms and quotes the rejected text, which for the empty row ends
    // in not "".
    EXPECT_EQ(*err, std::string("TILEPROXY_METRICS_ADDR must be host:port with a numeric IPv4 or [IPv6] host and a "
                                "port from 1 to 65535 (127.0.0.1:9464, [::1]:9464), not \"") +
                        c.text + "\"");
    return;
  }
  ASSERT_FALSE(err) << *err;
  // The address is compared in its printed form, so "[::1]:9464" must come back as "::1", without
  // its brackets.
  EXPECT_EQ(at.address.to_string(), c.address);
  EXPECT_EQ(at.port, c.port);
}

INSTANTIATE_TEST_SUITE_P(Forms, ListenAddressTest, ::testing::ValuesIn(kAddressCases),
                         testing_support::NameCases(kAddressCases, [](const AddressCase& c) { return c.text; }));

// The samples of a scrape: "name{labels}" -> value.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Lines that start with # describe a metric (its help text and type) and carry no value.
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last blank. Searching from the right keeps a blank inside a label
    // value as part of the key.
    size_t blank = line.rfind(' ');
    out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return out;
}

// How much a sample grew between two scrapes. A sample missing from the first scrape counts from
// 0; one missing from the second gives -1, so a check for a gain of 0 also demands that the sample
// is shown.
double gained(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
              const std::string& sample) {
  auto a = after.find(sample);
  if (a == after.end()) return -1;  // not shown at all
  auto b = before.find(sample);
  return a->second - (b == before.end() ? 0 : b->second);
}

// Other tests of this binary may count too once counting is on: every check
// looks at what a scrape gained over the one before.
class MetricsScrape : public ::testing::Test {
 protected:
  // Runs once for the suite, not before each test, and nothing here sets the counts back, so they
  // carry over from test to test. The two names are the sources the checks below expect to see as
  // labels.
  static void SetUpTestSuite() { Enable({"osm", "ostrel"}); }
};

TEST_F(MetricsScrape, CountsOfEveryThreadAppearOnceWithTheirLabels) {
  // The callback supplies the number of open client connections, read back below as the gauge
  // value 7.
  Exposition exposition([] { return uint64_t{7}; });
  auto before = samples(exposition.Scrape());

  // Four threads at 1000 rounds make 4000 tile requests with code 200 and, at 100 bytes each,
  // 400000 body bytes.
  constexpr int kThreads = 4, kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        // The route pattern decides the label: this one becomes "tile", the terrain pattern
        // "terrain" and the empty one "other".
        CountRequest("/wmts/:provider", 200, 100);
        StoreHit("osm");
      }
      CountRequest("/terrain/tilesterrain/*filepath", 206, 10);
      CountRequest("", 404, 18);
      // An answer without a body adds a request under its own code but leaves the byte sum of the
      // route as it was.
      CountRequest("/wmts/:provider", 503, 0);
      StoreMiss("ostrel");
      // This name was not passed to Enable, so it must not turn up as a label anywhere in the
      // scrape.
      StoreMiss("not-a-source");
      // EACCES and EROFS share the reason no_permission, which is why that sample gains two per
      // thread, 8 in all. ENOSPC has its own reason and ENOTDIR falls under "other", 4 each.
      StoreWriteFailed("ostrel", {EACCES, std::generic_category()});
      StoreWriteFailed("ostrel", {EROFS, std::generic_category()});
      StoreWriteFailed("ostrel", {ENOSPC, std::generic_category()});
      StoreWriteFailed("ostrel", {ENOTDIR, std::generic_category()});
      // This fetch ends without Arrived being called and the next one after it; either way one
      // outcome is counted for each.
      Fetch stored("ostrel");
      stored.Ended(FetchOutcome::Stored);
      Fetch refused("osm");
      refused.Arrived();
      refused.Ended(FetchOutcome::StatusPassedOn);
    });
  }
  for (auto& t : threads) t.join();  // the counts outlive their threads
  std::string text = exposition.Scrape();
  auto after = samples(text);

  EXPECT_EQ(gained(before, after, R"(tileproxy_http_requests_total{code="200",route="tile"})"), kThreads * kEach);
  EXPECT_EQ(gained(before, after, R"(tileproxy_http_requests_total{code="503",route="tile"})"), kThreads);
  EXPECT_EQ(gained(before, after, R"(tileproxy_http_requests_total{code="206",route="terrain"})"), kThreads);
  EXPECT_EQ(gained(before, after, R"(tileproxy_http_requests_total{code="404",route="other"})"), kThreads);
  EXPECT_EQ(gained(before, after, R"(tileproxy_http_response_body_bytes_total{route="tile"})"), kThreads * kEach * 100);
  EXPECT_EQ(gained(before, after, R"(tileproxy_http_response_body_bytes_total{route="terrain"})"), kThreads * 10);
  EXPECT_EQ(gained(before, after, R"(tileproxy_store_hits_total{source="osm"})"), kThreads * kEach);
  EXPECT_EQ(gained(before, after, R"(tileproxy_store_misses_total{source="ostrel"})"), kThreads);
  EXPECT_EQ(text.find("not-a-source"), std::string::npos);
  EXPECT_EQ(gained(before, after, R"(tileproxy_store_write_failures_total{reason="no_permission",source="ostrel"})"),
            2 * kThreads);
  EXPECT_EQ(gained(before, after, R"(tileproxy_store_write_failures_total{reason="no_space",source="ostrel"})"),
            kThreads);
  EXPECT_EQ(gained(before, after, R"(tileproxy_store_write_failures_total{reason="other",source="ostrel"})"),
            kThreads);
  // No write failed for osm, yet the sample has to be present: were it absent, gained would return
  // -1.
  EXPECT_EQ(gained(before, after, R"(tileproxy_store_write_failures_total{reason="no_space",source="osm"})"), 0);
  EXPECT_EQ(gained(before, after, R"(tileproxy_upstream_fetches_total{outcome="stored",source="ostrel"})"), kThreads);
  EXPECT_EQ(gained(before, after, R"(tileproxy_upstream_fetches_total{outcome="status_passed_on",source="osm"})"),
            kThreads);
  // Each fetch is timed once, however often it is told it arrived; buckets are cumulative.
  EXPECT_EQ(gained(before, after, R"(tileproxy_upstream_fetch_duration_seconds_count{source="osm"})"), kThreads);
  // The +Inf bucket holds every observation and so equals the count. The 60 second bucket holds
  // them all too, as these fetches end almost at once.
  EXPECT_EQ(gained(before, after, R"(tileproxy_upstream_fetch_duration_seconds_bucket{source="osm",le="+Inf"})"),
            kThreads);
  EXPECT_EQ(gained(before, after, R"(tileproxy_upstream_fetch_duration_seconds_bucket{source="osm",le="60"})"),
            kThreads);
  // A gauge read from the callback has no history, so its value is compared directly, not as a
  // gain.
  EXPECT_EQ(after[R"(tileproxy_client_connections)"], 7);
  for (const char* type : {"# TYPE tileproxy_http_requests_total counter", "# TYPE tileproxy_client_connections gauge",
                           "# TYPE tileproxy_upstream_fetch_duration_seconds histogram",
                           "# TYPE tileproxy_upstream_fetches_in_flight gauge"}) {
    // samples() drops the # lines, so the types are looked up in the raw text.
    EXPECT_NE(text.find(type), std::string::npos) << type;
  }

  // A scrape with nothing counted since the last one shows the same values.
  auto again = samples(exposition.Scrape());
  // Both scrapes come from the same Exposition: if it added the totals again to what it already
  // showed, a sample at 4000 would now read 8000.
  for (const auto& [sample, value] : after) EXPECT_EQ(again[sample], value) << sample;
}

TEST_F(MetricsScrape, AFetchIsInFlightUntilItsAnswerArrives) {
  // Without a callback the Exposition still serves the other metrics, which is all this test
  // reads.
  Exposition exposition(nullptr);
  const std::string gauge = "tileproxy_upstream_fetches_in_flight";
  // The resting value is measured, not taken to be 0, so the checks hold whatever ran before.
  double idle = samples(exposition.Scrape())[gauge];
  {
    Fetch waiting("osm");
    EXPECT_EQ(samples(exposition.Scrape())[gauge], idle + 1);
    waiting.Arrived();
    EXPECT_EQ(samples(exposition.Scrape())[gauge], idle);
    // Arrived has already taken this fetch out of the gauge. Neither Ended nor the end of the
    // object's life may do so again, or the last check would find idle - 1.
    waiting.Ended(FetchOutcome::Stored);
  }
  EXPECT_EQ(samples(exposition.Scrape())[gauge], idle);
}

// A queued fetch may be counted in on one thread and out on another (the
// waiter resumes where it waits, but a count may be read mid-way): the gauge
// is what entered less what left, summed over every thread.
TEST_F(MetricsScrape, CoalescedRequestsAndTheQueueOfTheCeilingBySource) {
  Exposition exposition(nullptr);
  const std::string queued = R"(tileproxy_upstream_queued{source="osm"})";
  const std::string coalesced = R"(tileproxy_upstream_coalesced_total{source="osm"})";
  const std::string timeouts = R"(tileproxy_upstream_queue_timeouts_total{source="osm"})";
  auto before = samples(exposition.Scrape());
  // The thread is joined before the scrape, so the five entries must still show after the thread
  // that counted them is gone.
  std::thread([] {
    for (int i = 0; i < 5; ++i) QueueEntered("osm");
    Coalesced("osm");
    Coalesced("not-a-source");
  }).join();
  auto during = samples(exposition.Scrape());
  EXPECT_EQ(during[queued], before[queued] + 5);
  EXPECT_EQ(during[R"(tileproxy_upstream_queued{source="ostrel"})"], 0);
  // Taken alone, this thread entered 0 and left 5. Only the sum with the first thread, 5 - 5,
  // brings the gauge back to where it began.
  std::thread([] {
    for (int i = 0; i < 5; ++i) QueueLeft("osm");
    QueueTimedOut("osm");
    Coalesced("osm");
  }).join();
  auto after = samples(exposition.Scrape());
  EXPECT_EQ(after[queued], before[queued]);
  // One call on each of the two threads; the unknown source adds nothing here.
  EXPECT_EQ(gained(before, after, coalesced), 2);
  EXPECT_EQ(gained(before, after, timeouts), 1);
  EXPECT_EQ(gained(before, after, R"(tileproxy_upstream_coalesced_total{source="ostrel"})"), 0);
}

}  // namespace
