// The metric families, kept in a prometheus-cpp registry that the counts are
// copied into only when a scrape asks, and the scrape's text in the Prometheus
// text exposition format (version 0.0.4). One scraper at a time.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tileproxy::metrics {

inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

class Exposition {
 public:
  // openConnections gives the number of open client connections at the moment.
  explicit Exposition(std::function<uint64_t()> openConnections);
  ~Exposition();
  Exposition(const Exposition&) = delete;
  Exposition& operator=(const Exposition&) = delete;

  std::string Scrape();

 private:
  struct Families;
  std::unique_ptr<Families> families_;
  std::function<uint64_t()> openConnections_;
};

}  // namespace tileproxy::metrics
