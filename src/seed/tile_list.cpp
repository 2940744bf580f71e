/*
 * Turns "z x y" lines into tiles, from text in memory or from a file descriptor. Both entry points
 * cut their input at line feeds and hand each line to a Builder, which counts, checks and
 * deduplicates. The first bad line ends the loop. Result() moves the outcome out, so it is the
 * last call on a Builder.
 */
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

// from_chars stops at the first byte that is no digit, so the end check refuses "12a". A minus
// sign is accepted here and left to the range checks; overflow fails through ec.
bool number(std::string_view s, int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string tooLong(size_t lineNo) {
  return "line " + std::to_string(lineNo) + ": longer than " + std::to_string(kMaxLineBytes) + " bytes";
}

// Takes the list a line at a time and keeps the tiles, each once.
class Builder {
 public:
  // False when the line is bad; Result() then carries the error.
  bool Line(std::string_view line) {
    // Counted before any check, so blank and comment lines keep the reported numbers true.
    ++lineNo_;
    if (line.size() > kMaxLineBytes) return fail(tooLong(lineNo_));
    // Without a '#', find gives npos and substr keeps the whole line.
    std::string_view content = line.substr(0, line.find('#'));
    std::vector<std::string_view> f = fields(content);
    if (f.empty()) return true;
    int64_t z = 0, x = 0, y = 0;
    if (f.size() != 3 || !number(f[0], z) || !number(f[1], x) || !number(f[2], y))
      return fail(at("want \"z x y\", got " + flags::Quote(line)));
    // Must precede the shift below, which is undefined for a negative or too large count.
    if (z < 0 || z > kMaxZoom)
      return fail(at("zoom " + std::to_string(z) + " is outside 0.." + std::to_string(kMaxZoom)));
    // At zoom 3 the side is 8, so x and y run from 0 to 7.
    int64_t side = int64_t{1} << z;
    if (x < 0 || x >= side || y < 0 || y >= side)
      return fail(at("tile " + std::to_string(x) + "," + std::to_string(y) + " is outside zoom " + std::to_string(z) +
                     " (0.." + std::to_string(side - 1) + ")"));
    // emplace reports false for a tile already seen, which keeps the order of first listing.
    if (seen_.emplace(static_cast<int>(z), x, y).second) r_.tiles.push_back({static_cast<int>(z), x, y});
    return true;
  }
  // The next line's number: for an error found while reading it.
  size_t NextLine() const { return lineNo_ + 1; }
  bool Fail(std::string error) { return fail(std::move(error)); }
  TileListResult Result() { return std::move(r_); }

 private:
  std::string at(const std::string& why) const { return "line " + std::to_string(lineNo_) + ": " + why; }
  bool fail(std::string error) {
    // An error never comes with the tiles gathered before it.
    r_.tiles.clear();
    r_.error = std::move(error);
    return false;
  }

  size_t lineNo_ = 0;
  std::set<std::tuple<int, int64_t, int64_t>> seen_;
  TileListResult r_;
};

}  // namespace

TileListResult ParseTileList(std::string_view text) {
  Builder b;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (!b.Line(text.substr(0, nl))) break;
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return b.Result();
}

TileListResult ReadTileList(const std::string& path) {
  int fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, "cannot read " + path + ": " + std::strerror(errno)};
  Builder b;
  // The unfinished line, never more than kMaxLineBytes: a longer one is an error
  // as soon as it is seen, without waiting for its end.
  std::string pending;
  char buf[65536];
  int err = 0;
  bool ok = true;
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Saved at once, because close() below may change errno.
    if (n < 0) err = errno;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (ok && !chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      // Checked before appending: 1000 pending bytes and a piece of 30 make 1030, over 1024.
      // Line() hasn't counted this line yet, hence NextLine().
      if (pending.size() + piece.size() > kMaxLineBytes) {
        ok = b.Fail(tooLong(b.NextLine()));
        break;
      }
      if (nl == std::string_view::npos) {
        pending.append(piece);
        break;
      }
      // A line that lies whole in the buffer is parsed in place; only one split across reads is
      // copied.
      if (pending.empty()) {
        ok = b.Line(piece);
      } else {
        pending.append(piece);
        ok = b.Line(pending);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  if (fd != 0) ::close(fd);
  if (!ok) return b.Result();
  if (err != 0) return {{}, "cannot read " + path + ": " + std::strerror(err)};
  // The return value isn't needed, as Result() carries the error.
  if (!pending.empty()) b.Line(pending);  // a last line without a line feed
  return b.Result();
}

}  // namespace tileproxy::seed
