// Ranking distinct texts by their quick keys and, where those cannot decide, by
// their ICU sort keys (TextRanks.h).
#include "engine/store/TextRanks.h"

#include <type_traits>

#include "engine/util/SecondThread.h"

namespace engine {
namespace {

// From this many texts on, their sort keys are made on two threads where the
// caller allows it.
constexpr size_t kSortKeysSideBySideFrom = 4096;

struct Keyed {
  uint64_t key;   // the text's `key`, where it orders first
  uint64_t head;  // SortKeyHead of the sort key from `from` on
  uint32_t id;    // the text's number
  uint32_t from;  // where the bytes that may still decide begin in its sort key
  bool apart;     // no value
};

// True when a run's `key` (PrimaryKeyAfter, complemented when `desc`) holds the
// end of its text's primary ranks: texts of the run with equal such keys have
// equal primary weights.
bool HoldsPrimaryEnd(uint64_t key, bool desc) {
  if (desc) key = ~key;
  for (int b = 0; b < 8; ++b)
    if ((key >> (8 * b) & 0xFF) == 1) return true;
  return false;
}

// Every text's sort key made, then the texts sorted by them (by `key` first when
// `key_first`: a run's texts, whose keys order them as integers where they differ),
// ranked, and their numbers put in `*order` in that order. `side_by_side`: the keys
// of many texts may be made on two threads (then `meter` is an OrderMeter).
template <class Tally>
void SortBySortKeys(std::vector<DistinctTexts::Text>& t, bool fold, bool desc, const StoreOptions* side_by_side,
                    bool key_first,
                    std::vector<uint32_t>* order, Tally* meter) {
  const size_t n = t.size();
  // The keys of each half in a buffer of its own, each text's where it lies.
  std::string bytes[2];
  std::vector<size_t> at(n + 1);
  std::vector<uint8_t> half(n);
  auto make = [&](int part, size_t from, size_t to, auto* tally) {
    for (size_t k = from; k < to; ++k) {
      if (tally)
        for (int i = 0; i < kSortKeyTicks; ++i) tally->Tick();
      at[k] = bytes[part].size();
      half[k] = static_cast<uint8_t>(part);
      if (!t[k].apart) AppendSortKey(t[k].bytes, fold, &bytes[part]);
    }
  };
  const size_t mid = n / 2;
  if constexpr (std::is_same_v<Tally, OrderMeter>) {
    if (side_by_side && n >= kSortKeysSideBySideFrom)
      SideBySide(*side_by_side, meter, [&](int part, auto* tally) { part == 0 ? make(0, 0, mid, tally) : make(1, mid, n, tally); });
    else
      make(0, 0, n, meter);
  } else {
    make(0, 0, n, meter);
  }
  auto key = [&](uint32_t k) -> std::string_view {
    const std::string& b = bytes[half[k]];
    const size_t end = k + 1 < n && half[k + 1] == half[k] ? at[k + 1] : b.size();
    return {b.data() + at[k], end - at[k]};
  };
  // The bytes every key begins with decide nothing: the heads are taken past them.
  size_t common = ~size_t{0};
  std::string_view first;
  for (uint32_t k = 0; k < n && common > 0; ++k) {
    if (t[k].apart) continue;
    const std::string_view x = key(k);
    if (common == ~size_t{0}) {
      first = x;
      common = x.size();
      continue;
    }
    const size_t shorter = std::min(common, x.size());
    common = static_cast<size_t>(
        std::mismatch(first.begin(), first.begin() + static_cast<ptrdiff_t>(shorter), x.begin()).first -
        first.begin());
  }
  if (common == ~size_t{0}) common = 0;
  // Where a run's keys hold every primary weight, texts whose keys are equal differ
  // only past the primary level: their heads are taken from its end (the first byte
  // 01, which no weight holds).
  std::vector<Keyed> items(n);
  for (uint32_t k = 0; k < n; ++k) {
    size_t from = common;
    if (key_first && !t[k].apart && HoldsPrimaryEnd(t[k].key, desc)) {
      const size_t level = key(k).find('\x01');
      if (level != std::string_view::npos) from = level + 1;
    }
    items[k] = Keyed{key_first ? t[k].key : 0, t[k].apart ? 0 : SortKeyHead(key(k).substr(from)), k,
                     static_cast<uint32_t>(from), t[k].apart};
  }
  auto rest = [&](const Keyed& x) { return key(x.id).substr(x.from); };
  // No value first; then by `key` where asked, by the heads, and where those are
  // equal by the whole keys. In the order asked for (reversed when `desc`).
  auto compare = [&](const Keyed& a, const Keyed& b) {
    if (meter) meter->Tick();
    int r;
    if (a.apart || b.apart) {
      r = a.apart == b.apart ? 0 : a.apart ? -1 : 1;
    } else {
      if (a.key != b.key) return a.key < b.key ? -1 : 1;
      r = a.head != b.head ? (a.head < b.head ? -1 : 1) : CompareSortKeys(rest(a), rest(b));
    }
    return desc ? -r : r;
  };
  std::sort(items.begin(), items.end(), [&](const Keyed& a, const Keyed& b) { return compare(a, b) < 0; });
  order->resize(n);
  uint32_t rank = 0;
  for (size_t k = 0; k < n; ++k) {
    if (k > 0 && compare(items[k - 1], items[k]) != 0) ++rank;
    (*order)[k] = items[k].id;
    t[items[k].id].rank = rank;
  }
}

}  // namespace

template <class Tally>
void KeyAfterCommonPrefix(std::vector<DistinctTexts::Text>* texts, bool fold, bool desc, size_t skipped,
                          Tally* tally) {
  std::vector<DistinctTexts::Text>& t = *texts;
  if (t.size() < 2) return;
  const std::string_view first = t[0].bytes;
  size_t common = first.size();
  for (const DistinctTexts::Text& x : t) {
    if (tally) tally->Tick();
    const size_t shorter = std::min(common, x.bytes.size());
    common = static_cast<size_t>(std::mismatch(first.begin(), first.begin() + static_cast<ptrdiff_t>(shorter),
                                               x.bytes.begin())
                                     .first -
                                 first.begin());
    if (common <= skipped) return;
  }
  // Back to the start of a character: the bytes before are the same in every text,
  // so the place is a character's start in all of them or in none.
  while (common > 0 && common < first.size() && (static_cast<unsigned char>(first[common]) & 0xC0) == 0x80)
    --common;
  const size_t primaries = PrimaryCount(first.substr(0, common), fold);
  if (primaries <= skipped) return;
  for (DistinctTexts::Text& x : t) {
    if (tally) tally->Tick();
    const uint64_t key = PrimaryKeyAfter(x.bytes, primaries, fold);
    x.key = desc ? ~key : key;
  }
}

template <class Tally>
bool RankRunBySortKeys(std::vector<DistinctTexts::Text>* texts, bool fold, bool desc, std::vector<uint32_t>* order,
                       Tally* tally) {
  std::vector<DistinctTexts::Text>& t = *texts;
  constexpr size_t kFew = 64;
  if (t.size() < kFew) return false;
  size_t marked = 0;
  for (const DistinctTexts::Text& x : t) {
    if (tally) tally->Tick();
    marked += !CollationSimple(x.bytes, fold);
  }
  if (marked < t.size() / 8) return false;
  SortBySortKeys(t, fold, desc, nullptr, true, order, tally);
  return true;
}

template void KeyAfterCommonPrefix(std::vector<DistinctTexts::Text>*, bool, bool, size_t, OrderMeter*);
template void KeyAfterCommonPrefix(std::vector<DistinctTexts::Text>*, bool, bool, size_t, WorkerTally*);
template bool RankRunBySortKeys(std::vector<DistinctTexts::Text>*, bool, bool, std::vector<uint32_t>*, OrderMeter*);
template bool RankRunBySortKeys(std::vector<DistinctTexts::Text>*, bool, bool, std::vector<uint32_t>*, WorkerTally*);

uint32_t RankDistinctTexts(std::vector<DistinctTexts::Text>* texts, bool fold, bool desc,
                           const StoreOptions* side_by_side,
                           std::vector<uint32_t>* order, OrderMeter* meter) {
  std::vector<DistinctTexts::Text>& t = *texts;
  const size_t n = t.size();
  if (n == 0) {
    order->clear();
    return 0;
  }
  bool all_keyed = true;
  for (const DistinctTexts::Text& x : t) all_keyed = all_keyed && (x.apart || x.key != kNoCollationKey);
  if (!all_keyed) {
    SortBySortKeys(t, fold, desc, side_by_side, false, order, meter);
    return t[order->back()].rank + 1;
  }
  // Every text has a quick key: those decide, and a text's sort key is made only
  // where two of them tie on their primaries and a mark's weight must decide.
  SortKeys keys(fold);
  keys.Reset(n, meter);
  auto compare = [&](uint32_t a, uint32_t b) {
    if (meter) meter->Tick();
    if (t[a].apart || t[b].apart) return t[a].apart == t[b].apart ? 0 : t[a].apart ? -1 : 1;
    return CollateKeyed(a, t[a].bytes, t[a].key, b, t[b].bytes, t[b].key, &keys, meter);
  };
  order->resize(n);
  for (uint32_t k = 0; k < n; ++k) (*order)[k] = k;
  std::sort(order->begin(), order->end(), [&](uint32_t a, uint32_t b) {
    const int r = compare(a, b);
    return desc ? r > 0 : r < 0;
  });
  uint32_t rank = 0;
  for (size_t k = 0; k < n; ++k) {
    if (k > 0 && compare((*order)[k - 1], (*order)[k]) != 0) ++rank;
    t[(*order)[k]].rank = rank;
  }
  return rank + 1;
}

}  // namespace engine
