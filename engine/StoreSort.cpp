// Sorting the rows into the active index's order (StoreImpl::SortEntries): by the
// collation keys as integers, then each run of equal keys, on two threads where the
// process may use two cores.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "engine/Collation.h"
#include "engine/OrderMeter.h"
#include "engine/StoreImpl.h"

namespace engine {

namespace {

// The cores this process may run on.
unsigned UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::atomic<size_t> parallel_order_from{size_t{1} << 16};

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

}  // namespace

size_t ParallelOrderFrom() { return parallel_order_from.load(std::memory_order_relaxed); }
void SetParallelOrderFrom(size_t rows) { parallel_order_from.store(rows, std::memory_order_relaxed); }

namespace {

// A text of a run of equal keys (SortEntries), with what orders it as integers.
struct RunText {
  uint64_t next;  // PrimaryKeyAfter(text, 8), complemented when descending
  uint64_t hash;  // TextHash(text)
  size_t at;      // its place in the run, whose entries are in sequence order
};

std::atomic<uint64_t> text_hash_mask{~uint64_t{0}};

// A hash of a text's bytes: equal texts have equal hashes.
uint64_t TextHash(std::string_view s) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  uint64_t w = 0;
  std::memcpy(&w, s.data() + i, s.size() - i);
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  return (h ^ (h >> 29)) & text_hash_mask.load(std::memory_order_relaxed);
}

}  // namespace

// The distinct texts of a run, by hash (open addressing): whether two texts
// that share a hash were met.
class DistinctTexts {
 public:
  void Meet(uint64_t hash, std::string_view text) {
    if (2 * (texts_.size() + 1) > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        texts_.emplace_back(hash, text);
        slots_[i] = static_cast<uint32_t>(texts_.size());
        return;
      }
      const auto& [h, t] = texts_[slots_[i] - 1];
      if (h == hash) {
        shared_ = shared_ || t != text;
        return;
      }
    }
  }
  bool one_text_a_hash() const { return !shared_; }

 private:
  void Grow() {
    std::vector<uint32_t> slots(std::max<size_t>(64, 2 * slots_.size()), 0);
    const size_t mask = slots.size() - 1;
    for (size_t k = 0; k < texts_.size(); ++k) {
      size_t i = static_cast<size_t>(texts_[k].first) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = static_cast<uint32_t>(k + 1);
    }
    slots_.swap(slots);
  }

  std::vector<std::pair<uint64_t, std::string_view>> texts_;
  std::vector<uint32_t> slots_;
  bool shared_ = false;
};

// Gives the order of a run of texts whose keys are equal (and incomplete): the
// index's order, then the sequence number, as the places of the texts in `*order`.
// Names in real lists repeat: a run holds a few distinct texts many times over. So
// the run is sorted by integers first (the primaries after the key, a hash of the
// bytes, the place), which puts equal texts together in sequence order; the distinct
// texts that share their primaries so far are then put in order by CollateSimple,
// once each. Where that cannot decide (two distinct texts that collate equal, or,
// when `one_text_a_hash` is false, a hash that may be shared by two texts), that
// stretch is sorted by the full comparison instead. `text(at)` gives a text.
template <class Tally, class TextAt>
void OrderTextRun(std::vector<RunText>* texts, const TextAt& text, bool one_text_a_hash, bool fold, bool desc,
                  Tally* meter, std::vector<size_t>* order) {
  std::vector<RunText>& t = *texts;
  std::sort(t.begin(), t.end(), [meter](const RunText& a, const RunText& b) {
    if (meter) meter->Tick();
    if (a.next != b.next) return a.next < b.next;
    if (a.hash != b.hash) return a.hash < b.hash;
    return a.at < b.at;
  });
  auto collate = [&](size_t a, size_t b) {
    if (meter) meter->Tick();
    const int r = CollateSimple(text(a), text(b), fold);
    return desc ? -r : r;
  };
  std::vector<std::pair<size_t, size_t>> groups;  // [from, to) of one text each
  order->clear();
  for (size_t i = 0; i < t.size();) {
    size_t end = i + 1;
    while (end < t.size() && t[end].next == t[i].next) ++end;
    bool decided = one_text_a_hash;
    groups.clear();
    for (size_t g = i; g < end && decided;) {
      size_t to = g + 1;
      while (to < end && t[to].hash == t[g].hash) ++to;
      groups.emplace_back(g, to);
      g = to;
    }
    if (decided && groups.size() > 1) {
      std::sort(groups.begin(), groups.end(),
                [&](const auto& x, const auto& y) { return collate(t[x.first].at, t[y.first].at) < 0; });
      for (size_t k = 1; k < groups.size() && decided; ++k)
        decided = collate(t[groups[k - 1].first].at, t[groups[k].first].at) != 0;
    }
    if (!decided) {
      std::sort(t.begin() + i, t.begin() + end, [&](const RunText& a, const RunText& b) {
        const int r = collate(a.at, b.at);
        return r != 0 ? r < 0 : a.at < b.at;
      });
      groups.assign(1, {i, end});
    }
    for (const auto& [from, to] : groups)
      for (size_t k = from; k < to; ++k) order->push_back(t[k].at);
    i = end;
  }
}

