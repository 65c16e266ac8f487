// Chunked row memory (RowArena.h).
#include "engine/RowArena.h"

#include <sys/mman.h>

#include <algorithm>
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
  std::call_once(once, [] {
    std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
    if (!f) return;
    char buf[128] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    on = std::strstr(buf, "[always]") || std::strstr(buf, "[madvise]");
  });
  return on;
}

}  // namespace

void RowArena::NewChunk(size_t at_least) {
  size_t size = std::max(next_chunk_, at_least);
  const bool huge = size >= kHugePage;
  if (huge) size = (size + kHugePage - 1) / kHugePage * kHugePage;
  chunks_.reserve(chunks_.size() + 1);  // before the chunk: nothing leaks if it throws
  char* base = huge ? static_cast<char*>(::operator new(size, std::align_val_t{kHugePage}))
                    : static_cast<char*>(::operator new(size));
#ifdef MADV_HUGEPAGE
  if (huge && HugePagesOnRequest()) madvise(base, size, MADV_HUGEPAGE);  // a hint; failure is harmless
#endif
  chunks_.push_back(Chunk{base, size});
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
  for (const Chunk& c : chunks_) {
    if (c.size >= kHugePage)
      ::operator delete(c.base, std::align_val_t{kHugePage});
    else
      ::operator delete(c.base);
  }
  chunks_.clear();
  cur_ = end_ = nullptr;
  next_chunk_ = kFirstChunk;
  live_ = garbage_ = 0;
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
