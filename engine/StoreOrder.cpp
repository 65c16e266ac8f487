// The active index's order (StoreImpl.h): the rows' collation keys, the
// comparison of two rows, sorting all rows when the index changes, and finding
// where a row belongs.
//
// The order is the index's key fields in turn (no value first, descending fields
// reversed), then the insertion sequence. When the first key field is a string
// field, the entries' keys (Collation.h) decide whenever they differ or are
// equal and complete; equal incomplete keys compare the texts by the same ranks,
// and ICU is asked only for texts without keys.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "engine/Codec.h"
#include "engine/Collation.h"
#include "engine/StoreImpl.h"

namespace engine {

namespace {

std::string Quote(std::string_view s) { return "'" + std::string(s) + "'"; }

// Thrown through the sort when the Progress asks to stop; Order catches it.
struct OrderStopped {};

}  // namespace

// Counts the units of Order's work (a row looked at, a comparison made) against an
// estimate of them all, tells the Progress every kStride units and asks it then
// whether to stop: a few milliseconds of work at most between two questions.
class OrderMeter {
 public:
  static constexpr uint64_t kStride = uint64_t{1} << 15;

  OrderMeter(Progress* progress, uint64_t total) : progress_(progress), total_(std::max<uint64_t>(total, 1)) {}
  void Add(uint64_t units = 1) {
    done_ += units;
    if (done_ >= next_) Report();
  }
  // The end, told when a step was told before: work too short to report tells nothing.
  void Finish() {
    if (progress_ && reported_) progress_->Step(total_, total_);
  }
  // A step the estimate does not count (a comparison within a run of equal keys):
  // only asks, now and then, whether to stop.
  void Tick() {
    if (++ticks_ < kStride) return;
    ticks_ = 0;
    Report();
  }
  // Counts another thread's units too, while `units` is not null.
  void Share(const std::atomic<uint64_t>* units) { shared_ = units; }
  // Tells the progress now and asks whether to stop: while this thread waits.
  void Poll() { Report(); }

 private:
  void Report() {
    // While another thread works beside this one, the work goes about twice as fast.
    next_ = done_ + (shared_ ? kStride / 2 : kStride);
    if (!progress_) return;
    if (progress_->Cancelled()) throw OrderStopped{};
    // The estimate may fall short: the bar waits just below its end.
    const uint64_t done = done_ + (shared_ ? shared_->load(std::memory_order_relaxed) : 0);
    const uint64_t at = std::min(done, total_ - total_ / 100 - 1);
    if (reported_ && at <= last_) return;
    progress_->Step(at, total_);
    last_ = at;
    reported_ = true;
  }

  Progress* progress_;
  uint64_t total_;
  uint64_t done_ = 0;
  uint64_t next_ = kStride;
  uint64_t last_ = 0;
  bool reported_ = false;
  uint64_t ticks_ = 0;
  const std::atomic<uint64_t>* shared_ = nullptr;
};

namespace {

// Counts the units of a part of the sort done on another thread into a total the
// OrderMeter reads, and stops that part (throws OrderStopped) once `stop` is set:
// at most kFlush calls after it.
class WorkerTally {
 public:
  static constexpr uint64_t kFlush = uint64_t{1} << 12;

  WorkerTally(std::atomic<uint64_t>* units, const std::atomic<bool>* stop) : units_(units), stop_(stop) {}
  void Add(uint64_t units = 1) {
    local_ += units;
    Tick();
  }
  void Tick() {
    if (++calls_ < kFlush) return;
    calls_ = 0;
    units_->fetch_add(local_, std::memory_order_relaxed);
    local_ = 0;
    if (stop_->load(std::memory_order_relaxed)) throw OrderStopped{};
  }

