// The integer passes of the index switch's sort (StoreSort.cpp): parting entries in
// two by their keys, and putting them in order by key and sequence number. Each
// works on any entry type E with members `key` and `seq` (uint64_t).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace engine {

// Parts [begin, end) in two by a key near the median of a sample: the entries with
// smaller keys (and those equal to it, where that parts more evenly) first. Gives
// where the second part begins, or `begin` when no key parts them.
template <class E>
E* PartByKey(E* begin, E* end) {
  const size_t n = static_cast<size_t>(end - begin);
  std::vector<uint64_t> sample;
  for (size_t i = 0, step = std::max<size_t>(1, n / 1024); i < n; i += step) sample.push_back(begin[i].key);
  std::nth_element(sample.begin(), sample.begin() + static_cast<ptrdiff_t>(sample.size() / 2), sample.end());
  const uint64_t pivot = sample[sample.size() / 2];
  size_t below = 0, equal = 0;
  for (const E* e = begin; e != end; ++e) {
    below += e->key < pivot;
    equal += e->key == pivot;
  }
  auto off_half = [n](size_t first_part) { return first_part > n / 2 ? first_part - n / 2 : n / 2 - first_part; };
  const bool with_equal = off_half(below + equal) < off_half(below);
  const size_t first_part = with_equal ? below + equal : below;
  if (first_part == 0 || first_part == n) return begin;
  return std::partition(begin, end, [&](const E& e) { return with_equal ? e.key <= pivot : e.key < pivot; });
}

// Puts [begin, end) in order by key, then sequence number, as plain integers: by
// the keys' bytes from the highest down, in place (each byte a character's rank,
// so that a byte parts the entries into many buckets), each bucket by the next
// byte, and a bucket of few entries, or of equal keys, by comparison. `tally`
// (OrderMeter or WorkerTally, or null) counts a unit for each comparison and, for
// each entry placed by a byte, as many as the comparisons that would tell its
// bucket among those the byte makes (log2 of their number, rounded up), so that
// the whole counts about n log2 n, as a sort by comparison does.
template <class E, class Tally>
void SortByKeyAndSeq(E* begin, E* end, int shift, Tally* tally) {
  constexpr ptrdiff_t kByComparison = 128;
  for (;;) {
    const ptrdiff_t n = end - begin;
    if (n <= kByComparison || shift < 0) {
      std::sort(begin, end, [tally](const E& a, const E& b) {
        if (tally) tally->Add();
        return a.key != b.key ? a.key < b.key : a.seq < b.seq;
      });
      return;
    }
    auto digit = [shift](const E& e) { return static_cast<unsigned>(e.key >> shift) & 0xFF; };
    size_t head[256] = {}, tail[256];
    for (const E* e = begin; e != end; ++e) ++head[digit(*e)];
    if (head[digit(*begin)] == static_cast<size_t>(n)) {
      shift -= 8;  // one bucket: the next byte parts them
      continue;
    }
    unsigned buckets = 0;
    for (size_t b = 0; b < 256; ++b) buckets += head[b] != 0;
    const uint64_t units = static_cast<uint64_t>(std::bit_width(buckets - 1));
    for (size_t b = 0, at = 0; b < 256; ++b) {
      tail[b] = at + head[b];
      head[b] = at;
      at = tail[b];
    }
    size_t from[257];
    for (size_t b = 0; b < 256; ++b) from[b] = head[b];
    from[256] = static_cast<size_t>(n);
    // Each entry is carried along a cycle to its bucket, each bucket filled from
    // its head: every entry is moved once.
    for (size_t b = 0; b < 256; ++b) {
      while (head[b] < tail[b]) {
        E v = begin[head[b]];
        uint64_t placed = 1;
        for (unsigned d = digit(v); d != b; d = digit(v), ++placed) std::swap(v, begin[head[d]++]);
        begin[head[b]++] = v;
        if (tally) tally->Add(units * placed);
      }
    }
    for (size_t b = 0; b < 256; ++b)
      if (from[b + 1] - from[b] >= 2) SortByKeyAndSeq(begin + from[b], begin + from[b + 1], shift - 8, tally);
    return;
  }
}

}  // namespace engine
