// RowSeq: the rows of a store in the order of its active index, by position.
//
// Each entry is a row pointer with the row's collation key for the active index
// beside it (CollationKey in Collation.h), so that an ordered search reads keys
// from the entries and touches a row only when two keys tie; a copy of each
// block's last entry lies in one array, so the search finds its block there. Entries live in
// blocks: appends (a load) and an index switch fill them to kTargetBlock, and an
// insert elsewhere splits a block of kMaxBlock or more in two, so that the blocks
// that take inserts stay small (an insert moves and searches little memory, cold at
// millions of rows) while a load pays for no more blocks than it needs. A Fenwick
// tree over the block sizes turns a position
// into its block and back in O(log blocks), so an insert or an erase costs
// O(block + log blocks) however many rows there are.
//
// The sequence never owns the rows (RowArena does). Insert, Append and Permute
// give the strong guarantee: when they throw (std::bad_alloc, or what Permute's
// callbacks throw), the sequence is as it was. Erase, ForEachRef, ForEachRefIn,
// RefillEach and every read never allocate and never throw unless their
// callbacks do.
//
// Thread safety: one thread at a time, with two exceptions for a job's two threads
// (SecondThread.h). ForEachRefIn may run on two threads at once over ranges of
// positions that do not overlap, with nothing else running on the sequence: each
// call writes only the entries of its range and the block copies (last_) of the
// blocks whose last entry lies in its range. Permute's `run` may place its parts
// on two threads at once, as it says.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace engine {

struct RowRef {
  char* row = nullptr;
  uint64_t key = 0;
};

class RowSeq {
 public:
  size_t size() const { return size_; }
  // REQUIRES (at, ref, Erase): pos < size().
  char* at(size_t pos) const { return ref(pos).row; }
  const RowRef& ref(size_t pos) const;
  // REQUIRES: pos <= size().
  void Insert(size_t pos, char* row, uint64_t key = 0);
  char* Erase(size_t pos);  // returns the row, not freed
  // Replaces the entries, where they stand, by at(0), at(1), ..., at(size() - 1),
  // each asked once, in that order: the blocks keep their sizes and their memory,
  // so nothing is allocated and nothing fails. `at` must not throw.
  template <class At>
  void RefillEach(At at) noexcept {
    size_t i = 0;
    ForEachRef([&](RowRef& r) { r = at(i++); });
  }
  // Moves each entry to the position `place(pos, entry)` gives for the entry at
  // `pos`, which may also change the entry's key: the new positions must be 0, 1,
  // ..., size() - 1, each given once. `run(part)` must call part(from, to), which
  // places the entries at [from, to), so that every position is placed once: in
  // parts side by side on threads of its own, if it likes. Strong guarantee, also
  // when `place` or `run` throws.
  template <class Place, class Run>
  void Permute(Place place, Run run);
  // Moves every entry of `other` after this sequence's, leaving `other` empty.
  // Strong guarantee.
  void Append(RowSeq& other);
  // First position whose entry is not less than the probe by `less(const RowRef&)`
  // (which must be monotone over the sequence).
  template <class Less>
  size_t LowerBoundRef(Less less) const;
  template <class F>
  void ForEach(F f) const {
    for (const auto& b : blocks_)
      for (const RowRef& r : b) f(r.row);
  }
  // Lets f change the row pointers (a compaction moves rows); never the order.
  template <class F>
  void ForEachRef(F f) {
    for (auto& b : blocks_)
      for (RowRef& r : b) f(r);
    for (size_t b = 0; b < blocks_.size(); ++b) SetLast(b);
  }
  // The same over the positions [from, to) only, each row asked for from memory a
  // few entries ahead of f. REQUIRES: from <= to <= size().
  // Only the blocks whose last entry lies in [from, to) have their copy of it
  // renewed: a block that the range ends inside is another range's to renew.
  template <class F>
  void ForEachRefIn(size_t from, size_t to, F f) {
    if (from >= to) return;
    constexpr size_t kAhead = 8;
    const size_t first_block = Locate(from).first;
    bool ends_block = false;  // the last entry walked is its block's last
    const size_t last_block = WalkRange(from, to, [&](Block& block, size_t k, size_t) {
      if (k + kAhead < block.size()) __builtin_prefetch(block[k + kAhead].row);
      f(block[k]);
      ends_block = k + 1 == block.size();
    });
    for (size_t b = first_block; b < last_block; ++b) SetLast(b);
    if (ends_block) SetLast(last_block);
  }
  // Calls f(row) from position 0 on until it returns true; the position or npos.
  template <class F>
  size_t FindIf(F f) const {
    size_t pos = 0;
    for (const auto& b : blocks_)
      for (const RowRef& r : b) {
        if (f(r.row)) return pos;
        ++pos;
      }
    return static_cast<size_t>(-1);
  }