 private:
  std::atomic<uint64_t>* units_;
  const std::atomic<bool>* stop_;
  uint64_t local_ = 0;
  uint64_t calls_ = 0;
};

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

// ---- Keys and comparisons -----------------------------------------------------------------------------------------

void StoreImpl::SetActive(int index) {
  active_ = index;
  key_field_ = -1;
  key_fold_ = false;
  if (index < 0) return;
  const IndexField& first = indexes_[index].fields[0];
  if (fields_[first.field].type != FieldType::kString) return;
  key_field_ = first.field;
  key_fold_ = first.case_insensitive;
}

uint64_t StoreImpl::KeyOf(const char* row) const {
  if (key_field_ < 0) return 0;
  const Cell c = layout_.Decode(row, key_field_);
  return c.null ? 0 : CollationKey(c.s, key_fold_);
}

int StoreImpl::CompareField(const IndexField& k, const char* a, const char* b) const {
  Cell x = layout_.Decode(a, k.field), y = layout_.Decode(b, k.field);
  int r = 0;
  if (x.null || y.null) {
    r = x.null == y.null ? 0 : x.null ? -1 : 1;  // no value sorts first
  } else {
    switch (fields_[k.field].type) {
      case FieldType::kString:
        if (k.case_insensitive)
          r = CollateUtf8(FoldCase(x.s), FoldCase(y.s));
        else
          r = CollateUtf8(x.s, y.s);
        break;
      case FieldType::kBytes: r = x.s.compare(y.s); r = r < 0 ? -1 : r > 0 ? 1 : 0; break;
      case FieldType::kFloat64: r = x.d < y.d ? -1 : x.d > y.d ? 1 : 0; break;
      case FieldType::kBoolean: r = static_cast<int>(x.b) - static_cast<int>(y.b); break;
      default: r = x.i < y.i ? -1 : x.i > y.i ? 1 : 0; break;
    }
  }
  return k.descending ? -r : r;
}

int StoreImpl::CompareKeys(const RowRef& a, const RowRef& b) const {
  if (active_ < 0) return 0;
  const std::vector<IndexField>& fields = indexes_[active_].fields;
  size_t from = 0;
  if (key_field_ >= 0) {
    int r;
    if (a.key == kNoCollationKey || b.key == kNoCollationKey) {
      r = CompareField(fields[0], a.row, b.row);  // through ICU
    } else {
      if (a.key != b.key)
        r = a.key < b.key ? -1 : 1;
      else if (CollationKeyComplete(a.key))
        r = 0;  // also two missing values
      else
        r = CollateSimple(layout_.Decode(a.row, key_field_).s, layout_.Decode(b.row, key_field_).s, key_fold_);
      if (fields[0].descending) r = -r;
    }
    if (r != 0) return r;
    from = 1;
  }
  for (size_t k = from; k < fields.size(); ++k)
    if (int r = CompareField(fields[k], a.row, b.row); r != 0) return r;
  return 0;
}

int StoreImpl::CompareRefs(const RowRef& a, const RowRef& b) const {
  int r = CompareKeys(a, b);
  if (r != 0) return r;
  const uint64_t sa = RowLayout::Seq(a.row), sb = RowLayout::Seq(b.row);
  return sa < sb ? -1 : sa > sb ? 1 : 0;
}

size_t StoreImpl::PlaceOf(const RowRef& probe) const {
  return rows_.LowerBoundRef([&](const RowRef& r) { return CompareRefs(r, probe) < 0; });
}

namespace {

// A text of a run of equal keys (SortRefs), with what orders it as integers.
struct RunText {
  uint64_t next;  // PrimaryKeyAfter(s, 8), complemented when descending
  uint64_t hash;  // TextHash(s)
  uint64_t seq;
  std::string_view s;
  size_t at;  // its place in the run
};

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
  return h ^ (h >> 29);
}

}  // namespace

// Puts a run of texts whose keys are equal (and incomplete) in the index's order,
// then by sequence number. Names in real lists repeat: a run holds a few distinct
// texts many times over. So the run is sorted by integers first (the primaries after
// the key, a hash of the bytes, the sequence number), which puts equal texts together
// in sequence order; each group of equal hashes is checked to hold one text, and the
// distinct texts that share their primaries so far are put in order by CollateSimple,
// once each. Where that cannot decide (a hash shared by two texts, two distinct texts
// that collate equal), that stretch is sorted by the full comparison instead.
template <class Tally>
void OrderTextRun(std::vector<RunText>* texts, bool fold, bool desc, Tally* meter) {
  std::vector<RunText>& t = *texts;
  std::sort(t.begin(), t.end(), [meter](const RunText& a, const RunText& b) {
    if (meter) meter->Tick();
    if (a.next != b.next) return a.next < b.next;
    if (a.hash != b.hash) return a.hash < b.hash;
    return a.seq < b.seq;
  });
  auto collate = [&](const RunText& a, const RunText& b) {
    if (meter) meter->Tick();
    const int r = CollateSimple(a.s, b.s, fold);
    return desc ? -r : r;
  };
  std::vector<std::pair<size_t, size_t>> groups;  // [from, to) of one text each
  std::vector<RunText> merged;
  for (size_t i = 0; i < t.size();) {
    size_t end = i + 1;
    while (end < t.size() && t[end].next == t[i].next) ++end;
    bool decided = true;
    groups.clear();
    for (size_t g = i; g < end && decided;) {
      size_t to = g + 1;
      for (; to < end && t[to].hash == t[g].hash; ++to)
        if (t[to].s != t[g].s) decided = false;
      groups.emplace_back(g, to);
      g = to;
    }
    if (decided && groups.size() > 1) {
      std::sort(groups.begin(), groups.end(),
                [&](const auto& x, const auto& y) { return collate(t[x.first], t[y.first]) < 0; });
      for (size_t k = 1; k < groups.size() && decided; ++k)
        decided = collate(t[groups[k - 1].first], t[groups[k].first]) != 0;
      if (decided) {
        merged.clear();
        for (const auto& [from, to] : groups) merged.insert(merged.end(), t.begin() + from, t.begin() + to);
        std::copy(merged.begin(), merged.end(), t.begin() + i);
      }
    }
    if (!decided) {
      std::sort(t.begin() + i, t.begin() + end, [&](const RunText& a, const RunText& b) {
        const int r = collate(a, b);
        return r != 0 ? r < 0 : a.seq < b.seq;
      });
    }
    i = end;
  }
}

bool StoreImpl::SortRefs(RowRef* refs, size_t n, OrderMeter* meter) const {
  bool all_keyed = key_field_ >= 0;
  for (size_t i = 0; i < n; ++i) all_keyed = all_keyed && refs[i].key != kNoCollationKey;
  auto less = [this, meter](const RowRef& a, const RowRef& b) {
    if (meter) meter->Add();
    return CompareRefs(a, b) < 0;
  };
  if (std::is_sorted(refs, refs + n, less)) return false;
  if (!all_keyed) {
    std::sort(refs, refs + n, less);
    return true;
  }
  // Every row has a key: sort by key and sequence number as plain integers
  // (descending: by the key's complement), which is the order wherever the keys
  // differ; then put each run of equal keys that does not decide alone (an
  // incomplete key, or more key fields) in order with the full comparison.
  struct Entry {
    uint64_t key;  // the entry's key, complemented when descending
    uint64_t seq;
    char* row;
    RowRef Ref(bool desc) const { return RowRef{row, desc ? ~key : key}; }
  };
  const bool desc = indexes_[active_].fields[0].descending;
  const bool one_field = indexes_[active_].fields.size() == 1;
  LargeArray<Entry> entries(n);
  for (size_t i = 0; i < n; ++i) {
    const RowRef& r = refs[i];
    entries[i] = Entry{desc ? ~r.key : r.key, RowLayout::Seq(r.row), r.row};
  }
  // One part of the entries put in order: by key and sequence number, then each run
  // of equal keys. `tally` (OrderMeter or WorkerTally, or null) counts the work.
  auto order_part = [&](Entry* begin, Entry* end, auto* tally) {
    std::sort(begin, end, [tally](const Entry& a, const Entry& b) {
      if (tally) tally->Add();
      return a.key != b.key ? a.key < b.key : a.seq < b.seq;
    });
    std::vector<RunText> texts;
    std::vector<Entry> run;
    // The rows of the runs lie scattered in memory: each is asked for well before it
    // is read, so that the cache misses overlap instead of following one another.
    constexpr ptrdiff_t kAhead = 64;
    Entry* asked = begin;
    for (Entry* first = begin; first != end;) {
      Entry* last = first + 1;
      while (last != end && last->key == first->key) ++last;
      for (Entry* const until = std::min(last + kAhead, end); asked < until; ++asked) __builtin_prefetch(asked->row);
      if (last - first < 2 || (one_field && CollationKeyComplete(first->Ref(desc).key))) {
        // In order already.
      } else if (!one_field) {
        if (tally) tally->Add(static_cast<uint64_t>(last - first));
        std::sort(first, last, [&](const Entry& a, const Entry& b) {
          if (tally) tally->Tick();
          return CompareRefs(a.Ref(desc), b.Ref(desc)) < 0;
        });
      } else {
        texts.clear();
        for (Entry* e = first; e != last; ++e) {
          if (tally) tally->Add();
          const std::string_view s = layout_.Decode(e->row, key_field_).s;
          const uint64_t next = PrimaryKeyAfter(s, 8, key_fold_);
          texts.push_back(RunText{desc ? ~next : next, TextHash(s), e->seq, s, static_cast<size_t>(e - first)});
        }
        OrderTextRun(&texts, key_fold_, desc, tally);
        run.clear();
        for (const RunText& t : texts) run.push_back(first[t.at]);
        std::copy(run.begin(), run.end(), first);
      }
      first = last;
    }
  };
  // With two cores, the entries are parted by a key near the median, so that every
  // run of equal keys falls in one part, and the parts are put in order side by side:
  // the second on a thread of its own, the first here, where the progress is told and
  // a stop is heard (the other thread hears it within WorkerTally::kFlush units).
  Entry* const begin = entries.begin();
  Entry* const split = n >= ParallelOrderFrom() && UsableCores() >= 2 ? PartByKey(begin, entries.end()) : begin;
  if (split == begin) {
    order_part(begin, entries.end(), meter);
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
                 order_part(split, entries.end(), &tally);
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
  for (size_t i = 0; i < n; ++i) refs[i] = entries[i].Ref(desc);
  return true;
}

std::string StoreImpl::KeyText(const char* row) const {
  std::string s;
  for (const IndexField& k : indexes_[active_].fields) {
    if (!s.empty()) s += ", ";
    Cell c = layout_.Decode(row, k.field);
    if (c.null) { s += "(no value)"; continue; }
    switch (fields_[k.field].type) {
      case FieldType::kString: s += Quote(c.s); break;
      case FieldType::kBytes: s += "(bytes)"; break;
      case FieldType::kFloat64: codec::AppendDouble(&s, c.d); break;
      case FieldType::kBoolean: s += c.b ? "true" : "false"; break;
      default: codec::AppendInt64(&s, c.i); break;
    }
  }
  return s;
}

Status StoreImpl::Order(const IndexDesc* index) {
  const int old = active_;
  // The entries' keys go back to the old index's when the switch fails.
  auto restore = [&] {
    SetActive(old);
    rows_.ForEachRef([&](RowRef& r) { r.key = KeyOf(r.row); });
  };
  auto refuse_duplicate = [&](const char* row) {
    std::string msg = "index " + Quote(indexes_[active_].name) + " is unique, but two records have the key " +
                      KeyText(row);
    restore();  // the order we had
    return Status::Refused(msg);
  };
  // The units: each row looked at, the comparisons of a sort (about n (log2 n + 6):
  // the partitions, then the insertion sort that ends them), then each row of a run
  // of equal keys put in order (the comparisons within a run are not counted: they
  // only ask whether to stop).
  const uint64_t n = rows_.size();
  uint64_t log2n = 1;
  while ((uint64_t{1} << log2n) < n) ++log2n;
  OrderMeter meter(index_progress_, n + n * (log2n + 6) + n);
  try {
    SetActive(index ? static_cast<int>(index - indexes_.data()) : -1);
    // Rows already in the new order (a file written in it) take their new keys
    // where they are: nothing as large as the rows' list is allocated.
    const bool unique = active_ >= 0 && indexes_[active_].unique;
    bool in_order = true;
    const char* duplicate = nullptr;  // a row whose key equals the one before it
    const RowRef* prev = nullptr;
    rows_.ForEachRef([&](RowRef& r) {
      meter.Add();
      r.key = KeyOf(r.row);
      if (prev && in_order) {
        if (CompareRefs(r, *prev) < 0)
          in_order = false;
        else if (unique && !duplicate && CompareKeys(*prev, r) == 0)
          duplicate = r.row;
      }
      prev = &r;
    });
    if (in_order) {
      if (duplicate) return refuse_duplicate(duplicate);
      active_name_ = active_ >= 0 ? indexes_[active_].name : std::string();
      meter.Finish();
      return Status::OK();
    }
    // The sequence keeps its rows until the new order is complete.
    LargeArray<RowRef> all(rows_.size());
    size_t k = 0;
    rows_.ForEachRef([&](RowRef& r) { all[k++] = r; });  // keyed by the walk above
    SortRefs(all.data(), all.size(), &meter);
    if (unique)
      for (size_t i = 1; i < all.size(); ++i)
        if (CompareKeys(all[i - 1], all[i]) == 0) return refuse_duplicate(all[i].row);
    rows_.Assign(all.data(), all.size());
  } catch (const OrderStopped&) {
    restore();
    return Status::Cancelled();
  } catch (...) {
    restore();
    throw;
  }
  active_name_ = active_ >= 0 ? indexes_[active_].name : std::string();
  meter.Finish();
  return Status::OK();
}

}  // namespace engine
