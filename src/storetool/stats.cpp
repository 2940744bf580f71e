/*
 * Counts stored tiles per source and zoom level as the store walk hands them over, and renders the
 * counts as a table or as JSON. The visitor fills a Stats that the caller owns; both renderings
 * only read it and add the totals up afresh from the zoom levels. ttl and now must be set before
 * the walk, because each tile is judged stale or not as it arrives.
 */
#include "storetool/stats.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "storage/tile_age.hpp"
#include "text/byte_text.hpp"

namespace tileproxy::storetool {

Count Stats::SourceTotal(const std::string& source) const {
  Count c;
  auto it = bySource.find(source);
  if (it != bySource.end())
    for (const auto& [z, n] : it->second) c.Add(n);
  return c;
}

Count Stats::Total() const {
  Count c;
  for (const auto& [source, zooms] : bySource) c.Add(SourceTotal(source));
  return c;
}

void StatsVisitor::Tile(const Entry& e) {
  // Tiles arrive column by column: look the source up once per change.
  if (!lastZooms_ || lastSource_ != e.source) {
    lastSource_ = std::string(e.source);
    // Creates the source's entry on its first tile. The pointer stays good while other sources are
    // added, since std::map does not move its elements on insertion.
    lastZooms_ = &s_.bySource[lastSource_];
  }
  (*lastZooms_)[e.z].Add(e.size, s_.ttl && storage::IsStale(e.mtime.tv_sec, s_.now, s_.ttl->count()));
}

std::string StatsTable(const Stats& s) {
  // Rows always carry the stale cell; without a TTL this count keeps it from being measured and
  // printed.
  const size_t columns = s.ttl ? 5 : 4;
  std::vector<std::array<std::string, 5>> rows;
  rows.push_back({"source", "zoom", "tiles", "size", "stale"});
  auto row = [&rows](const std::string& source, const std::string& zoom, const Count& c) {
    rows.push_back({source, zoom, std::to_string(c.tiles), text::ByteText(c.bytes), std::to_string(c.stale)});
  };
  for (const auto& [source, zooms] : s.bySource) {
    for (const auto& [z, c] : zooms) row(source, std::to_string(z), c);
    row(source, "all", s.SourceTotal(source));
  }
  row("total", "all", s.Total());

  size_t width[5] = {0, 0, 0, 0, 0};
  // All rows, heading and total included, are measured before any is printed, so the paddings
  // below can't go under zero. With "source" (6) the widest cell, "osm" gets 3 spaces.
  for (const auto& r : rows)
    for (size_t i = 0; i < columns; ++i) width[i] = std::max(width[i], r[i].size());
  std::string out;
  for (const auto& r : rows) {
    // The source left-aligned, the numbers right-aligned.
    out += r[0] + std::string(width[0] - r[0].size(), ' ');
    for (size_t i = 1; i < columns; ++i) out += "  " + std::string(width[i] - r[i].size(), ' ') + r[i];
    out += '\n';
  }
  out += "leftover temporaries: " + std::to_string(s.temporaries) + "\n";
  if (s.ttl) {
    out += "stale: stored or last confirmed by their source more than " + std::to_string(s.ttl->count()) +
           " s ago; a server with TILEPROXY_TILE_TTL=" + std::to_string(s.ttl->count()) +
           " refreshes each when it is next asked for\n";
  }
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          // Directory names are bytes, not necessarily UTF-8: each byte above
          // ASCII becomes the code point of the same value, so any name gives valid JSON.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

namespace {
// Gives members without braces, for the callers to set beside others in one object.
std::string countJson(const Stats& s, const Count& c) {
  return "\"tiles\":" + std::to_string(c.tiles) + ",\"bytes\":" + std::to_string(c.bytes) +
         (s.ttl ? ",\"stale\":" + std::to_string(c.stale) : "");
}
}  // namespace

std::string StatsJson(const Stats& s) {
  std::string out = "{\"sources\":{";
  bool firstSource = true;
  for (const auto& [source, zooms] : s.bySource) {
    if (!firstSource) out += ',';
    firstSource = false;
    out += JsonString(source) + ":{\"zooms\":{";
    bool firstZoom = true;
    for (const auto& [z, c] : zooms) {
      if (!firstZoom) out += ',';
      firstZoom = false;
      out += "\"" + std::to_string(z) + "\":{" + countJson(s, c) + "}";
    }
    out += "}," + countJson(s, s.SourceTotal(source)) + "}";
  }
  out += "}," + countJson(s, s.Total()) + ",\"temporaries\":" + std::to_string(s.temporaries);
  if (s.ttl) out += ",\"ttl\":" + std::to_string(s.ttl->count());
  out += "}\n";
  return out;
}

}  // namespace tileproxy::storetool
