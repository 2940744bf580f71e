#include "seed/tile_list.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <tuple>
#include <unistd.h>

#include "flags/quote.hpp"

namespace tileproxy::seed {
namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool number(std::string_view s, int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

TileListResult ParseTileList(std::string_view text) {
  TileListResult r;
  std::set<std::tuple<int, int64_t, int64_t>> seen;
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++lineNo;
    std::vector<std::string_view> f = fields(line);
    if (f.empty() || f[0][0] == '#') continue;
    auto fail = [&](const std::string& why) {
      return TileListResult{{}, "line " + std::to_string(lineNo) + ": " + why};
    };
    int64_t z = 0, x = 0, y = 0;
    if (f.size() != 3 || !number(f[0], z) || !number(f[1], x) || !number(f[2], y))
      return fail("want \"z x y\", got " + flags::Quote(line));
    if (z < 0 || z > kMaxZoom) return fail("zoom " + std::to_string(z) + " is outside 0.." + std::to_string(kMaxZoom));
    int64_t side = int64_t{1} << z;
    if (x < 0 || x >= side || y < 0 || y >= side)
      return fail("tile " + std::to_string(x) + "," + std::to_string(y) + " is outside zoom " + std::to_string(z) +
                  " (0.." + std::to_string(side - 1) + ")");
    if (seen.emplace(static_cast<int>(z), x, y).second) r.tiles.push_back({static_cast<int>(z), x, y});
  }
  return r;
}

TileListResult ReadTileList(const std::string& path) {
  int fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, "cannot read " + path + ": " + std::strerror(errno)};
  std::string text;
  char buf[65536];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (fd != 0) ::close(fd);
  if (err != 0) return {{}, "cannot read " + path + ": " + std::strerror(err)};
  return ParseTileList(text);
}

}  // namespace tileproxy::seed
