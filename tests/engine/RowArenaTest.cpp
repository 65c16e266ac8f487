// The row arena and the large-block allocator: every allocation keeps its bytes
// while others are made, the counts follow releases, compaction is asked for at
// its threshold, a swap moves ownership, and large blocks are whole, aligned huge
// pages.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/store/RowArena.h"

namespace {

using engine::kHugePageBytes;
using engine::RowArena;

struct Allocation {
  char* p;
  size_t n;
  unsigned char fill;
};

// Fills each allocation with its own byte, as leveldb's arena test does, and checks
// every one afterwards: an overlap or a chunk freed too early shows as a wrong byte.
std::vector<Allocation> FillRandom(RowArena* arena, size_t count, size_t* total) {
  std::vector<Allocation> made;
  uint64_t x = 301;
  *total = 0;
  for (size_t i = 0; i < count; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // Mostly row-sized, now and then one larger than the biggest chunk.
    size_t n = i % 997 == 996 ? (size_t{5} << 20) + (x >> 60) : 1 + ((x >> 33) % 200);
    char* p = arena->Allocate(n);
    const auto fill = static_cast<unsigned char>(i % 251);
    std::memset(p, fill, n);
    made.push_back({p, n, fill});
    *total += n;
  }
  return made;
}

void ExpectIntact(const std::vector<Allocation>& made) {
  for (size_t i = 0; i < made.size(); ++i) {
    const Allocation& a = made[i];
    for (size_t k = 0; k < a.n; k += 1 + a.n / 64)  // a sample of each, the last byte too
      ASSERT_EQ(static_cast<unsigned char>(a.p[k]), a.fill) << "allocation " << i << " byte " << k;
    ASSERT_EQ(static_cast<unsigned char>(a.p[a.n - 1]), a.fill) << "allocation " << i;
  }
}

TEST(RowArena, EveryAllocationKeepsItsBytes) {
  RowArena arena;
  size_t total = 0;
  const auto made = FillRandom(&arena, 3000, &total);
  ExpectIntact(made);
  EXPECT_EQ(arena.Live(), total);
}

TEST(RowArena, ReleasesCountAsGarbageUntilCompactionPays) {
  RowArena arena;
  std::vector<char*> rows;
  for (int i = 0; i < 40000; ++i) rows.push_back(arena.Allocate(100));
  const size_t after_fill_garbage = arena.Garbage();  // the tails of chunks left behind
  EXPECT_EQ(arena.Live(), 4000000u);
  EXPECT_FALSE(arena.WantsCompaction());
  // Garbage must exceed twice the live bytes (and a floor) before a compaction is asked for.
  for (int i = 0; i < 26000; ++i) arena.Release(100);
  EXPECT_EQ(arena.Live(), 1400000u);
  EXPECT_EQ(arena.Garbage(), after_fill_garbage + 2600000u);
  EXPECT_FALSE(arena.WantsCompaction()) << "garbage " << arena.Garbage() << " live " << arena.Live();
  for (int i = 0; i < 1500; ++i) arena.Release(100);
  EXPECT_TRUE(arena.WantsCompaction()) << "garbage " << arena.Garbage() << " live " << arena.Live();
  arena.Clear();
  EXPECT_EQ(arena.Live(), 0u);
  EXPECT_EQ(arena.Garbage(), 0u);
  EXPECT_FALSE(arena.WantsCompaction());
}

TEST(RowArena, SmallGarbageNeverAsksForACompaction) {
  RowArena arena;
  arena.Allocate(10);
  arena.Release(10);  // all garbage, but below the floor
  EXPECT_FALSE(arena.WantsCompaction());
}

TEST(RowArena, SwapMovesTheRowsAndTheirCounts) {
  RowArena a, b;
  size_t total = 0;
  const auto made = FillRandom(&a, 500, &total);
  a.Release(made[0].n);
  const size_t garbage = a.Garbage();
  a.Swap(b);
  EXPECT_EQ(a.Live(), 0u);
  EXPECT_EQ(a.Garbage(), 0u);
  EXPECT_EQ(b.Live(), total - made[0].n);
  EXPECT_EQ(b.Garbage(), garbage);
  // The old arena is empty and usable; b still holds every byte.
  std::memset(a.Allocate(64 << 10), 0xEE, 64 << 10);
  ExpectIntact(made);
}

TEST(RowArena, ChunksFromHugePageSizeOnAreAligned) {
  RowArena arena;
  char* big = arena.Allocate(kHugePageBytes + 1);  // a chunk of its own
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % kHugePageBytes, 0u);
}

TEST(LargeBlocks, AreWholeAlignedHugePagesFromTheirSizeOn) {
  struct Case {
    size_t bytes, capacity;
    bool aligned;
  };
  const Case cases[] = {
      {1, 1, false},
      {kHugePageBytes - 1, kHugePageBytes - 1, false},
      {kHugePageBytes, kHugePageBytes, true},
      {kHugePageBytes + 1, 2 * kHugePageBytes, true},
      {3 * kHugePageBytes - 5, 3 * kHugePageBytes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(engine::LargeCapacity(c.bytes), c.capacity);
    void* p = engine::AllocateLarge(c.bytes);
    ASSERT_NE(p, nullptr);
    if (c.aligned) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHugePageBytes, 0u);
    }
    std::memset(p, 0x5A, c.capacity);  // all of the capacity is usable (ASan checks)
    engine::FreeLarge(p, c.bytes);
  }
  EXPECT_THROW(engine::LargeCapacity(SIZE_MAX - 1), std::bad_alloc);
}

TEST(LargeBlocks, AnArrayOfThemHoldsItsValues) {
  engine::LargeArray<uint64_t> a((kHugePageBytes / 8) + 3);
  for (size_t i = 0; i < a.size(); ++i) a[i] = i * 7;
  for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], i * 7);
}

#ifndef NDEBUG
TEST(RowArenaDeathTest, ReleasingMoreThanIsLiveBreaksItsContract) {
  RowArena arena;
  arena.Allocate(8);
  EXPECT_DEATH(arena.Release(9), "n <= live_");
}
#endif

}  // namespace
