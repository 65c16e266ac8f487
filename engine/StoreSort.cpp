// Sorting the rows into the active index's order (StoreImpl::SortEntries): by the
// collation keys as integers, then each run of equal keys, on two threads where the
// process may use two cores.
#include <algorithm>
#include <vector>

#include "engine/Collation.h"
#include "engine/DistinctTexts.h"
#include "engine/OrderMeter.h"
#include "engine/SecondThread.h"
#include "engine/SortByKey.h"
#include "engine/StoreImpl.h"
#include "engine/TextRanks.h"

namespace engine {

namespace {

// Ranks the distinct texts of a run in the index's order: by `key` (PrimaryKeyAfter
// the eight primary ranks, or the longer beginning all share) as an integer, then,
// among those whose `key` is equal, by CollateSimpleQuick where
// both are simple, else by their sort keys (TextRanks.h), each made once. Texts
// that collate equal share a rank. Returns the number of ranks. `by_order` and
// `sort_keys` are scratch.
template <class Tally>
uint32_t RankTexts(std::vector<DistinctTexts::Text>* texts, bool fold, bool desc, Tally* meter,
                   std::vector<uint32_t>* by_order, SortKeys* sort_keys) {
  std::vector<DistinctTexts::Text>& t = *texts;
  KeyAfterCommonPrefix(texts, fold, desc, 8, meter);
  if (RankRunBySortKeys(texts, fold, desc, by_order, meter)) return t[by_order->back()].rank + 1;
  sort_keys->Reset(t.size(), meter);
  auto collate = [&](uint32_t a, uint32_t b) {
    if (meter) meter->Tick();
    const int r = sort_keys->CompareTied(a, t[a].bytes, b, t[b].bytes, meter);
    return desc ? -r : r;
  };
  std::vector<uint32_t>& o = *by_order;
  o.resize(t.size());
  for (uint32_t k = 0; k < o.size(); ++k) o[k] = k;
  if (meter) meter->Poll();
  std::sort(o.begin(), o.end(), [&](uint32_t a, uint32_t b) {
    if (meter) meter->Tick();
    return t[a].key != t[b].key ? t[a].key < t[b].key : collate(a, b) < 0;
  });
  uint32_t rank = 0;
  for (size_t k = 0; k < o.size(); ++k) {
    if (meter) meter->Tick();
    if (k > 0 && (t[o[k]].key != t[o[k - 1]].key || collate(o[k - 1], o[k]) != 0)) ++rank;
    t[o[k]].rank = rank;
  }
  return rank + 1;
}

}  // namespace

void StoreImpl::SortEntries(OrderEntry* entries, size_t n, OrderMeter* meter) const {
  using Entry = OrderEntry;
  if (active_ < 0) {
    // Packet order: the sequence numbers alone, which the entries hold.
    std::sort(entries, entries + n, [meter](const Entry& a, const Entry& b) {
      if (meter) meter->Add();
      return a.seq < b.seq;
    });
    return;
  }
  const bool desc = OrderDescends();
  bool all_keyed = key_field_ >= 0;
  for (size_t i = 0; i < n; ++i) all_keyed = all_keyed && RefOf(entries[i]).key != kNoCollationKey;
  if (!all_keyed && key_field_ >= 0) {
    // Some texts have no quick key: each entry is keyed by its text's place among the
    // distinct texts in the index's order, which asks ICU once for each distinct text
    // (TextRanks.h), sorted by that key as below, and given its own key back.
    const bool two = n >= options_.parallel_order_from && TwoCores(options_);
    TextPlaces places(key_fold_, desc, ProcessTextHashKey(options_.text_hash_bits));
    places.Key(entries, n, [&](const Entry& e) { return layout_.Decode(e.row, key_field_); },
               two ? &options_ : nullptr, meter);
    Entry* const mid = two ? PartByKey(entries, entries + n) : entries;
    if (mid == entries)
      SortByKeyAndSeq(entries, entries + n, 56, meter);
    else
      SideBySide(options_, meter, [&](int part, auto* tally) {
        if (part == 0)
          SortByKeyAndSeq(entries, mid, 56, tally);
        else
          SortByKeyAndSeq(mid, entries + n, 56, tally);
      });
    const bool by_seq_alone = indexes_[active_].fields.size() == 1;
    places.Restore(
        entries, n, by_seq_alone,
        [&](Entry* first, Entry* last) {
          std::sort(first, last, [&](const Entry& a, const Entry& b) {
            if (meter) meter->Tick();
            return by_seq_alone ? a.seq < b.seq : CompareRefs(RefOf(a), RefOf(b)) < 0;
          });
        },
        meter);
    return;
  }
  if (!all_keyed) {
    std::sort(entries, entries + n, [this, meter](const Entry& a, const Entry& b) {
      if (meter) meter->Add();
      return CompareRefs(RefOf(a), RefOf(b)) < 0;
    });
    return;
  }
  // Every row has a key: sort by key and sequence number as plain integers, which
  // is the order wherever the keys differ; then put each run of equal keys that
  // does not decide alone (an incomplete key, or more key fields) in order.
  const bool one_field = indexes_[active_].fields.size() == 1;
  const TextHashKey hash_key = ProcessTextHashKey(options_.text_hash_bits);
  // One part of the entries put in order: by key and sequence number, then each run
  // of equal keys. `tally` (OrderMeter or WorkerTally, or null) counts the work.
  auto order_part = [&](Entry* begin, Entry* end, auto* tally) {
    SortByKeyAndSeq(begin, end, 56, tally);
    DistinctTexts distinct;
    SortKeys sort_keys(key_fold_);
    std::vector<uint32_t> ids, by_order, starts;
    std::vector<Entry> run;
    // The rows of the runs lie scattered in memory: each is asked for a little
    // before it is read (kAhead entries), so that the cache misses overlap instead of
    // following one another, and no row is asked for so early that it is gone again.
    constexpr ptrdiff_t kAhead = 32;
    constexpr ptrdiff_t kShortRun = 8;
    Entry* asked = begin;
    auto ask_ahead = [&](Entry* at) {
      asked = std::max(asked, at);
      for (Entry* const until = std::min(at + kAhead, end); asked < until; ++asked) __builtin_prefetch(asked->row);
    };
    auto same_texts = [&](const Entry* from, const Entry* to) {
      const std::string_view s = layout_.Decode(from->row, key_field_).s;
      for (const Entry* e = from + 1; e != to; ++e)
        if (layout_.Decode(e->row, key_field_).s != s) return false;
      return true;
    };
    for (Entry* first = begin; first != end;) {
      Entry* last = first + 1;
      while (last != end && last->key == first->key) ++last;
      if (last - first >= 2) ask_ahead(first);
      if (last - first < 2 || (one_field && CollationKeyComplete(RefOf(*first).key))) {
        // In order already.
      } else if (!one_field || last - first <= kShortRun) {
        // A short run (with random names, mostly one name a few times over) costs
        // a few comparisons; the ranking below would cost more.
        if (tally) tally->Add(static_cast<uint64_t>(last - first));
        // One text a few times over is in order already: equal texts go by their
        // sequence numbers, as the entries stand.
        if (!one_field || !same_texts(first, last))
          std::sort(first, last, [&](const Entry& a, const Entry& b) {
            if (tally) tally->Tick();
            return CompareRefs(RefOf(a), RefOf(b)) < 0;
          });
      } else {
        // Each text is read once, in the run's order (the rows' order in memory, for
        // a table as loaded), and numbered among the distinct texts of the run; those
        // are ranked, and the run's entries are then put in the ranks' order, each
        // rank's in the run's (the sequence numbers') order.
        distinct.Reset([&] {
          if (tally) tally->Poll();
        });
        ids.clear();
        // A text is looked up kLag entries after its slot is asked for, so that the
        // table's cache misses overlap.
        constexpr size_t kLag = 8;
        struct Pending {
          const Entry* e;
          std::string_view s;
          uint64_t hash;
        } lag[kLag];
        auto number = [&](const Pending& p) {
          ids.push_back(distinct.Meet(
              p.hash, p.s, p.e->row,
              [&] {
                const uint64_t next = PrimaryKeyAfter(p.s, 8, key_fold_);
                return desc ? ~next : next;
              },
              [&] {
                if (tally) tally->Poll();
              }));
        };
        size_t seen = 0;
        for (Entry* e = first; e != last; ++e, ++seen) {
          if (tally) {
            tally->Add();
            if (seen % OrderMeter::kPollRows == OrderMeter::kPollRows - 1) tally->Poll();
          }
          ask_ahead(e);
          const std::string_view s = layout_.Decode(e->row, key_field_).s;
          const uint64_t hash = TextHash(s, hash_key);
          distinct.AskFor(hash);
          if (seen >= kLag) number(lag[seen % kLag]);
          lag[seen % kLag] = Pending{e, s, hash};
        }
        for (size_t k = seen >= kLag ? seen - kLag : 0; k < seen; ++k) number(lag[k % kLag]);
        std::vector<DistinctTexts::Text>& texts = distinct.texts();
        const uint32_t ranks = RankTexts(&texts, key_fold_, desc, tally, &by_order, &sort_keys);
        starts.assign(ranks + 1, 0);
        for (uint32_t id : ids) {
          if (tally) tally->Tick();
          ++starts[texts[id].rank + 1];
        }
        for (uint32_t r = 1; r <= ranks; ++r) starts[r] += starts[r - 1];
        // Fresh memory costs its pages: the stop question is asked as it grows.
        while (run.size() < ids.size()) {
          run.resize(std::min(ids.size(), run.size() + (size_t{1} << 16)));
          if (tally) tally->Poll();
        }
        run.resize(ids.size());
        for (size_t k = 0; k < ids.size(); ++k) {
          if (tally) tally->Tick();
          run[starts[texts[ids[k]].rank]++] = first[k];
        }
        std::copy(run.begin(), run.end(), first);
      }
      first = last;
    }
    // A map of as many texts as the run had rows takes its time to go.
    distinct.Reset([&] {
      if (tally) tally->Poll();
    });
  };
  // With two cores, the entries are parted by a key near the median, so that every
  // run of equal keys falls in one part, and the parts are put in order side by side:
  // the second on a thread of its own, the first here, where the progress is told and
  // a stop is heard (the other thread hears it within WorkerTally::kFlush units).
  Entry* const begin = entries;
  Entry* const end = entries + n;
  Entry* const split = n >= options_.parallel_order_from && TwoCores(options_) ? PartByKey(begin, end) : begin;
  if (split == begin) {
    order_part(begin, end, meter);
    return;
  }
  SideBySide(options_, meter, [&](int part, auto* tally) {
    if (part == 0)
      order_part(begin, split, tally);
    else
      order_part(split, end, tally);
  });
}

}  // namespace engine
