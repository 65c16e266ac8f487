// The row sequence behind every position: inserts, erases and look-ups at any
// place keep the same order as a plain vector, across block splits and blocks
// that empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/store/StoreImpl.h"

namespace {

char* Tag(uintptr_t n) { return reinterpret_cast<char*>(n); }

TEST(RowSeq, MatchesAPlainVectorUnderRandomChanges) {
  engine::RowSeq seq;
  std::vector<char*> model;
  uint64_t x = 12345;
  auto next = [&] { return x = x * 6364136223846793005ull + 1442695040888963407ull, x >> 33; };
  uintptr_t tag = 1;
  // Grow past many block splits, shrink until blocks empty, grow again.
  for (int phase = 0; phase < 3; ++phase) {
    const bool grow = phase != 1;
    for (int step = 0; step < 20000; ++step) {
      if (grow || model.empty() || next() % 4 == 0) {
        size_t pos = model.empty() ? 0 : next() % (model.size() + 1);
        // Inserts cluster at a few places so that single blocks overflow.
        if (next() % 2) pos = model.size() / 3;
        seq.Insert(pos, Tag(tag));
        model.insert(model.begin() + static_cast<ptrdiff_t>(pos), Tag(tag++));
      } else {
        size_t pos = next() % model.size();
        ASSERT_EQ(seq.Erase(pos), model[pos]);
        model.erase(model.begin() + static_cast<ptrdiff_t>(pos));
      }
      if (step % 997 == 0) {
        ASSERT_EQ(seq.size(), model.size());
        for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(seq.at(i), model[i]) << i;
      }
    }
  }
  std::vector<char*> all;
  seq.ForEach([&](char* r) { all.push_back(r); });
  EXPECT_EQ(all, model);
  // Erasing everything and starting again.
  while (seq.size()) seq.Erase(0);
  seq.Insert(0, Tag(7));
  EXPECT_EQ(seq.at(0), Tag(7));
}

// A load appends: each append past a full block starts a new one, and the
// positions, the tree over the block sizes and later changes agree with a vector.
TEST(RowSeq, AppendsKeepPositionsForLaterChanges) {
  engine::RowSeq seq;
  std::vector<char*> model;
  for (uintptr_t t = 1; t <= 5000; ++t) {
    seq.Insert(seq.size(), Tag(t), t);
    model.push_back(Tag(t));
  }
  for (size_t i = 0; i < model.size(); i += 7) ASSERT_EQ(seq.at(i), model[i]) << i;
  uint64_t x = 5;
  auto next = [&] { return x = x * 6364136223846793005ull + 1442695040888963407ull, x >> 33; };
  for (uintptr_t t = 5001; t < 9000; ++t) {
    const size_t pos = next() % (model.size() + 1);
    seq.Insert(pos, Tag(t));
    model.insert(model.begin() + static_cast<ptrdiff_t>(pos), Tag(t));
    const size_t gone = next() % model.size();
    ASSERT_EQ(seq.Erase(gone), model[gone]);
    model.erase(model.begin() + static_cast<ptrdiff_t>(gone));
    if (t % 5 == 0) {
      seq.Insert(seq.size(), Tag(t + 100000));
      model.push_back(Tag(t + 100000));
    }
  }
  ASSERT_EQ(seq.size(), model.size());
  for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(seq.at(i), model[i]) << i;
}

// Filing by key: LowerBoundRef finds the place from the blocks' last entries
// and the keys beside the rows, across splits and blocks that empty.
TEST(RowSeq, KeepsASortedSequenceSortedThroughSplitsAndEmptiedBlocks) {
  engine::RowSeq seq;
  std::vector<uint64_t> model;
  uint64_t x = 99;
  auto next = [&] { return x = x * 6364136223846793005ull + 1442695040888963407ull, x >> 33; };
  for (int step = 0; step < 30000; ++step) {
    // Grow to a few thousand, then drain a stretch so that whole blocks empty.
    const bool drain = step % 10000 >= 7000;
    if (!drain || model.empty()) {
      const uint64_t key = next() % 5000;
      const size_t pos = seq.LowerBoundRef([&](const engine::RowRef& r) { return r.key < key; });
      ASSERT_EQ(pos, static_cast<size_t>(std::lower_bound(model.begin(), model.end(), key) - model.begin()));
      seq.Insert(pos, Tag(key + 1), key);
      model.insert(model.begin() + static_cast<ptrdiff_t>(pos), key);
    } else {
      const size_t pos = std::min(model.size() - 1, model.size() / 2 + next() % 8);
      ASSERT_EQ(seq.Erase(pos), Tag(model[pos] + 1));
      model.erase(model.begin() + static_cast<ptrdiff_t>(pos));
    }
  }
  ASSERT_EQ(seq.size(), model.size());
  for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(seq.ref(i).key, model[i]) << i;
  // LowerBoundRef agrees with a plain search at both ends and between.
  for (uint64_t key : {uint64_t{0}, uint64_t{2500}, uint64_t{4999}, uint64_t{5000}})
    EXPECT_EQ(seq.LowerBoundRef([&](const engine::RowRef& r) { return r.key < key; }),
              static_cast<size_t>(std::lower_bound(model.begin(), model.end(), key) - model.begin()));
}

}  // namespace

#ifndef NDEBUG
namespace {

// A broken contract stops the program where it is broken, in every build that
// keeps assertions (the developer and sanitizer builds).
TEST(RowSeqDeathTest, PositionsPastTheEndBreakTheContract) {
  engine::RowSeq seq;
  seq.Insert(0, Tag(1));
  EXPECT_DEATH(seq.Insert(2, Tag(2)), "pos <= size_");
  EXPECT_DEATH(seq.at(1), "pos < size_");
  EXPECT_DEATH(seq.Erase(1), "pos < size_");
}

}  // namespace
#endif
