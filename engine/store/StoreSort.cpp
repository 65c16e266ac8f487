// Sorting the rows into the active index's order (StoreImpl::SortEntries): by the
// collation keys as integers, then each run of equal keys, on two threads where the
// process may use two cores.
#include <algorithm>
#include <vector>

#include "engine/store/DistinctTexts.h"
#include "engine/store/OrderMeter.h"
#include "engine/store/StoreImpl.h"
#include "engine/store/TextRanks.h"
#include "engine/util/Collation.h"
#include "engine/util/SecondThread.h"
#include "engine/util/SortByKey.h"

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
  // By `key` as integers, with the texts' numbers beside them (no text read), then
  // each run of equal keys by collate.
  struct KeyOfText {
    uint64_t key, seq;  // seq: the text's number
  };
  std::vector<KeyOfText> keyed(t.size());
  for (uint32_t k = 0; k < keyed.size(); ++k) keyed[k] = KeyOfText{t[k].key, k};
  if (meter) meter->Poll();
  SortByKeyAndSeq(keyed.data(), keyed.data() + keyed.size(), 56, meter);
  std::vector<uint32_t>& o = *by_order;
  o.resize(t.size());
  for (size_t k = 0; k < o.size(); ++k) o[k] = static_cast<uint32_t>(keyed[k].seq);
  for (size_t a = 0; a < keyed.size();) {
    size_t b = a + 1;
    while (b < keyed.size() && keyed[b].key == keyed[a].key) ++b;
    if (b - a >= 2)
      std::sort(o.begin() + static_cast<ptrdiff_t>(a), o.begin() + static_cast<ptrdiff_t>(b),
                [&](uint32_t x, uint32_t y) { return collate(x, y) < 0; });
    a = b;
  }
  uint32_t rank = 0;
  for (size_t k = 0; k < o.size(); ++k) {
    if (meter) meter->Tick();
    if (k > 0 && (t[o[k]].key != t[o[k - 1]].key || collate(o[k - 1], o[k]) != 0)) ++rank;
    t[o[k]].rank = rank;
  }
  return rank + 1;
}

// What OrderPart needs of the store: an entry's text of the index's first field,
// the index's order of two entries (keys, then sequence numbers), and how the
// first field is compared.
template <class TextOf, class Less>
struct PartInputs {
  TextOf text_of;      // std::string_view (const Entry&)
  Less less;           // bool (const Entry&, const Entry&)
  bool fold;           // the first field is compared case-blind
  bool desc;           // it descends: the entries' keys are complemented
  bool one_field;      // it is the index's only field
  TextHashKey hash_key;
};

// What OrderPart keeps from one long run to the next.
template <class Entry>
struct RunScratch {
  explicit RunScratch(bool fold) : sort_keys(fold) {}
  DistinctTexts distinct;
  SortKeys sort_keys;
  std::vector<uint32_t> ids, by_order, starts;
  std::vector<Entry> run;
};

// The rows of the runs lie scattered in memory: each is asked for this many entries
// before it is read, so that the cache misses overlap instead of following one
// another, and no row is asked for so early that it is gone again.
constexpr ptrdiff_t kAhead = 32;

