// RowArena: the memory of a store's packed rows.
//
// Rows are carved one after another out of large chunks (64 KiB growing to
// 4 MiB), so a row costs no allocation of its own and a million rows touch a few
// dozen chunks instead of a million heap blocks. Chunks of 2 MiB and more are
// aligned to 2 MiB and offered to the kernel for transparent huge pages where it
// takes them on request, which spares most page faults of a large load.
//
// A row is never freed alone: Release counts its bytes as garbage, and the owner
// compacts (copies the live rows into a fresh arena and swaps) when
// WantsCompaction(). Everything the arena handed out stays valid until it is
// destroyed, cleared or swapped away. Not thread-safe.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "engine/Engine.h"

namespace engine {

class RowArena {
 public:
  RowArena() = default;
  ~RowArena() { Clear(); }
  RowArena(const RowArena&) = delete;
  RowArena& operator=(const RowArena&) = delete;

  // n bytes, not initialised, not aligned. Throws std::bad_alloc; then nothing
  // changed.
  char* Allocate(size_t n);
  // The n bytes of a row that is no longer used.
  void Release(size_t n) {
    assert(n <= live_);
    live_ -= n;
    garbage_ += n;
  }
  size_t Live() const { return live_; }
  size_t Garbage() const { return garbage_; }
  // True when garbage is more than twice the live rows: a compaction would free
  // at least two thirds of the memory held, and its cost (a copy of the live
  // rows) is spread over at least as many bytes released.
  bool WantsCompaction() const { return garbage_ > 2 * live_ && garbage_ > kMinGarbage; }
  void Clear();
  void Swap(RowArena& other) noexcept;
  // Takes over every chunk of `other`, which is left empty: what it handed out
  // stays valid and is now this arena's. Throws std::bad_alloc; then nothing
  // changed. It cannot throw after ReserveToAdopt(other).
  void Adopt(RowArena& other);
  void ReserveToAdopt(const RowArena& other) { chunks_.reserve(chunks_.size() + other.chunks_.size()); }

 private:
  static constexpr size_t kFirstChunk = size_t{64} << 10;
  static constexpr size_t kMaxChunk = size_t{4} << 20;
  static constexpr size_t kMinGarbage = size_t{1} << 20;
  struct Chunk {
    char* base;
    size_t size;
  };
  void NewChunk(size_t at_least);
  std::vector<Chunk> chunks_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  size_t next_chunk_ = kFirstChunk;
  size_t live_ = 0;
  size_t garbage_ = 0;  // released bytes and unused chunk tails
};

// Memory for large blocks: from kHugePageBytes on, a whole number of huge pages,
// aligned to one and offered for huge pages like the arena's chunks.
// AllocateLarge throws std::bad_alloc, also for a block of kHugePageBytes or more
// when ProcessMemoryRoom() is less than it and kMemoryReserve; LargeCapacity is how many bytes it gives
// for `bytes` (all usable). REQUIRES (FreeLarge): p came from AllocateLarge(bytes)
// with the same `bytes`.
size_t LargeCapacity(size_t bytes);
void* AllocateLarge(size_t bytes);
void FreeLarge(void* p, size_t bytes) noexcept;
// Gives the whole huge pages within [from, to) of such a block back to the system
// while the block stays allocated: what they held must not be read again. Returns
// where a later release of what follows should begin: the end of the pages given
// back, or `from` when there were none.
char* ReleaseLargePages(char* from, char* to) noexcept;

// A fixed-size array of n values of a trivial type (not initialised) in such
// memory: for the large temporaries of an index switch.
template <class T>
class LargeArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  explicit LargeArray(size_t n) : n_(n), p_(static_cast<T*>(AllocateLarge(n * sizeof(T)))) {}
  ~LargeArray() { FreeLarge(p_, n_ * sizeof(T)); }
  LargeArray(const LargeArray&) = delete;
  LargeArray& operator=(const LargeArray&) = delete;
  size_t size() const { return n_; }
  T* data() { return p_; }
  T* begin() { return p_; }
  T* end() { return p_ + n_; }
  T& operator[](size_t i) { return p_[i]; }
  // The first `count` values will not be read again: the memory they fill goes
  // back to the system, a huge page at a time, while the rest is still in use.
  void ReleaseFront(size_t count) noexcept {
    char* const start = reinterpret_cast<char*>(p_);
    released_ = ReleaseLargePages(released_ ? released_ : start, reinterpret_cast<char*>(p_ + count));
  }

 private:
  size_t n_;
  T* p_;
  char* released_ = nullptr;  // where the memory not yet given back begins
};

// An allocator over AllocateLarge, for containers that grow large (a search
// column): their big blocks fault in on huge pages, not page by page.
template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(AllocateLarge(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { FreeLarge(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace engine
