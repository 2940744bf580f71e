/*
 * Checks a cache that answers a file's content type from its stat record alone. A type stored for
 * a file whose times are a minute old comes back for the same record, and a record that differs in
 * one field finds nothing; a file with a recent or future time is not stored at all. An empty
 * string stands for no answer.
 */
#include "static/type_cache.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace tileproxy::http {
namespace {

constexpr std::string_view kGzip = "application/x-gzip";

// A file that settled a minute ago; each test uses inodes of its own.
struct stat settled(ino_t ino) {
  struct stat st {};
  st.st_dev = 42;
  st.st_ino = ino;
  st.st_size = 1000;
  st.st_mtim = {time(nullptr) - 60, 5};
  st.st_ctim = st.st_mtim;
  return st;
}

TEST(TypeCache, RemembersASettledFileAsItWas) {
  struct stat st = settled(1001);
  EXPECT_EQ(RememberedType(st), "");
  RememberType(st, kGzip);
  EXPECT_EQ(RememberedType(st), kGzip);

  struct Change {
    const char* name;
    void (*apply)(struct stat&);
  };
  const Change changes[] = {
      {"another device", [](struct stat& s) { s.st_dev += 1; }},
      {"another inode", [](struct stat& s) { s.st_ino += 1; }},
      {"another size", [](struct stat& s) { s.st_size += 1; }},
      {"modified a nanosecond later", [](struct stat& s) { s.st_mtim.tv_nsec += 1; }},
      {"changed a second later", [](struct stat& s) { s.st_ctim.tv_sec += 1; }},
  };
  for (const auto& c : changes) {
    // Starts again from the stored record, so a miss can only come from the one field changed.
    struct stat other = st;
    c.apply(other);
    EXPECT_EQ(RememberedType(other), "") << c.name;
  }
}

TEST(TypeCache, AFileChangedJustNowIsNotRemembered) {
  const struct {
    const char* name;
    int64_t mtimeAgo, ctimeAgo;  // seconds before now; negative: ahead of the clock
  } cases[] = {
      {"changed now", 60, 0},
      {"modified now", 0, 60},
      {"modified in the future", -3600, 60},
  };
  ino_t ino = 2000;
  for (const auto& c : cases) {
    // A new inode for each case, 2001 to 2003, keeps one entry from answering for another.
    struct stat st = settled(++ino);
    st.st_mtim.tv_sec = time(nullptr) - c.mtimeAgo;
    st.st_ctim.tv_sec = time(nullptr) - c.ctimeAgo;
    RememberType(st, kGzip);
    EXPECT_EQ(RememberedType(st), "") << c.name;
  }
}

}  // namespace
}  // namespace tileproxy::http
