/*
 * Exercises a list of HTTP fields that keeps insertion order, brings token names into canonical
 * case and looks them up without regard to case. Storage slots outlive the fields in them and are
 * reused after a Clear and by later maps on the same thread, so several tests first fill a map
 * with other fields and then check that none show through. Results are mostly flattened by
 * fieldsOf into name and value pairs, which checks order, spelling and duplicates in one
 * comparison. Copies, moves and maps that change threads are covered at the end.
 */
#include "http/header_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tileproxy::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The pairs own their text, so the result stays valid after the map is changed or destroyed.
Fields fieldsOf(const HeaderMap& h) {
  Fields out;
  for (const auto& [name, value] : h.Entries()) out.emplace_back(name, value);
  return out;
}

// Del uses only the name and Clear uses neither text; their rows pass empty strings to fill the
// places.
struct Op {
  char kind;  // 'a' Add, 's' Set, 'c' SetCanonical, 'd' Del, 'x' Clear
  std::string name, value;
};

const std::string kLong = "X-A-Very-Long-Header-Name-Beyond-Short-Strings";
const std::string kLongValue(600, 'v');  // longer than the pool keeps

// Each sequence runs on a fresh map and again on a map whose slots are left
// over from a different answer, as they are when recycled.
TEST(HeaderMap, Sequences) {
  // In the Set row, Vary 1, Etag e and Vary 2 are in the map when VARY 3 is set: both old values
  // go, and the new one is added behind Etag, not in the place of the first. A name with a space
  // or a non-ASCII byte is no token and keeps its spelling.
  const struct {
    const char* name;
    std::vector<Op> ops;
    Fields want;
  } cases[] = {
      {"callers' mixed case", {{'a', "content-TYPE", "a"}, {'a', "X-FORWARDED-for", "b"}},
       {{"Content-Type", "a"}, {"X-Forwarded-For", "b"}}},
      {"Set replaces every value and goes last",
       {{'a', "Vary", "1"}, {'a', "Etag", "e"}, {'a', "vary", "2"}, {'s', "VARY", "3"}},
       {{"Etag", "e"}, {"Vary", "3"}}},
      {"repeated Set", {{'s', "X-A", "1"}, {'s', "x-a", "2"}, {'s', "X-a", "3"}}, {{"X-A", "3"}}},
      {"Del removes all values, keeps the order",
       {{'a', "A", "1"}, {'a', "B", "2"}, {'a', "a", "3"}, {'a', "C", "4"}, {'d', "a", ""}},
       {{"B", "2"}, {"C", "4"}}},
      {"Del of an absent name", {{'a', "A", "1"}, {'d', "Content-Type", ""}}, {{"A", "1"}}},
      {"Add after Del", {{'a', "A", "1"}, {'d', "A", ""}, {'a', "b", "2"}, {'a', "a", "3"}},
       {{"B", "2"}, {"A", "3"}}},
      {"repeated Add", {{'a', "Vary", "Origin"}, {'a', "vary", "Origin"}}, {{"Vary", "Origin"}, {"Vary", "Origin"}}},
      {"long names and values",
       {{'a', "x-a-very-long-header-name-beyond-short-strings", kLongValue}, {'s', "ACCESS-CONTROL-ALLOW-ORIGIN", "*"}},
       {{kLong, kLongValue}, {"Access-Control-Allow-Origin", "*"}}},
      {"empty values are fields", {{'a', "X-Empty", ""}, {'s', "x-other", ""}}, {{"X-Empty", ""}, {"X-Other", ""}}},
      {"no token: as given", {{'a', "bad name", "1"}, {'a', "caf\xc3\xa9-x", "2"}},
       {{"bad name", "1"}, {"caf\xc3\xa9-x", "2"}}},
      {"no token, where a slot held the same name",
       {{'a', "A", "1"}, {'a', "b", "2"}, {'a', "bad name", "3"}, {'a', "vary", "4"}},
       {{"A", "1"}, {"B", "2"}, {"bad name", "3"}, {"Vary", "4"}}},
      {"SetCanonical replaces any case",
       {{'a', "access-control-allow-origin", "x"}, {'a', "Vary", "Origin"},
        {'c', "Access-Control-Allow-Origin", "*"}},
       {{"Vary", "Origin"}, {"Access-Control-Allow-Origin", "*"}}},
      {"Clear forgets everything", {{'a', "A", "1"}, {'a', "B", "2"}, {'x', "", ""}, {'a', "c", "3"}}, {{"C", "3"}}},
  };
  for (bool recycled : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (recycled ? " (recycled slots)" : ""));
      HeaderMap h;
      // The order of these names matters. "bad name" is third and "Vary" fourth, the same
      // positions they take in the row about a slot that held the same name.
      if (recycled) {
        // Slots that held other names, the lower-case and the non-token forms among them.
        for (const char* n : {"content-type", "X-Forwarded-For", "bad name", "Vary", "A", "B", "C", "D", "E"})
          h.Add(n, "stale value");
        h.Clear();
      }
      for (const auto& op : c.ops) {
        switch (op.kind) {
          case 'a': h.Add(op.name, op.value); break;
          case 's': h.Set(op.name, op.value); break;
          case 'c': h.SetCanonical(op.name, op.value); break;
          case 'd': h.Del(op.name); break;
          case 'x': h.Clear(); break;
        }
      }
      EXPECT_EQ(fieldsOf(h), c.want);
      EXPECT_EQ(h.Empty(), c.want.empty());
    }
  }
}