// Puts a long run [first, last) of entries with equal keys of a one-field index in
// order: each text is read once, in the run's order (the rows' order in memory,
// for a table as loaded), and numbered among the distinct texts of the run; those
// are ranked (RankTexts), and the run's entries are then put in the ranks' order,
// each rank's in the run's (the sequence numbers') order. `tally` as for OrderPart.
template <class Entry, class TextOf, class Less, class Tally>
void OrderRunByTexts(Entry* first, Entry* last, const PartInputs<TextOf, Less>& in, RunScratch<Entry>* sc,
                     Tally* tally) {
  sc->distinct.Reset([&] {
    if (tally) tally->Poll();
  });
  sc->ids.clear();
  // A text is looked up kLag entries after its slot is asked for, so that the
  // table's cache misses overlap.
  constexpr size_t kLag = 8;
  struct Pending {
    const Entry* e;
    std::string_view s;
    uint64_t hash;
  } lag[kLag];
  auto number = [&](const Pending& p) {
    sc->ids.push_back(sc->distinct.Meet(
        p.hash, p.s, p.e->row,
        [&] {
          const uint64_t next = PrimaryKeyAfter(p.s, 8, in.fold);
          return in.desc ? ~next : next;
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
    if (e + kAhead < last) __builtin_prefetch((e + kAhead)->row);
    const std::string_view s = in.text_of(*e);
    const uint64_t hash = TextHash(s, in.hash_key);
    sc->distinct.AskFor(hash);
    if (seen >= kLag) number(lag[seen % kLag]);
    lag[seen % kLag] = Pending{e, s, hash};
  }
  for (size_t k = seen >= kLag ? seen - kLag : 0; k < seen; ++k) number(lag[k % kLag]);
  std::vector<DistinctTexts::Text>& texts = sc->distinct.texts();
  const uint32_t ranks = RankTexts(&texts, in.fold, in.desc, tally, &sc->by_order, &sc->sort_keys);
  sc->starts.assign(ranks + 1, 0);
  for (uint32_t id : sc->ids) {
    if (tally) tally->Tick();
    ++sc->starts[texts[id].rank + 1];
  }
  for (uint32_t r = 1; r <= ranks; ++r) sc->starts[r] += sc->starts[r - 1];
  // Fresh memory costs its pages: the stop question is asked as it grows.
  while (sc->run.size() < sc->ids.size()) {
    sc->run.resize(std::min(sc->ids.size(), sc->run.size() + (size_t{1} << 16)));
    if (tally) tally->Poll();
  }
  sc->run.resize(sc->ids.size());
  for (size_t k = 0; k < sc->ids.size(); ++k) {
    if (tally) tally->Tick();
    sc->run[sc->starts[texts[sc->ids[k]].rank]++] = first[k];
  }
  std::copy(sc->run.begin(), sc->run.end(), first);
}

// Puts [begin, end), entries that each hold a key (Collation.h, complemented when
// `in.desc`), a sequence number and a row, in the index's order: by key and
// sequence number, then each run of equal keys that does not decide alone (an
// incomplete key, or more fields) by `in.less`, or, for a long run of one field, by
// the ranks of its distinct texts. `tally` (OrderMeter or WorkerTally, or null)
// counts the work and asks whether to stop. Runs on either thread of a switch:
// it reads the store (through `in`) and writes only [begin, end).
template <class Entry, class TextOf, class Less, class Tally>
void OrderPart(Entry* begin, Entry* end, const PartInputs<TextOf, Less>& in, Tally* tally) {
  SortByKeyAndSeq(begin, end, 56, tally);
  RunScratch<Entry> scratch(in.fold);
  constexpr ptrdiff_t kShortRun = 8;
  Entry* asked = begin;
  auto ask_ahead = [&](Entry* at) {
    asked = std::max(asked, at);
    for (Entry* const until = std::min(at + kAhead, end); asked < until; ++asked) __builtin_prefetch(asked->row);
  };
  auto same_texts = [&](const Entry* from, const Entry* to) {
    const std::string_view s = in.text_of(*from);
    for (const Entry* e = from + 1; e != to; ++e)
      if (in.text_of(*e) != s) return false;
    return true;
  };
  for (Entry* first = begin; first != end;) {
    Entry* last = first + 1;
    while (last != end && last->key == first->key) ++last;
    if (last - first >= 2) ask_ahead(first);
    if (last - first < 2 || (in.one_field && CollationKeyComplete(in.desc ? ~first->key : first->key))) {
      // In order already.
    } else if (!in.one_field || last - first <= kShortRun) {
      // A short run (with random names, mostly one name a few times over) costs
      // a few comparisons; ranking its texts (OrderRunByTexts) would cost more.
      if (tally) tally->Add(static_cast<uint64_t>(last - first));
      // One text a few times over is in order already: equal texts go by their
      // sequence numbers, as the entries stand.
      if (!in.one_field || !same_texts(first, last))
        std::sort(first, last, [&](const Entry& a, const Entry& b) {
          if (tally) tally->Tick();
          return in.less(a, b);
        });
    } else {
      OrderRunByTexts(first, last, in, &scratch, tally);
    }
    first = last;
  }
  // A map of as many texts as the run had rows takes its time to go.
  scratch.distinct.Reset([&] {
    if (tally) tally->Poll();
  });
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
  auto text_of = [this](const Entry& e) { return layout_.Decode(e.row, key_field_).s; };
  auto less = [this](const Entry& a, const Entry& b) { return CompareRefs(RefOf(a), RefOf(b)) < 0; };
  const PartInputs<decltype(text_of), decltype(less)> in{text_of, less, key_fold_, desc,
                                                           indexes_[active_].fields.size() == 1,
                                                           ProcessTextHashKey(options_.text_hash_bits)};
  // With two cores, the entries are parted by a key near the median, so that every
  // run of equal keys falls in one part, and the parts are put in order side by side:
  // the second on a thread of its own, the first here, where the progress is told and
  // a stop is heard; the other thread hears it at its tally's next poll, at most
  // WorkerTally::kFlush calls of Add or Tick later (a call of Add may count many units).
  Entry* const begin = entries;
  Entry* const end = entries + n;
  Entry* const split = n >= options_.parallel_order_from && TwoCores(options_) ? PartByKey(begin, end) : begin;
  if (split == begin) {
    OrderPart(begin, end, in, meter);
    return;
  }
  SideBySide(options_, meter, [&](int part, auto* tally) {
    if (part == 0)
      OrderPart(begin, split, in, tally);
    else
      OrderPart(split, end, in, tally);
  });
}

}  // namespace engine
