#include "http/header_map.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>

namespace tileproxy::http {
namespace {

// The token characters of RFC 9110, as a table: names are checked on every
// field a handler sets.
constexpr auto kToken = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Compares a name against a stored canonical name without building a string.
inline bool sameName(std::string_view stored, std::string_view name) {
  if (stored.size() != name.size()) return false;
  for (size_t i = 0; i < stored.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(stored[i]);
    unsigned char b = static_cast<unsigned char>(name[i]);
    if (a == b) continue;
    if ((a | 0x20) != (b | 0x20) || (a | 0x20) < 'a' || (a | 0x20) > 'z') return false;
  }
  return true;
}

// For each byte, what it becomes inside a word of a name ([0]) and at the
// start of one, after "-" or at the start ([1]); 0 for a byte that is no token
// character. Indexed by a flag rather than chosen by a branch: one load a byte.
constexpr auto kCase = [] {
  std::array<std::array<char, 256>, 2> t{};
  for (int c = 0; c < 256; ++c) {
    if (!kToken[c]) continue;
    t[0][c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    t[1][c] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return t;
}();

// Byte equality, eight bytes at a time: header names are short, and a call to
// memcmp costs more than comparing them inline.
inline bool sameBytes(std::string_view a, std::string_view b) {
  size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8) {
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  auto word = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  // Whole words, then one last word that may overlap the one before it.
  for (size_t i = 0; i + 8 < n; i += 8)
    if (word(a.data() + i) != word(b.data() + i)) return false;
  return word(a.data() + n - 8) == word(b.data() + n - 8);
}

// Writes the canonical form of name into out[0, name.size()); false when the
// name holds a byte that is no token character (out is then partly written).
bool canonicalInto(char* out, std::string_view name) {
  size_t first = 1;
  for (size_t i = 0; i < name.size(); ++i) {
    char m = kCase[first][static_cast<unsigned char>(name[i])];
    if (m == 0) return false;
    out[i] = m;
    first = m == '-';
  }
  return true;
}

// Gives `out` the canonical form of name. A recycled slot mostly held the very
// same name on the thread's previous answer; as a slot only ever holds a
// canonical form, and the canonical form of a canonical form is itself, an
// exact match means there is nothing to do.
void assignCanonical(std::string& out, std::string_view name) {
  if (sameBytes(out, name)) return;
  out.resize(name.size());
  if (!canonicalInto(out.data(), name)) out.assign(name);
}

// An assign that skips the general replace path when the slot's old text has
// the same length, as recycled values ("image/png", a tile size) often do.
void assignValue(std::string& out, std::string_view value) {
  if (out.size() == value.size()) {
    if (!value.empty()) std::memcpy(out.data(), value.data(), value.size());
  } else {
    out.assign(value);
  }
}

// Field strings this long or longer are not kept for reuse (a power of two, so
// one test of two sizes or'ed together tells), nor maps with more slots.
constexpr size_t kKeptString = 512;
constexpr size_t kKeptSlots = 32;

// Slot vectors of maps that went away on this thread, handed to the next maps.
// Any thread may return any map's slots: a pool is only touched by its own thread.
struct SlotPool {
  static constexpr size_t kHeld = 16;
  std::array<std::vector<HeaderMap::Entry>, kHeld> held;
  size_t count = 0;
};

// The hot path reads a plain pointer: a thread_local with a destructor would
// cost a guard check on every access. The owner, made with the pool, frees it
// when the thread ends; maps destroyed after that free their own slots.
constinit thread_local SlotPool* pool = nullptr;
constinit thread_local bool poolGone = false;

struct PoolOwner {
  ~PoolOwner() {
    delete pool;
    pool = nullptr;
    poolGone = true;
  }
};

SlotPool* makePool() {
  thread_local PoolOwner owner;
  (void)owner;
  pool = new SlotPool;
  return pool;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name.size(), '\0');
  if (!canonicalInto(out.data(), name)) return std::string(name);
  return out;
}

HeaderMap::HeaderMap(const HeaderMap& other) { *this = other; }

HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
  if (this == &other) return *this;
  size_ = 0;
  for (const Entry& e : other.Entries()) {
    Entry& slot = nextSlot();
    slot.first.assign(e.first);
    assignValue(slot.second, e.second);
  }
  large_ = large_ || other.large_;  // copied strings may be long
  return *this;
}

HeaderMap::HeaderMap(HeaderMap&& other) noexcept
    : slots_(std::move(other.slots_)), size_(other.size_), large_(other.large_) {
  other.slots_.clear();
  other.size_ = 0;
  other.large_ = false;
}

HeaderMap& HeaderMap::operator=(HeaderMap&& other) noexcept {
  // Our old slots go to the other map, which recycles them when it goes away.
  slots_.swap(other.slots_);
  std::swap(large_, other.large_);
  size_ = other.size_;
  other.size_ = 0;
  return *this;
}

HeaderMap::~HeaderMap() {
  if (slots_.capacity() != 0) release();
}

void HeaderMap::release() {
  SlotPool* p = pool;
  if (p == nullptr) {
    if (poolGone) return;
    p = makePool();
  }
  if (p->count == SlotPool::kHeld || slots_.size() > kKeptSlots) return;
  if (large_) {
    for (Entry& e : slots_) {
      if (e.first.capacity() >= kKeptString) std::string().swap(e.first);
      if (e.second.capacity() >= kKeptString) std::string().swap(e.second);
    }
  }
  p->held[p->count++].swap(slots_);  // the pool's place was empty: this map ends with none
}

HeaderMap::Entry& HeaderMap::growSlot() {
  if (slots_.capacity() == 0 && pool != nullptr && pool->count > 0) {
    slots_.swap(pool->held[--pool->count]);  // leaves the pool's place empty
    if (size_ < slots_.size()) return slots_[size_++];
  }
  if (slots_.capacity() == 0) slots_.reserve(8);  // an answer's usual fields, in one allocation
  slots_.emplace_back();
  return slots_[size_++];
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  if (size_ != 0) Del(name);
  Add(name, value);
}

void HeaderMap::SetCanonical(std::string_view canonicalName, std::string_view value) {
  assert(CanonicalHeaderKey(canonicalName) == canonicalName);
  if (size_ != 0) Del(canonicalName);
  Entry& slot = nextSlot();
  if (slot.first != canonicalName) slot.first.assign(canonicalName);
  assignValue(slot.second, value);
  large_ = large_ || (canonicalName.size() | value.size()) >= kKeptString;
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  Entry& slot = nextSlot();
  assignCanonical(slot.first, name);
  assignValue(slot.second, value);
  large_ = large_ || (name.size() | value.size()) >= kKeptString;
}

void HeaderMap::Del(std::string_view name) {
  // Kept fields slide forward in order; removed ones move behind them as spare slots.
  size_t kept = 0;
  for (size_t i = 0; i < size_; ++i) {
    if (sameName(slots_[i].first, name)) continue;
    if (kept != i) slots_[kept].swap(slots_[i]);
    ++kept;
  }
  size_ = kept;
}

bool HeaderMap::Has(std::string_view name) const {
  auto e = Entries();
  return std::any_of(e.begin(), e.end(), [&](const Entry& f) { return sameName(f.first, name); });
}

std::string_view HeaderMap::Get(std::string_view name) const {
  for (const auto& e : Entries())
    if (sameName(e.first, name)) return e.second;
  return {};
}

std::vector<std::string_view> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : Entries())
    if (sameName(e.first, name)) out.push_back(e.second);
  return out;
}

}  // namespace tileproxy::http
