// The integer passes of the index switch's sort against std::sort: SortByKeyAndSeq
// puts entries in the order of (key, sequence number) and PartByKey parts them in
// two with every key of the first part below every key of the second, over the
// distributions of keys that take different ways through them.
#include "engine/util/SortByKey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace engine {
namespace {

struct Entry {
  uint64_t key;
  uint64_t seq;
  bool operator==(const Entry&) const = default;
};

bool ByKeyAndSeq(const Entry& a, const Entry& b) { return std::tie(a.key, a.seq) < std::tie(b.key, b.seq); }

struct Counter {
  uint64_t units = 0;
  void Add(uint64_t u = 1) { units += u; }
  void Tick() {}
};

struct Distribution {
  const char* what;
  std::function<uint64_t(size_t i, size_t n, std::mt19937_64& rng)> key;
};

const Distribution kDistributions[] = {
    {"all equal", [](size_t, size_t, std::mt19937_64&) { return uint64_t{0x4142434445464748}; }},
    {"two values", [](size_t, size_t, std::mt19937_64& rng) { return rng() % 2 ? ~uint64_t{0} : uint64_t{7}; }},
    {"differing only in the low byte",
     [](size_t, size_t, std::mt19937_64& rng) { return uint64_t{0xD0B0C0A000000000} | (rng() & 0xFF); }},
    {"descending", [](size_t i, size_t n, std::mt19937_64&) { return uint64_t{n - i} << 20; }},
    {"random", [](size_t, size_t, std::mt19937_64& rng) { return rng(); }},
    {"few random values", [](size_t, size_t, std::mt19937_64& rng) { return (rng() % 300) * 0x0101010101010101ull; }},
};

// Entries with keys of the distribution and distinct sequence numbers in shuffled
// order, so that ties must be put in order by them.
std::vector<Entry> Make(const Distribution& d, size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Entry> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = {d.key(i, n, rng), i};
  std::vector<uint64_t> seqs(n);
  for (size_t i = 0; i < n; ++i) seqs[i] = i * 3 + 1;
  std::shuffle(seqs.begin(), seqs.end(), rng);
  for (size_t i = 0; i < n; ++i) v[i].seq = seqs[i];
  return v;
}

// Sizes below and far above the size sorted by comparison alone.
constexpr size_t kSizes[] = {1, 2, 100, 129, 5000, 200000};

TEST(SortByKey, SortByKeyAndSeqGivesStdSortsOrder) {
  for (const Distribution& d : kDistributions)
  for (size_t n : kSizes) {
    SCOPED_TRACE(std::string(d.what) + ", " + std::to_string(n) + " entries");
    std::vector<Entry> v = Make(d, n, static_cast<uint32_t>(n));
    std::vector<Entry> expected = v;
    std::sort(expected.begin(), expected.end(), ByKeyAndSeq);
    Counter tally;
    SortByKeyAndSeq(v.data(), v.data() + n, 56, &tally);
    ASSERT_TRUE(v == expected);
    SortByKeyAndSeq(v.data(), v.data() + n, 56, static_cast<Counter*>(nullptr));  // sorted already; no tally
    ASSERT_TRUE(v == expected);
    if (n >= 5000) {
      // The units stand for about n log2 n comparisons, as the progress estimate has it.
      EXPECT_GT(tally.units, n);
      EXPECT_LT(tally.units, 4 * n * 18);
    }
  }
}

TEST(SortByKey, PartByKeyPartsEveryRunOfEqualKeysWhole) {
  for (const Distribution& d : kDistributions)
  for (size_t n : kSizes) {
    SCOPED_TRACE(std::string(d.what) + ", " + std::to_string(n) + " entries");
    std::vector<Entry> v = Make(d, n, static_cast<uint32_t>(n) + 1);
    std::vector<Entry> before = v;
    Entry* const split = PartByKey(v.data(), v.data() + n);
    const size_t first = static_cast<size_t>(split - v.data());
    // The same entries, moved only.
    std::vector<Entry> sorted = v;
    std::sort(sorted.begin(), sorted.end(), ByKeyAndSeq);
    std::sort(before.begin(), before.end(), ByKeyAndSeq);
    ASSERT_TRUE(sorted == before);
    const auto [min_key, max_key] = std::minmax_element(
        v.begin(), v.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    if (first == 0) {
      // Parted in none: only where no key parts them.
      EXPECT_EQ(min_key->key, max_key->key);
      continue;
    }
    ASSERT_LT(first, n);
    uint64_t first_max = 0, second_min = ~uint64_t{0};
    for (size_t i = 0; i < first; ++i) first_max = std::max(first_max, v[i].key);
    for (size_t i = first; i < n; ++i) second_min = std::min(second_min, v[i].key);
    EXPECT_LT(first_max, second_min);
    if (n >= 5000 && std::string(d.what) != "two values") {
      // Near the middle where the keys allow it.
      EXPECT_GT(first, n / 4);
      EXPECT_LT(first, n - n / 4);
    }
  }
}

}  // namespace
}  // namespace engine
