/*
 * Finds environment names that carry the prefix but match neither table, and suggests the closest
 * setting for each. UnknownSettingLines filters the entries, NearestSetting compares one name with
 * the whole table, and distance scores each pair.
 */
#include "settings/known.hpp"

#include <algorithm>
#include <numeric>

namespace tileproxy::settings {
namespace {

// Edit distance in which swapping two neighbouring letters counts as one edit.
size_t distance(std::string_view a, std::string_view b) {
  std::vector<size_t> before(b.size() + 1), row(b.size() + 1), next(b.size() + 1);
  std::iota(row.begin(), row.end(), size_t{0});
  for (size_t i = 1; i <= a.size(); ++i) {
    next[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + cost});
      // before is the row two letters back, which a swap needs: "MDOE" is 1 away from "MODE"
      // instead of 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) next[j] = std::min(next[j], before[j - 2] + 1);
    }
    // Rotates the three rows; next gets the oldest one, which the following pass overwrites.
    before.swap(row);
    row.swap(next);
  }
  // An empty a skips the loop and leaves the starting row in place, which gives b.size().
  return row[b.size()];
}

bool known(std::string_view name) {
  auto in = [name](const auto& list) { return std::find(std::begin(list), std::end(list), name) != std::end(list); };
  return in(kSettings) || in(kOtherNames);
}

}  // namespace

std::string_view NearestSetting(std::string_view name) {
  std::string_view best = kSettings[0];
  size_t bestDistance = distance(name, best);
  for (std::string_view s : kSettings) {
    size_t d = distance(name, s);
    if (d < bestDistance) {
      best = s;
      bestDistance = d;
    }
  }
  return best;
}

std::vector<std::string> UnknownSettingLines(const char* const* env) {
  std::vector<std::string> lines;
  for (; env && *env; ++env) {
    std::string_view entry(*env);
    // An entry without '=' counts as a name in full, since find then gives npos.
    std::string_view name = entry.substr(0, entry.find('='));
    if (name.substr(0, kPrefix.size()) != kPrefix || known(name)) continue;
    lines.push_back("tileproxy: " + std::string(name) + " is not a setting and is ignored; did you mean " +
                    std::string(NearestSetting(name)) + "?\n");
  }
  return lines;
}

}  // namespace tileproxy::settings
