// Ranking distinct texts in the collation's order (Collation.h) at a cost that does
// not depend on their script. The quick keys (CollationKey, CollateSimpleQuick)
// decide wherever they can; where they cannot (a text with a character that has no
// key, or texts whose primaries tie and a mark's weight must decide), each text's
// ICU sort key is made once and compared as bytes: ICU is asked once per distinct
// text, never once per comparison.
//
// Thread safety: a SortKeys or TextPlaces object belongs to one thread at a time;
// RankDistinctTexts and TextPlaces::Key may run a part of their work on a second
// thread (SecondThread.h), which they join before they return.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Engine.h"
#include "engine/store/DistinctTexts.h"
#include "engine/store/OrderMeter.h"
#include "engine/util/Collation.h"

namespace engine {

// Making a sort key costs about as much as this many steps of a sort: each one
// made counts as many ticks of a meter, so that the stop question keeps its pace.
inline constexpr int kSortKeyTicks = 32;

// The sort keys (AppendSortKey) of texts numbered 0..n-1, each made at its first
// use and kept until Reset, and whether each text is simple (CollationSimple).
class SortKeys {
 public:
  explicit SortKeys(bool fold) : fold_(fold) {}
  // Forgets every key; the texts are now numbered 0..texts-1. `tally` (an
  // OrderMeter or WorkerTally, or null) is polled as the list of keys grows: fresh
  // memory costs its pages.
  template <class Tally>
  void Reset(size_t texts, Tally* tally) {
    keys_.clear();
    keys_.reserve(texts);
    while (keys_.size() < texts) {
      keys_.resize(std::min(texts, keys_.size() + kResetStep));
      if (tally) tally->Poll();
    }
    bytes_.clear();
  }
  // <0, 0, >0 as text i (whose bytes are a) sorts before, with or after text j (b),
  // by their sort keys. `tally` (an OrderMeter or WorkerTally, or null) is ticked
  // for each key made.
  template <class Tally>
  int Compare(uint32_t i, std::string_view a, uint32_t j, std::string_view b, Tally* tally) {
    Make(i, a, tally);
    Make(j, b, tally);
    if (keys_[i].head != keys_[j].head) return keys_[i].head < keys_[j].head ? -1 : 1;
    return CompareSortKeys(View(i), View(j));
  }
  // As Compare, for two texts with quick keys whose quick keys tie: by
  // CollateSimpleQuick where both are simple, by their sort keys otherwise.
  template <class Tally>
  int CompareTied(uint32_t i, std::string_view a, uint32_t j, std::string_view b, Tally* tally) {
    if (Simple(i, a) && Simple(j, b)) return CollateSimpleQuick(a, b, fold_);
    return Compare(i, a, j, b, tally);
  }

 private:
  static constexpr uint32_t kNotMade = ~uint32_t{0};
  static constexpr size_t kResetStep = size_t{1} << 16;
  struct Key {
    size_t at = 0;
    uint32_t size = kNotMade;
    int8_t simple = -1;  // unknown
    uint64_t head = 0;   // SortKeyHead
  };
  bool Simple(uint32_t i, std::string_view text) {
    if (keys_[i].simple < 0) keys_[i].simple = CollationSimple(text, fold_) ? 1 : 0;
    return keys_[i].simple == 1;
  }
  template <class Tally>
  void Make(uint32_t i, std::string_view text, Tally* tally) {
    if (keys_[i].size != kNotMade) return;
    if (tally)
      for (int k = 0; k < kSortKeyTicks; ++k) tally->Tick();
    const size_t at = bytes_.size();
    AppendSortKey(text, fold_, &bytes_);
    keys_[i].at = at;
    keys_[i].size = static_cast<uint32_t>(bytes_.size() - at);
    keys_[i].head = SortKeyHead(View(i));
  }
  std::string_view View(uint32_t i) const { return {bytes_.data() + keys_[i].at, keys_[i].size}; }