TEST(HeaderMap, LookupIgnoresCase) {
  HeaderMap h;
  h.Add("Content-Type", "image/png");
  h.Add("x-empty", "");
  h.Add("Vary", "Origin");
  h.Add("vary", "Accept");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "image/png");
  EXPECT_TRUE(h.Has("X-EMPTY"));
  EXPECT_EQ(h.Get("X-Empty"), "");
  EXPECT_FALSE(h.Has("Content-Length"));
  // An absent field and an empty one both read as an empty text; only Has tells them apart, as the
  // X-Empty checks show.
  EXPECT_EQ(h.Get("Content-Length"), "");
  EXPECT_EQ(h.Values("VARY"), (std::vector<std::string_view>{"Origin", "Accept"}));
  // Only letters compare without case: "_" is no "-".
  EXPECT_FALSE(h.Has("X_Empty"));
}

// A map's slots pass to the next map on the thread: it must see none of the old fields.
TEST(HeaderMap, RecycledSlotsCarryNothingOver) {
  // From the second round on, the first map can already meet slots left by the round before.
  for (int round = 0; round < 3; ++round) {
    {
      HeaderMap big;
      for (int i = 0; i < 40; ++i) big.Add("X-Field-" + std::to_string(i), kLongValue);
    }
    {
      HeaderMap first;
      first.Add("Content-Length", "15008");
      first.Add("Content-Type", "image/png");
      first.Add(kLong, kLongValue);
    }
    // Both earlier maps are destroyed by now, so their slots are free for this one. It reuses a
    // name from the second map with a shorter value, where a leftover tail of "15008" would show.
    HeaderMap next;
    EXPECT_TRUE(next.Empty());
    next.Add("content-length", "7");
    EXPECT_EQ(fieldsOf(next), (Fields{{"Content-Length", "7"}}));
  }
}

TEST(HeaderMap, CopyAndMove) {
  HeaderMap a;
  a.Add("A", "1");
  a.Add("B", kLongValue);

  HeaderMap copy(a);
  // Set moves A behind B in the copy only, so the two maps now differ in both value and order, and
  // shared storage would be noticed.
  copy.Set("A", "2");
  EXPECT_EQ(fieldsOf(a), (Fields{{"A", "1"}, {"B", kLongValue}}));
  EXPECT_EQ(fieldsOf(copy), (Fields{{"B", kLongValue}, {"A", "2"}}));

  HeaderMap assigned;
  assigned.Add("Old", "x");
  assigned.Add("Older", "y");
  // The target holds two other fields before the assignment, which must be replaced and not added
  // to.
  assigned = a;
  EXPECT_EQ(fieldsOf(assigned), fieldsOf(a));
  const HeaderMap& self = assigned;
  // Assigning through a reference is still self-assignment; clearing the target before reading the
  // source would lose the fields.
  assigned = self;
  EXPECT_EQ(fieldsOf(assigned), fieldsOf(a));

  HeaderMap moved(std::move(copy));
  EXPECT_EQ(fieldsOf(moved), (Fields{{"B", kLongValue}, {"A", "2"}}));
  EXPECT_TRUE(copy.Empty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty and usable
  copy.Add("C", "3");
  EXPECT_EQ(fieldsOf(copy), (Fields{{"C", "3"}}));

  HeaderMap target;
  target.Add("Gone", "1");
  // The move has to drop the target's own field as well as empty the source.
  target = std::move(moved);
  EXPECT_EQ(fieldsOf(target), (Fields{{"B", kLongValue}, {"A", "2"}}));
  EXPECT_TRUE(moved.Empty());  // NOLINT(bugprone-use-after-move)
  moved.Add("D", "4");
  EXPECT_EQ(fieldsOf(moved), (Fields{{"D", "4"}}));
}

// A request may finish on another serving thread than the one it began on.
TEST(HeaderMap, FilledOnOneThreadDestroyedOnAnother) {
  auto* h = new HeaderMap;
  h->Add("Content-Type", "image/png");
  // The map is filled here but deleted on the new thread, so its slots are given up there. The
  // next map on that thread and, after the join, one on this thread must both start without old
  // fields.
  std::thread([h] {
    EXPECT_EQ(h->Get("content-type"), "image/png");
    delete h;
    HeaderMap next;
    next.Add("A", "1");
    EXPECT_EQ(fieldsOf(next), (Fields{{"A", "1"}}));
  }).join();
  HeaderMap here;
  here.Add("B", "2");
  EXPECT_EQ(fieldsOf(here), (Fields{{"B", "2"}}));
}

}  // namespace
}  // namespace tileproxy::http