 private:
  static constexpr size_t kTargetBlock = 512;
  static constexpr size_t kMaxBlock = 256;
  using Block = std::vector<RowRef>;
  // Calls f(block, offset, pos) for the positions [from, to), in order, and gives
  // the index of the last block walked. REQUIRES: from < to <= size().
  template <class F>
  size_t WalkRange(size_t from, size_t to, F f) {
    auto [b, off] = Locate(from);
    for (size_t pos = from;; ++b, off = 0) {
      Block& block = blocks_[b];
      const size_t until = std::min(block.size(), off + (to - pos));
      for (size_t k = off; k < until; ++k, ++pos) f(block, k, pos);
      if (pos == to) return b;
    }
  }
  // The block holding pos and pos's offset in it. REQUIRES: pos < size().
  std::pair<size_t, size_t> Locate(size_t pos) const;
  size_t StartOf(size_t block) const;  // position of the block's first row
  void Add(size_t block, ptrdiff_t delta);
  void Rebuild();  // the tree from the block sizes; never allocates past reserve
  void SetLast(size_t block) { last_[block] = blocks_[block].back(); }
  std::vector<Block> blocks_;  // none empty
  std::vector<RowRef> last_;   // each block's last entry, contiguous for searches
  std::vector<size_t> tree_;   // Fenwick tree, 1-based, over blocks_[k].size()
  size_t size_ = 0;
};

template <class Place, class Run>
void RowSeq::Permute(Place place, Run run) {
  const size_t n = size_;
  std::vector<Block> blocks((n + kTargetBlock - 1) / kTargetBlock);
  for (size_t b = 0; b < blocks.size(); ++b) blocks[b].resize(std::min(kTargetBlock, n - b * kTargetBlock));
  std::vector<size_t> tree;
  tree.reserve(blocks.size() + 1);
  std::vector<RowRef> last;
  last.reserve(blocks.size());
  run([&](size_t from, size_t to) {
    if (from >= to) return;
    WalkRange(from, to, [&](const Block& old, size_t k, size_t pos) {
      RowRef r = old[k];
      const size_t at = place(pos, r);
      blocks[at / kTargetBlock][at % kTargetBlock] = r;
    });
  });
  for (const Block& b : blocks) last.push_back(b.back());
  blocks_.swap(blocks);
  tree_.swap(tree);
  last_.swap(last);
  Rebuild();
}

template <class Less>
size_t RowSeq::LowerBoundRef(Less less) const {
  // Where keys tie, `less` reads the rows, which at millions of rows lie far apart
  // and are seldom cached: the rows of both possible next probes are asked for
  // from memory while this one is compared, so that the misses overlap.
  // First block whose last row is not less than the probe.
  size_t lo = 0, hi = last_.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    __builtin_prefetch(last_[(lo + mid) / 2].row);
    __builtin_prefetch(last_[(mid + 1 + hi) / 2 < hi ? (mid + 1 + hi) / 2 : mid].row);
    if (less(last_[mid]))
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == blocks_.size()) return size_;
  const auto& b = blocks_[lo];
  size_t l = 0, h = b.size();
  while (l < h) {
    size_t mid = (l + h) / 2;
    const size_t left = (l + mid) / 2, right = (mid + 1 + h) / 2 < h ? (mid + 1 + h) / 2 : mid;
    __builtin_prefetch(b[left].row);
    __builtin_prefetch(b[right].row);
    if (less(b[mid]))
      l = mid + 1;
    else
      h = mid;
  }
  return StartOf(lo) + l;
}

}  // namespace engine
