// Request-target splitting, percent-decoding and query lookup: tables for the
// forms a careful parser must get right, and a differential check against the
// plain code the one-scan versions replaced (kept below as the reference).
#include "http/url_codec.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tileproxy::http {
namespace {

// ---- The reference: the former code, unchanged -------------------------------
namespace reference {

// Returns -1 for anything but a hex digit, so callers can test both digits of an escape with a
// plain "< 0".
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Setting bit 0x20 folds the case of letters: 'H' (0x48) becomes 'h' (0x68). The ':' and '/' of
// the prefixes have that bit already and stay as they are.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if ((text[i] | 0x20) != (prefix[i] | 0x20)) return false;
  return true;
}

// Gives nothing if any escape is cut short or holds a non-hex digit, even when the rest is well
// formed. Text without '%' is copied in one go, and '+' is an ordinary character.
std::optional<std::string> PercentDecode(std::string_view text) {
  size_t first = text.find('%');
  if (first == std::string_view::npos) return std::string(text);
  std::string out;
  out.append(text.substr(0, first));
  for (size_t i = first; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Two characters must follow the '%'. In "%4" i is 0 and 2 >= 2 refuses; in "%41" 2 >= 3 is
    // false and decoding goes on.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, the letter A.
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Together with the loop's own step this passes the whole escape. The output is never scanned
    // again, so "%2541" ends as "%41" and not as "A".
    i += 2;
  }
  return out;
}

// Takes three forms: an absolute URL, "*" and a path starting with '/'. The absolute form is cut
// down to its path and then joins the plain one, so both split and decode alike.
std::optional<Target> ParseTarget(std::string_view target) {
  Target t;
  if (startsWithNoCase(target, "http://") || startsWithNoCase(target, "https://")) {
    target.remove_prefix(target.find("//") + 2);
    size_t end = target.find_first_of("/?");
    t.host = std::string(target.substr(0, end));
    target = end == std::string_view::npos ? std::string_view("/") : target.substr(end);
    if (target.front() == '?') {
      t.path = "/";
      t.rawQuery = std::string(target.substr(1));
      return t;
    }
  } else if (target == "*") {
    t.path = "*";
    // Tests for an empty target first, since front() on an empty view is undefined.
    return t;
  } else if (target.empty() || target.front() != '/') {
    return std::nullopt;
  }
  size_t q = target.find('?');
  // Decoded only after the split at '?', so an escaped one stays in the path: "/a%3Fb" has the
  // path "/a?b" and no query. A bad escape in the path refuses the whole target, while the query
  // is kept raw and unchecked.
  auto decoded = PercentDecode(target.substr(0, q));
  if (!decoded) return std::nullopt;
  t.path = std::move(*decoded);
  if (q != std::string_view::npos) t.rawQuery = std::string(target.substr(q + 1));
  return t;
}

// Returns the decoded value of the first usable pair whose key matches. An empty result means the
// key is there without a value; nothing means no usable pair had it.
std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    // Moves on before the pair is examined, so every `continue` below goes to the next pair and
    // the loop is sure to end.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // A key without '%' is compared in place, which saves a string per pair. Otherwise the decoded
    // key counts: "%78=9" answers to "x", and a key with a bad escape answers to nothing.
    if (rawKey.find('%') == std::string_view::npos) {
      if (rawKey != key) continue;
    } else {
      auto k = PercentDecode(rawKey);
      if (!k || *k != key) continue;
    }
    auto v = PercentDecode(rawValue);
    // A value that cannot be decoded does not end the search: "x=%zz&x=7" gives "7".
    if (!v) continue;
    return v;
  }
  return std::nullopt;
}

}  // namespace reference

// The quotes keep an empty value, shown as "", apart from a missing one in comparisons and failure
// messages.
std::string show(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "absent"; }

// Shown as path, raw query and host in that order; the expected strings of the ParseTarget table
// are written in this form.
std::string show(const std::optional<Target>& t) {
  return t ? "{" + t->path + "|" + t->rawQuery + "|" + t->host + "}" : "refused";
}

// ---- Tables -------------------------------------------------------------------

