// A bounded table of open files, looked up by path, kept ready to send without
// opening them again. It holds at most its capacity of descriptors; when full,
// a new file takes the place of one little used of late (CLOCK with a small use
// count). A held file is checked on every use: by its lease where it has one
// (lease.hpp: the kernel holds a writer back until the entry is marked), else
// against its own descriptor (fstat: a write in place changes its size or
// times); and against its path at most once a second (replaced, removed or
// its mode or times changed): when either shows another file or a changed
// one, the entry goes and the caller opens the file anew. Safe from
// any thread: shards, each under its own lock, and no lock is held across a
// system call or an allocation (descriptors are closed after unlocking).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "file/open.hpp"
#include "hot/lease.hpp"

namespace tileproxy::hot {

// One open regular file and what its status said when it was opened; with a
// lease, the kernel tells when it is written in place (declared after fd: it
// is given up before the descriptor closes).
struct HotFile {
  file::Fd fd;
  struct stat st {};
  std::string path;
  std::unique_ptr<Lease> lease;
};
using Handle = std::shared_ptr<const HotFile>;

class Table {
 public:
  // How long a held file is trusted before its path is looked at again.
  static constexpr int64_t kCheckEveryMs = 1000;

  explicit Table(size_t capacity);
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // The file held for path (NUL-terminated at path.size()), or none. The held
  // descriptor's status is compared with the one it was taken with on every
  // call; nowMs is a monotonic time, and an entry whose path was last looked at
  // kCheckEveryMs or more before it has its path looked at instead. An entry
  // that shows another file or a changed one is dropped (none is returned).
  Handle Find(std::string_view path, int64_t nowMs);

  // Takes a freshly opened regular file into the table (replacing a little-used
  // one when full) and returns it; with no room at all it is returned unheld.
  Handle Keep(std::string_view path, file::Fd fd, const struct stat& st, int64_t nowMs);

  size_t Capacity() const { return capacity_; }
  size_t Size() const;  // files held now

 private:
  struct Slot {
    Handle file;  // null: free
    uint64_t hash = 0;
    int64_t checkedMs = 0;
    uint8_t uses = 0;
  };
  struct Shard {
    mutable std::mutex lock;
    std::vector<Slot> slots;      // fixed at construction: the shard's capacity
    std::vector<uint32_t> index;  // open addressing: slot + 1, 0 empty; power of two
    std::vector<uint32_t> free;   // free slots
    size_t hand = 0;
    size_t used = 0;
  };

  Shard& shardFor(uint64_t hash) { return shards_[(hash >> 40) % shards_.size()]; }
  // Position in shard.index of path's entry, or of the empty place where it would go.
  static size_t probe(const Shard& s, uint64_t hash, std::string_view path, bool& found);
  static void eraseAt(Shard& s, size_t pos);
  // A slot for a new entry: a free one, or the CLOCK's victim moved into out.
  static uint32_t takeSlot(Shard& s, Handle& out);

  size_t capacity_;
  std::vector<Shard> shards_;
};

}  // namespace tileproxy::hot