void SetTextHashBits(int bits) {
  text_hash_mask.store(bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1, std::memory_order_relaxed);
}

void StoreImpl::SortEntries(OrderEntry* entries, size_t n, OrderMeter* meter) const {
  using Entry = OrderEntry;
  const bool desc = OrderDescends();
  bool all_keyed = key_field_ >= 0;
  for (size_t i = 0; i < n; ++i) all_keyed = all_keyed && RefOf(entries[i]).key != kNoCollationKey;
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
  // One part of the entries put in order: by key and sequence number, then each run
  // of equal keys. `tally` (OrderMeter or WorkerTally, or null) counts the work.
  auto order_part = [&](Entry* begin, Entry* end, auto* tally) {
    std::sort(begin, end, [tally](const Entry& a, const Entry& b) {
      if (tally) tally->Add();
      return a.key != b.key ? a.key < b.key : a.seq < b.seq;
    });
    std::vector<RunText> texts;
    std::vector<size_t> order;
    std::vector<Entry> run;
    // The rows of the runs lie scattered in memory: each is asked for a little
    // before it is read (kAhead entries), so that the cache misses overlap instead of
    // following one another, and no row is asked for so early that it is gone again.
    constexpr ptrdiff_t kAhead = 32;
    Entry* asked = begin;
    auto ask_ahead = [&](Entry* at) {
      asked = std::max(asked, at);
      for (Entry* const until = std::min(at + kAhead, end); asked < until; ++asked) __builtin_prefetch(asked->row);
    };
    for (Entry* first = begin; first != end;) {
      Entry* last = first + 1;
      while (last != end && last->key == first->key) ++last;
      if (last - first >= 2) ask_ahead(first);
      if (last - first < 2 || (one_field && CollationKeyComplete(RefOf(*first).key))) {
        // In order already.
      } else if (!one_field) {
        if (tally) tally->Add(static_cast<uint64_t>(last - first));
        std::sort(first, last, [&](const Entry& a, const Entry& b) {
          if (tally) tally->Tick();
          return CompareRefs(RefOf(a), RefOf(b)) < 0;
        });
      } else {
        auto text = [&](size_t at) { return layout_.Decode(first[at].row, key_field_).s; };
        // Each text is read once, in the run's order (the rows' order in memory, for
        // a table as loaded). Its hash is looked up among the distinct texts met so
        // far, whose rows stay in the cache, and compared with the one found: so
        // every hash is known to stand for one text without reading the rows again.
        texts.clear();
        texts.reserve(static_cast<size_t>(last - first));
        DistinctTexts distinct;
        for (Entry* e = first; e != last; ++e) {
          if (tally) tally->Add();
          ask_ahead(e);
          const std::string_view s = layout_.Decode(e->row, key_field_).s;
          const uint64_t next = PrimaryKeyAfter(s, 8, key_fold_);
          const uint64_t hash = TextHash(s);
          distinct.Meet(hash, s);
          texts.push_back(RunText{desc ? ~next : next, hash, static_cast<size_t>(e - first)});
        }
        OrderTextRun(&texts, text, distinct.one_text_a_hash(), key_fold_, desc, tally, &order);
        run.clear();
        for (size_t at : order) {
          if (tally) tally->Tick();
          run.push_back(first[at]);
        }
        std::copy(run.begin(), run.end(), first);
      }
      first = last;
    }
  };
  // With two cores, the entries are parted by a key near the median, so that every
  // run of equal keys falls in one part, and the parts are put in order side by side:
  // the second on a thread of its own, the first here, where the progress is told and
  // a stop is heard (the other thread hears it within WorkerTally::kFlush units).
  Entry* const begin = entries;
  Entry* const end = entries + n;
  Entry* const split = n >= ParallelOrderFrom() && UsableCores() >= 2 ? PartByKey(begin, end) : begin;
  if (split == begin) {
    order_part(begin, end, meter);
  } else {
    std::atomic<uint64_t> worker_units{0};
    std::atomic<bool> stop{false}, worker_done{false};
    std::exception_ptr worker_error;
    struct Joiner {
      std::thread thread;
      std::atomic<bool>* stop;
      ~Joiner() {
        if (!thread.joinable()) return;
        stop->store(true);
        thread.join();
      }
    } worker{std::thread([&] {
               WorkerTally tally(&worker_units, &stop);
               try {
                 order_part(split, end, &tally);
               } catch (const OrderStopped&) {
               } catch (...) {
                 worker_error = std::current_exception();
               }
               worker_done.store(true);
             }),
             &stop};
    if (meter) meter->Share(&worker_units);
    order_part(begin, split, meter);
    while (!worker_done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (meter) meter->Poll();  // throws when asked to stop; the Joiner stops the worker
    }
    worker.thread.join();
    if (meter) meter->Share(nullptr);
    if (worker_error) std::rethrow_exception(worker_error);
  }
}

}  // namespace engine
