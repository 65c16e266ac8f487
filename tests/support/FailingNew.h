// A replacement of the global operator new and delete that can be told to fail
// one allocation: the Nth, from now, of at least min_size bytes. Every heap
// allocation of the test program goes through it. Include this header in exactly
// one source file of a test program (it defines the operators).
//
// Under ThreadSanitizer the operators are not replaced: its runtime defines them
// itself, and two definitions do not link. There kReplaced is false, no allocation
// is made to fail, and a test that needs failures begins with
// FAILING_NEW_OR_SKIP() (it skips, saying why).
#pragma once

#if defined(__SANITIZE_THREAD__)
#define CONTACTS_FAILING_NEW 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CONTACTS_FAILING_NEW 0
#endif
#endif
#ifndef CONTACTS_FAILING_NEW
#define CONTACTS_FAILING_NEW 1
#endif

#include <cstddef>
#include <cstdlib>
#include <new>

namespace failingnew {

// Whether the operators below replace the global ones in this build.
inline constexpr bool kReplaced = CONTACTS_FAILING_NEW != 0;

// -1: allocations never fail; n >= 0: the allocation after n more of at least
// min_size bytes fails, once, and fail_after is -1 again.
inline int fail_after = -1;
inline std::size_t min_size = 0;
inline bool failed = false;  // set when an allocation was made to fail

inline void* Allocate(std::size_t n, std::size_t align) {
  if (fail_after >= 0 && n >= min_size) {
    if (fail_after == 0) {
      fail_after = -1;
      failed = true;
      throw std::bad_alloc();
    }
    --fail_after;
  }
  void* p = align <= alignof(std::max_align_t) ? std::malloc(n ? n : 1)
                                               : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (!p) throw std::bad_alloc();
  return p;
}

inline void* AllocateOrNull(std::size_t n, std::size_t align) noexcept {
  try {
    return Allocate(n, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

inline constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace failingnew

// For a test whose allocations must be made to fail (a GoogleTest test body).
#define FAILING_NEW_OR_SKIP()                                                                  \
  do {                                                                                         \
    if (!failingnew::kReplaced)                                                                \
      GTEST_SKIP() << "operator new is the sanitizer's in this build: no allocation can fail"; \
  } while (0)

#if CONTACTS_FAILING_NEW
void* operator new(std::size_t n) { return failingnew::Allocate(n, failingnew::kPlain); }
void* operator new[](std::size_t n) { return failingnew::Allocate(n, failingnew::kPlain); }
void* operator new(std::size_t n, std::align_val_t a) { return failingnew::Allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return failingnew::Allocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return failingnew::AllocateOrNull(n, failingnew::kPlain);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return failingnew::AllocateOrNull(n, failingnew::kPlain);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return failingnew::AllocateOrNull(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return failingnew::AllocateOrNull(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#endif  // CONTACTS_FAILING_NEW