  bool fold_;
  std::vector<Key> keys_;
  std::string bytes_;
};

// The collation order of two texts of the same field, each with its quick key
// (CollationKey(text, fold), possibly kNoCollationKey), numbered i and j among the
// texts whose sort keys `keys` keeps: the quick keys where they decide, then
// CollateSimpleQuick where both texts are simple, their sort keys otherwise.
template <class Tally>
int CollateKeyed(uint32_t i, std::string_view a, uint64_t ka, uint32_t j, std::string_view b, uint64_t kb,
                 SortKeys* keys, Tally* tally) {
  if (ka != kNoCollationKey && kb != kNoCollationKey) {
    if (ka != kb) return ka < kb ? -1 : 1;
    if (CollationKeyComplete(ka)) return 0;
    return keys->CompareTied(i, a, j, b, tally);
  }
  return keys->Compare(i, a, j, b, tally);
}

// Where every one of the distinct texts `*texts` (with quick keys) begins with the
// same bytes, whole characters of more than `skipped` primary ranks, gives each text
// the key PrimaryKeyAfter(its bytes, those ranks, fold) (complemented when
// `desc`): texts that share a long beginning (a run of equal quick keys) are then
// still told apart by integers.
// `tally` (an OrderMeter or WorkerTally, or null) is ticked for each text.
template <class Tally>
void KeyAfterCommonPrefix(std::vector<DistinctTexts::Text>* texts, bool fold, bool desc, size_t skipped,
                          Tally* tally);

// The distinct texts of a run of equal quick keys (StoreSort.cpp), each with `key`
// PrimaryKeyAfter a common beginning (complemented when `desc`): where many of
// them are not simple (CollationSimple), so that their sort keys would be made
// anyway, makes every one's sort key at once and ranks them by `key`, then by the
// sort keys, filling `*order` and each text's `rank`; returns false and changes
// nothing otherwise. `tally`: an OrderMeter or WorkerTally, or null.
template <class Tally>
bool RankRunBySortKeys(std::vector<DistinctTexts::Text>* texts, bool fold, bool desc, std::vector<uint32_t>* order,
                       Tally* tally);

// Puts the distinct texts `*texts` of one field in the index's order: each text's
// `key` is its quick key (CollationKey(bytes, fold), or kNoCollationKey), an
// `apart` text stands for no value, which sorts first; `desc` reverses the order.
// Fills `*order` with the texts' numbers in that order and gives each text its
// `rank`, shared by texts that collate equal. Returns the number of ranks. `meter`
// (may be null) is asked whether to stop every few comparisons (it throws).
// `side_by_side` (or null): the options under which the sort keys of many texts
// may be made on two threads.
uint32_t RankDistinctTexts(std::vector<DistinctTexts::Text>* texts, bool fold, bool desc,
                           const StoreOptions* side_by_side,
                           std::vector<uint32_t>* order, OrderMeter* meter);

// The sort of an index switch where texts of its first field have no quick key
// (StoreImpl::SortEntries): each entry's key becomes the place of its text among
// the distinct texts in the index's order (Key), the entries are sorted by key and
// sequence number as integers, then each entry takes its quick key back and the
// entries whose texts collate equal are put in the index's order among themselves
// (Restore).
class TextPlaces {
 public:
  TextPlaces(bool fold, bool desc, const TextHashKey& hash_key) : fold_(fold), desc_(desc), hash_key_(hash_key) {}

  // `text_of(entry)` gives the entry's Cell of the field; each entry's `key` holds
  // its quick key, complemented when `desc_` (0 or its complement for no value),
  // and is replaced by its text's place. One unit of `meter` for each entry.
  // `side_by_side` as for RankDistinctTexts.
  template <class Entry, class TextOf>
  void Key(Entry* entries, size_t n, TextOf text_of, const StoreOptions* side_by_side, OrderMeter* meter) {
    texts_.Reset();
    uint32_t no_value = ~uint32_t{0};
    // An entry's text is looked up kLag entries after its hash is made and its slot
    // asked for, so that the table's cache misses overlap.
    constexpr size_t kLag = 8;
    using Cell = decltype(text_of(*entries));
    struct Pending {
      size_t i;
      Cell cell;
      uint64_t hash;
    };
    Pending lag[kLag];
    auto number = [&](const Pending& p) {
      Entry& e = entries[p.i];
      const uint64_t quick = desc_ ? ~e.key : e.key;
      uint32_t id;
      if (p.cell.null) {
        if (no_value == ~uint32_t{0}) no_value = texts_.AddApart({0, {}, e.row, 0, 0});
        id = no_value;
      } else {
        id = texts_.Meet(p.hash, p.cell.s, e.row, [&] { return quick; }, [&] {
          if (meter) meter->Poll();
        });
      }
      e.key = id;
    };
    for (size_t i = 0; i < n; ++i) {
      if (meter) {
        meter->Add();
        if (i % OrderMeter::kPollRows == OrderMeter::kPollRows - 1) meter->Poll();
      }
      if (i + 2 * kLag < n) __builtin_prefetch(entries[i + 2 * kLag].row);
      const Cell cell = text_of(entries[i]);
      const uint64_t hash = cell.null ? 0 : TextHash(cell.s, hash_key_);
      if (!cell.null) texts_.AskFor(hash);
      Pending& p = lag[i % kLag];
      if (i >= kLag) number(p);
      p = Pending{i, cell, hash};
    }
    for (size_t i = n >= kLag ? n - kLag : 0; i < n; ++i) number(lag[i % kLag]);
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
  TextHashKey hash_key_;
  DistinctTexts texts_;
  std::vector<uint32_t> order_, place_;
  uint32_t previous_place_ = 0;
};

}  // namespace engine