TEST(QueryValue, FormsOfPairsAndKeys) {
  struct Case {
    std::string_view query, key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"x=1&y=2&z=3", "z", "3"},
      {"x=1&y=2&z=3", "x", "1"},
      {"x=1&y=2&z=3", "w", std::nullopt},
      {"", "x", std::nullopt},
      {"x", "x", ""},             // a key without "=" has the empty value
      {"x=", "x", ""},
      {"x=&x=2", "x", ""},        // the first value counts, even an empty one
      {"x=1&x=2", "x", "1"},      // repeated key: the first
      {"xx=1&x=2", "x", "2"},     // a longer key is another key
      {"x=1=2", "x", "1=2"},      // only the first "=" divides
      {"=5", "", "5"},            // the empty key
      {"&&x=4&", "x", "4"},       // empty pairs are skipped
      {"&", "", std::nullopt},
      {"x=a+b", "x", "a+b"},      // "+" stays "+"
      {"x=a%20b", "x", "a b"},
      {"x=%2", "x", std::nullopt},          // a malformed escape: the pair is skipped
      {"x=%zz&x=7", "x", "7"},
      {"x=1;y=2&y=3", "y", "3"},            // a pair with ";" is skipped whole
      {"x=1;&x=2", "x", "2"},
      {"x=1;", "x", std::nullopt},          // shorter than a word
      {"%78=9", "x", "9"},                  // an escaped key
      {"%7=9&x=1", "x", "1"},
      {"x%3D1=2", "x=1", "2"},              // a key that only an escape can hold
      {"a=1&b=2", "a=1", std::nullopt},
      {"x;=1", "x;", std::nullopt},
      {"%25=1", "%", "1"},
      {"%25=1", "%25", std::nullopt},
      {"x=%41%42", "x", "AB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(QueryValue(c.query, c.key)), show(c.want)) << c.query << " / " << c.key;
}

TEST(PercentDecode, Forms) {
  // The zero byte is built with an explicit length, since a string made from a literal would end
  // before it. In "%%41" the second '%' stands where a hex digit must be, so the text is refused.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"", ""},         {"abc", "abc"},     {"a+b", "a+b"}, {"%41", "A"},   {"%4a%4A", "JJ"},
      {"%", std::nullopt}, {"%4", std::nullopt}, {"a%4g", std::nullopt}, {"%%41", std::nullopt},
      {"%2541", "%41"},  // decoded once
      {"%00", std::string(1, '\0')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(show(PercentDecode(in)), show(want)) << in;
}

TEST(ParseTarget, Forms) {
  // "/a?" and "/a" come out the same, as an empty query is not told from a missing one. A bad
  // escape refuses the target in the path ("/%zz") but not in the query ("/ok?%zz").
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/wmts/osm?x=0&y=0&z=1", "{/wmts/osm|x=0&y=0&z=1|}"},
      {"/", "{/||}"},
      {"/a%20b?c%20d", "{/a b|c%20d|}"},  // only the path is decoded
      {"/a?b?c", "{/a|b?c|}"},
      {"/a?", "{/a||}"},
      {"/%zz", "refused"},
      {"/ok?%zz", "{/ok|%zz|}"},
      {"/12345678%41?", "{/12345678A||}"},
      {"*", "{*||}"},
      {"", "refused"},
      {"wmts", "refused"},
      {"http://h:1/p?q", "{/p|q|h:1}"},
      {"HTTPS://h", "{/||h}"},
      {"http://h?q", "{/|q|h}"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(show(ParseTarget(in)), want) << in;
}

// ---- Differential checks against the reference ------------------------------

std::string randomFrom(std::mt19937_64& rng, const std::vector<std::string>& pieces, size_t maxPieces) {
  std::string out;
  // Anything from no piece up to maxPieces, so empty input is tested too. The engine's raw output
  // is fixed by the C++ standard, while its distributions are not; a seed therefore gives the same
  // inputs with every library.
  size_t n = rng() % (maxPieces + 1);
  for (size_t i = 0; i < n; ++i) out += pieces[rng() % pieces.size()];
  return out;
}

TEST(UrlCodecDifferential, QueryLookupAgreesWithTheReference) {
  // "=" and "&" are listed twice to be drawn twice as often, which yields more real pairs.
  // Neighbouring pieces may also join into new escapes: "%7" before "a" reads as "%7a", the letter
  // z.
  const std::vector<std::string> pieces = {"x", "y", "z", "xy", "=", "=", "&", "&", "0", "17", "-3", "+",
                                           "%", "%7", "%78", "%3D", "%26", "%zz", ";", "a", "%25"};
  const std::vector<std::string> keys = {"x", "y", "z", "", "xy", "x=", "x;", "&", "%", "%78", "=", "a"};
  std::mt19937_64 rng(7733);
  for (int i = 0; i < 300000; ++i) {
    std::string query = randomFrom(rng, pieces, 14);
    const std::string& key = keys[rng() % keys.size()];
    ASSERT_EQ(show(QueryValue(query, key)), show(reference::QueryValue(query, key))) << query << " / " << key;
  }
}

// The one-pass lookup gives QueryValue's answers wherever it answers at all,
// and declines exactly where decoding could be needed.
TEST(UrlCodecDifferential, OnePassLookupAgreesWithQueryValue) {
  const std::vector<std::string> pieces = {"x", "y", "z", "xy", "=", "=", "&", "&", "0", "17", "-3", "+",
                                           "%", "%78", ";", "a", ""};
  // Includes a repeated key, the empty key, an empty set, and keys with '=', ';' or '%', which
  // must make the lookup decline whatever the query is.
  const std::vector<std::vector<std::string_view>> keySets = {
      {"x", "y", "z"}, {"z", "x"}, {"", "x"}, {"xy", "x", "x"}, {"x="}, {"a;"}, {"%"}, {}};
  std::mt19937_64 rng(4411);
  for (int i = 0; i < 200000; ++i) {
    std::string query = randomFrom(rng, pieces, 12);
    const auto& keys = keySets[rng() % keySets.size()];
    // Filled with a value no query can yield, so a key that PlainQueryValues leaves unwritten
    // shows up as "stale" instead of passing for absent.
    std::vector<std::optional<std::string_view>> values(keys.size(), std::string_view("stale"));
    bool plain = PlainQueryValues(query, keys, values);
    bool needsDecoding = query.find_first_of("%;") != std::string::npos;
    for (auto k : keys) needsDecoding = needsDecoding || k.find_first_of("%;&=") != std::string_view::npos;
    // Checked both ways: declining a plain query is as much an error as answering one that needs
    // decoding.
    ASSERT_EQ(plain, !needsDecoding) << query;
    for (size_t k = 0; k < keys.size(); ++k) {
      std::optional<std::string> got;
      // After a refusal the values carry no promise, so they are not compared.
      if (!plain) continue;
      if (values[k]) got = std::string(*values[k]);
      ASSERT_EQ(show(got), show(QueryValue(query, keys[k]))) << query << " / " << keys[k];
    }
  }
}

TEST(UrlCodecDifferential, TargetsAndDecodingAgreeWithTheReference) {
  const std::vector<std::string> pieces = {"/", "/", "a", "tile", "?", "%", "%4", "%41", "%4g", "%2F",
                                           "&", "=", "+", "*", "http://", "HTTPS://", "h:80", "\xff"};
  std::mt19937_64 rng(4242);
  std::string decoded = "stale";  // reused from target to target, as a connection does
  // Compares addresses, not text, to prove that a part is a view into `whole`. An empty part
  // passes, because it may point anywhere.
  auto inside = [](std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
  };
  for (int i = 0; i < 300000; ++i) {
    std::string target = randomFrom(rng, pieces, 12);
    // Targets that start with neither '/' nor a scheme are refused, "*" aside. The extra slash
    // sends about half of the inputs past that check and into the splitting and decoding.
    if (rng() % 2) target.insert(0, "/");
    ASSERT_EQ(show(ParseTarget(target)), show(reference::ParseTarget(target))) << target;
    auto view = ParseTargetView(target, decoded);
    // Compared before the contents, so that both sides must first agree on what is refused.
    ASSERT_EQ(view.has_value(), reference::ParseTarget(target).has_value()) << target;
    if (view) {
      ASSERT_EQ(show(Target{std::string(view->path), std::string(view->rawQuery), std::string(view->host)}),
                show(reference::ParseTarget(target)))
          << target;
      // No copies: every view lies in the target, but a decoded path (or a literal "/" or "*").
      ASSERT_TRUE(inside(view->rawQuery, target) && inside(view->host, target)) << target;
      ASSERT_TRUE(inside(view->path, target) || inside(view->path, decoded) || view->path == "/" ||
                  view->path == "*")
          << target;
    }
    ASSERT_EQ(show(PercentDecode(target)), show(reference::PercentDecode(target))) << target;
  }
}

}  // namespace
}  // namespace tileproxy::http
