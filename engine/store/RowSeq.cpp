// The ordered row sequence (RowSeq.h).
#include "engine/store/RowSeq.h"

#include <algorithm>
#include <cassert>
#include <tuple>

namespace engine {

std::pair<size_t, size_t> RowSeq::Locate(size_t pos) const {
  assert(pos < size_);
  // Descend the tree: the last block whose start is <= pos.
  size_t k = 0;
  size_t step = 1;
  while (step * 2 <= blocks_.size()) step *= 2;
  for (; step; step /= 2)
    if (k + step <= blocks_.size() && tree_[k + step] <= pos) {
      k += step;
      pos -= tree_[k];
    }
  return {k, pos};
}

size_t RowSeq::StartOf(size_t block) const {
  size_t sum = 0;
  for (size_t k = block; k > 0; k -= k & (~k + 1)) sum += tree_[k];
  return sum;
}

void RowSeq::Add(size_t block, ptrdiff_t delta) {
  for (size_t k = block + 1; k < tree_.size(); k += k & (~k + 1))
    tree_[k] = static_cast<size_t>(static_cast<ptrdiff_t>(tree_[k]) + delta);
}

void RowSeq::Rebuild() {
  tree_.assign(blocks_.size() + 1, 0);
  for (size_t k = 1; k < tree_.size(); ++k) {
    tree_[k] += blocks_[k - 1].size();
    size_t parent = k + (k & (~k + 1));
    if (parent < tree_.size()) tree_[parent] += tree_[k];
  }
}

const RowRef& RowSeq::ref(size_t pos) const {
  auto [b, off] = Locate(pos);
  return blocks_[b][off];
}

void RowSeq::Insert(size_t pos, char* row, uint64_t key) {
  assert(pos <= size_);
  const RowRef ref{row, key};
  if (blocks_.empty()) {
    // Everything that allocates comes before the first change.
    Block first;
    first.reserve(kTargetBlock);
    first.push_back(ref);
    tree_.reserve(2);
    blocks_.reserve(1);
    last_.reserve(1);
    blocks_.push_back(std::move(first));
    last_.push_back(ref);
    size_ = 1;
    Rebuild();
    return;
  }
  if (pos == size_ && blocks_.back().size() >= kTargetBlock) {
    // Appending (a load): a new last block, so that blocks fill to kTargetBlock
    // exactly and nothing moves. Allocate first, then change nothing that can fail.
    Block fresh;
    fresh.reserve(kTargetBlock);
    fresh.push_back(ref);
    if (blocks_.size() == blocks_.capacity()) blocks_.reserve(2 * blocks_.size());
    if (tree_.size() == tree_.capacity()) tree_.reserve(2 * tree_.size());
    if (last_.size() == last_.capacity()) last_.reserve(2 * last_.size());
    // The new tree node k covers blocks (k - lowbit(k), k]: this one and the
    // ones before it down to there.
    const size_t k = blocks_.size() + 1;
    const size_t covered = StartOf(k - 1) - StartOf(k - (k & (~k + 1)));
    blocks_.push_back(std::move(fresh));
    last_.push_back(ref);
    tree_.push_back(covered + 1);
    ++size_;
    return;
  }
  size_t b, off;
  if (pos == size_) {
    b = blocks_.size() - 1;
    off = blocks_[b].size();
  } else {
    std::tie(b, off) = Locate(pos);
  }
  // At the end, the last block fills to kTargetBlock (the new-block case above).
  if (pos == size_ || blocks_[b].size() < kMaxBlock) {
    Block& blk = blocks_[b];
    blk.insert(blk.begin() + static_cast<ptrdiff_t>(off), ref);  // strong guarantee
    ++size_;
    Add(b, 1);
    if (off + 1 == blk.size()) SetLast(b);
    return;
  }
  // A block of kMaxBlock or more splits in two. Allocate first: the new half, room for one more
  // block and a tree one longer; then change nothing that can fail.
  if (blocks_.size() == blocks_.capacity()) blocks_.reserve(2 * blocks_.size());
  if (tree_.size() + 1 > tree_.capacity()) tree_.reserve(2 * tree_.size() + 1);
  if (last_.size() == last_.capacity()) last_.reserve(2 * last_.size());
  Block& blk = blocks_[b];
  const size_t half = (blk.size() + 1) / 2;
  Block tail;
  tail.reserve(std::max(kMaxBlock, blk.size() + 1 - half));
  // The block as it will be after the insert: [0, off) ref [off, end).
  const size_t total = blk.size() + 1;
  for (size_t i = half; i < total; ++i)
    tail.push_back(i < off ? blk[i] : i == off ? ref : blk[i - 1]);
  if (off < half) {
    blk.resize(half - 1);  // [0, half - 1) of the old rows stay ...
    blk.insert(blk.begin() + static_cast<ptrdiff_t>(off), ref);  // ... capacity suffices: no allocation
  } else {
    blk.resize(half);
  }
  blocks_.insert(blocks_.begin() + static_cast<ptrdiff_t>(b + 1), std::move(tail));
  last_.insert(last_.begin() + static_cast<ptrdiff_t>(b + 1), RowRef{});
  SetLast(b);
  SetLast(b + 1);
  ++size_;
  Rebuild();  // once every few hundred inserts
}

char* RowSeq::Erase(size_t pos) {
  auto [b, off] = Locate(pos);
  auto& blk = blocks_[b];
  char* row = blk[off].row;
  blk.erase(blk.begin() + static_cast<ptrdiff_t>(off));
  --size_;
  if (blk.empty()) {
    blocks_.erase(blocks_.begin() + static_cast<ptrdiff_t>(b));
    last_.erase(last_.begin() + static_cast<ptrdiff_t>(b));
    Rebuild();
  } else {
    Add(b, -1);
    if (off == blk.size()) SetLast(b);
  }
  return row;
}

void RowSeq::Append(RowSeq& other) {
  const size_t blocks = blocks_.size() + other.blocks_.size();
  blocks_.reserve(blocks);
  last_.reserve(blocks);
  tree_.reserve(blocks + 1);
  // Nothing below allocates.
  for (Block& b : other.blocks_) blocks_.push_back(std::move(b));
  last_.insert(last_.end(), other.last_.begin(), other.last_.end());
  size_ += other.size_;
  Rebuild();
  other.blocks_.clear();
  other.last_.clear();
  other.tree_.clear();
  other.size_ = 0;
}

}  // namespace engine
