// Chunked row memory (RowArena.h).
#include "engine/store/RowArena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace engine {

namespace {

// True when the kernel gives transparent huge pages to memory that asks for them
// ("always" or "madvise" is the chosen mode).
bool HugePagesOnRequest() {
  static std::once_flag once;
  static bool on = false;
  // Read once per process and kept; a file that cannot be opened leaves `on` false, so no advice
  // is ever given.
  std::call_once(once, [] {
    std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
    if (!f) return;
    char buf[128] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The kernel puts brackets round the mode in force, so a bare "madvise" in the list does not
    // count.
    on = std::strstr(buf, "[always]") || std::strstr(buf, "[madvise]");
  });
  return on;
}

}  // namespace

void AdviseHugePages(void* p, size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  if (!HugePagesOnRequest()) return;
  constexpr uintptr_t kHuge = kHugePageBytes;
  // Start rounds up and end rounds down, so memory outside the block is never advised. With 2 MiB
  // pages, a 4 MiB block at address 3 MiB gives 4 to 6 MiB; a block without a whole page gives
  // nothing.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

size_t LargeCapacity(size_t bytes) {
  if (bytes < kHugePageBytes) return bytes;
  if (bytes > SIZE_MAX - (kHugePageBytes - 1)) throw std::bad_alloc();
  return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

void* AllocateLarge(size_t bytes) {
  const size_t capacity = LargeCapacity(bytes);
  // Capacity is below a huge page exactly when `bytes` is, so FreeLarge, testing `bytes`, picks
  // the matching form of delete.
  if (capacity < kHugePageBytes) return ::operator new(bytes ? bytes : 1);
  // Inside a memory cgroup a block the kernel cannot give would end the process
  // once touched, not fail here: refused while it can still be refused.
  const uint64_t room = ProcessMemoryRoom();
  // The first test keeps the unsigned subtraction from wrapping when less than the reserve is
  // left.
  if (room < kMemoryReserve || room - kMemoryReserve < capacity) throw std::bad_alloc();
  void* p = ::operator new(capacity, std::align_val_t{kHugePageBytes});
  AdviseHugePages(p, capacity);
  return p;
}

void FreeLarge(void* p, size_t bytes) noexcept {
  if (bytes < kHugePageBytes)
    ::operator delete(p);
  else
    ::operator delete(p, std::align_val_t{kHugePageBytes});
}

char* ReleaseLargePages(char* from, char* to) noexcept {
  constexpr uintptr_t kHuge = kHugePageBytes;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(from) + kHuge - 1) / kHuge * kHuge;
  const uintptr_t end = reinterpret_cast<uintptr_t>(to) / kHuge * kHuge;
  // Returning `from` keeps a partly used page in the next call's range, so it can go back once
  // `to` has passed its end.
  if (begin >= end) return from;
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  return reinterpret_cast<char*>(end);
}

void RowArena::NewChunk(size_t at_least) {
  // A row larger than the next planned chunk gets a chunk of its own size, rounded up by
  // LargeCapacity.
  const size_t size = LargeCapacity(std::max(next_chunk_, at_least));
  chunks_.reserve(chunks_.size() + 1);  // before the chunk: nothing leaks if it throws
  char* base = static_cast<char*>(AllocateLarge(size));
  chunks_.push_back(Chunk{base, size});
  // Counted only after the steps that may throw, so a failed allocation leaves the arena
  // unchanged. For the first chunk both pointers are null and this adds 0.
  garbage_ += static_cast<size_t>(end_ - cur_);  // the old chunk's unused tail
  cur_ = base;
  end_ = base + size;
  next_chunk_ = std::min(kMaxChunk, next_chunk_ * 2);
}

char* RowArena::Allocate(size_t n) {
  if (static_cast<size_t>(end_ - cur_) < n) NewChunk(n);
  char* p = cur_;
  cur_ += n;
  live_ += n;
  return p;
}

void RowArena::Clear() {
  for (const Chunk& c : chunks_) FreeLarge(c.base, c.size);
  chunks_.clear();
  cur_ = end_ = nullptr;
  next_chunk_ = kFirstChunk;
  live_ = garbage_ = 0;
}

void RowArena::Adopt(RowArena& other) {
  ReserveToAdopt(other);
  chunks_.insert(chunks_.end(), other.chunks_.begin(), other.chunks_.end());
  live_ += other.live_;
  // This arena goes on filling its own current chunk, so the free end of the other's is never
  // handed out and counts as garbage.
  garbage_ += other.garbage_ + static_cast<size_t>(other.end_ - other.cur_);  // its last chunk's tail
  // Dropped without freeing: this arena now owns these chunks, and the other's Clear must not free
  // them again.
  other.chunks_.clear();
  other.cur_ = other.end_ = nullptr;
  other.next_chunk_ = kFirstChunk;
  other.live_ = other.garbage_ = 0;
}

void RowArena::Swap(RowArena& other) noexcept {
  chunks_.swap(other.chunks_);
  std::swap(cur_, other.cur_);
  std::swap(end_, other.end_);
  std::swap(next_chunk_, other.next_chunk_);
  std::swap(live_, other.live_);
  std::swap(garbage_, other.garbage_);
}

}  // namespace engine
