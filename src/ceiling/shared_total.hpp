// The store's size in bytes as every instance on the store keeps it: a small
// file in the store, read and written under an fcntl(2) lock, so it goes with
// a process that dies and GlusterFS carries it across clients. Holding the
// lock is also the turn for removing tiles: one instance at a time. Where the
// file can't be had (no store yet, a read-only one), the total is this
// process's own and the lock always granted.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "file/open.hpp"

namespace tileproxy::ceiling {

class SharedTotal {
 public:
  explicit SharedTotal(std::string path) : path_(std::move(path)) {}

  // Takes the lock without waiting; false while another instance holds it.
  bool Lock();
  void Unlock();
  // With the lock: the total the file holds, nullopt while it holds none.
  std::optional<uint64_t> Read();
  void Write(uint64_t bytes);

 private:
  std::string path_;
  file::Fd fd_;
  std::optional<uint64_t> own_;  // without the file
};

}  // namespace tileproxy::ceiling
