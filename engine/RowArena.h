// RowArena: the memory of a store's packed rows.
//
// Rows are carved one after another out of large chunks (64 KiB growing to
// 4 MiB), so a row costs no allocation of its own and a million rows touch a few
// dozen chunks instead of a million heap blocks. Chunks of 2 MiB and more are
// aligned to 2 MiB and offered to the kernel for transparent huge pages where it
// takes them on request, which spares most page faults of a large load.
//
// A row is never freed alone: Release counts its bytes as garbage, and the owner
// compacts (copies the live rows into a fresh arena and swaps) when Garbage()
// outgrows Live(). Everything the arena handed out stays valid until it is
// destroyed, cleared or swapped away. Not thread-safe.
#pragma once

#include <cstddef>
#include <vector>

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
    live_ -= n;
    garbage_ += n;
  }
  size_t Live() const { return live_; }
  size_t Garbage() const { return garbage_; }
  // True when a compaction would at least halve the memory held.
  bool WantsCompaction() const { return garbage_ > live_ && garbage_ > kMinGarbage; }
  void Clear();
  void Swap(RowArena& other) noexcept;

 private:
  static constexpr size_t kFirstChunk = size_t{64} << 10;
  static constexpr size_t kMaxChunk = size_t{4} << 20;
  static constexpr size_t kHugePage = size_t{2} << 20;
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

}  // namespace engine
