// Ranking distinct texts in the collation's order (Collation.h) at a cost that does
// not depend on their script. The quick keys (CollationKey, CollateSimpleQuick)
// decide wherever they can; where they cannot (a text with a character that has no
// key, or texts whose primaries tie and a mark's weight must decide), each text's
// ICU sort key is made once and compared as bytes: ICU is asked once per distinct
// text, never once per comparison.
//
// Thread safety: a SortKeys or TextPlaces object belongs to one thread at a time;
// RankDistinctTexts and TextPlaces::Key may run a part of their work on a second
// thread (SideBySide.h), which they join before they return.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Collation.h"
#include "engine/DistinctTexts.h"
#include "engine/OrderMeter.h"

namespace engine {

// The sort keys (AppendSortKey) of texts numbered 0..n-1, each made at its first
// use and kept until Reset.
class SortKeys {
 public:
  explicit SortKeys(bool fold) : fold_(fold) {}
  // Forgets every key; the texts are now numbered 0..texts-1.
  void Reset(size_t texts) {
    at_.assign(texts, Span{0, kNotMade});
    bytes_.clear();
  }
  // <0, 0, >0 as text i (whose bytes are a) sorts before, with or after text j (b).
  int Compare(uint32_t i, std::string_view a, uint32_t j, std::string_view b) {
    Make(i, a);
    Make(j, b);
    return CompareSortKeys(View(i), View(j));
  }

 private:
  static constexpr uint32_t kNotMade = ~uint32_t{0};
  struct Span {
    size_t at;
    uint32_t size;
  };
  void Make(uint32_t i, std::string_view text) {
    if (at_[i].size != kNotMade) return;
    const size_t at = bytes_.size();
    AppendSortKey(text, fold_, &bytes_);
    at_[i] = Span{at, static_cast<uint32_t>(bytes_.size() - at)};
  }
  std::string_view View(uint32_t i) const { return {bytes_.data() + at_[i].at, at_[i].size}; }

  bool fold_;
  std::vector<Span> at_;
  std::string bytes_;
};

// The collation order of two texts of the same field, each with its quick key
// (CollationKey(text, fold), possibly kNoCollationKey), numbered i and j among the
// texts whose sort keys `keys` keeps: the keys where they decide, CollateSimpleQuick
// where it decides, their sort keys otherwise.
inline int CollateKeyed(uint32_t i, std::string_view a, uint64_t ka, uint32_t j, std::string_view b, uint64_t kb,
                        bool fold, SortKeys* keys) {
  if (ka != kNoCollationKey && kb != kNoCollationKey) {
    if (ka != kb) return ka < kb ? -1 : 1;
    if (CollationKeyComplete(ka)) return 0;
    const int r = CollateSimpleQuick(a, b, fold);
    if (r != kCollateUndecided) return r;
  }
  return keys->Compare(i, a, j, b);
}

// Puts the distinct texts `*texts` of one field in the index's order: each text's
// `key` is its quick key (CollationKey(bytes, fold), or kNoCollationKey), an
// `apart` text stands for no value, which sorts first; `desc` reverses the order.
// Fills `*order` with the texts' numbers in that order and gives each text its
// `rank`, shared by texts that collate equal. Returns the number of ranks. `meter`
// (may be null) is asked whether to stop every few comparisons (it throws).
// `side_by_side`: the sort keys of many texts may be made on two threads.
uint32_t RankDistinctTexts(std::vector<DistinctTexts::Text>* texts, bool fold, bool desc, bool side_by_side,
                           std::vector<uint32_t>* order, OrderMeter* meter);

// The sort of an index switch where texts of its first field have no quick key
// (StoreImpl::SortEntries): each entry's key becomes the place of its text among
// the distinct texts in the index's order (Key), the entries are sorted by key and
// sequence number as integers, then each entry takes its quick key back and the
// entries whose texts collate equal are put in the index's order among themselves
// (Restore).
class TextPlaces {
 public:
  TextPlaces(bool fold, bool desc) : fold_(fold), desc_(desc) {}

  // `text_of(entry)` gives the entry's Cell of the field; each entry's `key` holds
  // its quick key, complemented when `desc_` (0 or its complement for no value),
  // and is replaced by its text's place. One unit of `meter` for each entry.
  // `side_by_side` as for RankDistinctTexts.
  template <class Entry, class TextOf>
  void Key(Entry* entries, size_t n, TextOf text_of, bool side_by_side, OrderMeter* meter) {
    texts_.Reset();
    uint32_t no_value = ~uint32_t{0};
    for (size_t i = 0; i < n; ++i) {
      if (meter) meter->Add();
      Entry& e = entries[i];
      if (i + 8 < n) __builtin_prefetch(entries[i + 8].row);
      const auto cell = text_of(e);
      const uint64_t quick = desc_ ? ~e.key : e.key;
      uint32_t id;
      if (cell.null) {
        if (no_value == ~uint32_t{0}) no_value = texts_.AddApart({0, {}, e.row, 0, 0});
        id = no_value;
      } else {
        id = texts_.Meet(TextHash(cell.s), cell.s, e.row, [&] { return quick; });
      }
      e.key = id;
    }
    RankDistinctTexts(&texts_.texts(), fold_, desc_, side_by_side, &order_, meter);
    place_.resize(order_.size());
    for (uint32_t p = 0; p < order_.size(); ++p) place_[order_[p]] = p;
    for (size_t i = 0; i < n; ++i) entries[i].key = place_[entries[i].key];
  }

  // After the entries were sorted by (key, seq): gives each its quick key back, as
  // Key found it, and calls sort_run(first, last) for each run of two or more
  // entries whose texts collate equal and that the sort may have left out of the
  // index's order: all such runs when `by_seq_alone` is false (more key fields
  // follow), else those that hold more than one distinct text.
  template <class Entry, class SortRun>
  void Restore(Entry* entries, size_t n, bool by_seq_alone, SortRun sort_run, OrderMeter* meter) {
    const std::vector<DistinctTexts::Text>& t = texts_.texts();
    size_t run = 0;
    bool mixed = false;  // the run holds more than one distinct text
    auto end_run = [&](size_t end) {
      if (end - run >= 2 && (mixed || !by_seq_alone)) sort_run(entries + run, entries + end);
    };
    for (size_t i = 0; i < n; ++i) {
      if (meter) meter->Tick();
      const uint32_t place = static_cast<uint32_t>(entries[i].key);
      const DistinctTexts::Text& text = t[order_[place]];
      if (i > 0) {
        const uint32_t prev = previous_place_;
        if (t[order_[prev]].rank != text.rank) {
          end_run(i);
          run = i;
          mixed = false;
        } else if (prev != place) {
          mixed = true;
        }
      }
      previous_place_ = place;
      entries[i].key = desc_ ? ~text.key : text.key;
    }
    end_run(n);
  }

 private:
  bool fold_, desc_;
  DistinctTexts texts_;
  std::vector<uint32_t> order_, place_;
  uint32_t previous_place_ = 0;
};

}  // namespace engine
