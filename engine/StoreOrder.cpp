// The active index's order (StoreImpl.h): the rows' collation keys, the
// comparison of two rows, sorting all rows when the index changes, and finding
// where a row belongs.
//
// The order is the index's key fields in turn (no value first, descending fields
// reversed), then the insertion sequence. When the first key field is a string
// field, the entries' keys (Collation.h) decide whenever they differ or are
// equal and complete; equal incomplete keys compare the texts by the same ranks,
// and ICU is asked only for texts without keys.
#include <algorithm>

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

 private:
  void Report() {
    next_ = done_ + kStride;
    if (!progress_) return;
    if (progress_->Cancelled()) throw OrderStopped{};
    // The estimate may fall short: the bar waits just below its end.
    const uint64_t at = std::min(done_, total_ - total_ / 100 - 1);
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
};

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
    uint64_t key;
    uint64_t seq;
    RowRef ref;
  };
  const bool desc = indexes_[active_].fields[0].descending;
  const bool one_field = indexes_[active_].fields.size() == 1;
  LargeArray<Entry> entries(n);
  for (size_t i = 0; i < n; ++i) {
    const RowRef& r = refs[i];
    entries[i] = Entry{desc ? ~r.key : r.key, RowLayout::Seq(r.row), r};
  }
  std::sort(entries.begin(), entries.end(), [meter](const Entry& a, const Entry& b) {
    if (meter) meter->Add();
    return a.key != b.key ? a.key < b.key : a.seq < b.seq;
  });
  struct Text {
    std::string_view s;
    uint64_t next;  // the primaries after the key's eight characters (PrimaryKeyAfter)
    const Entry* e;
  };
  std::vector<Text> texts;
  std::vector<Entry> run;
  // The rows of the runs lie scattered in memory: each is asked for well before it
  // is read, so that the cache misses overlap instead of following one another.
  constexpr size_t kAhead = 64;
  size_t asked = 0;
  for (size_t i = 0; i < entries.size();) {
    size_t end = i + 1;
    while (end < entries.size() && entries[end].key == entries[i].key) ++end;
    for (const size_t until = std::min(end + kAhead, entries.size()); asked < until; ++asked)
      __builtin_prefetch(entries[asked].ref.row);
    const auto first = entries.begin() + static_cast<ptrdiff_t>(i), last = entries.begin() + static_cast<ptrdiff_t>(end);
    if (end - i < 2 || (one_field && CollationKeyComplete(entries[i].ref.key))) {
      // In order already.
    } else if (!one_field) {
      std::sort(first, last, [&](const Entry& a, const Entry& b) {
        if (meter) meter->Add();
        return CompareRefs(a.ref, b.ref) < 0;
      });
    } else {
      // Each row's text read once: the rows lie scattered in memory. Names share
      // prefixes longer than a key ("Иванов Александр", "Иванов Алексей"): the
      // next eight characters' primaries decide most pairs as integers, and only
      // texts equal that far are compared in full.
      texts.clear();
      for (auto e = first; e != last; ++e) {
        const std::string_view s = layout_.Decode(e->ref.row, key_field_).s;
        texts.push_back(Text{s, PrimaryKeyAfter(s, 8, key_fold_), &*e});
      }
      std::sort(texts.begin(), texts.end(), [&](const Text& a, const Text& b) {
        if (meter) meter->Add();
        const int r = a.next != b.next ? (a.next < b.next ? -1 : 1) : CollateSimple(a.s, b.s, key_fold_);
        return r != 0 ? (desc ? r > 0 : r < 0) : a.e->seq < b.e->seq;
      });
      run.clear();
      for (const Text& t : texts) run.push_back(*t.e);
      std::copy(run.begin(), run.end(), first);
    }
    i = end;
  }
  for (size_t i = 0; i < n; ++i) refs[i] = entries[i].ref;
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
  // The units: each row looked at, then the comparisons of a sort (n log2 n, about).
  const uint64_t n = rows_.size();
  uint64_t log2n = 1;
  while ((uint64_t{1} << log2n) < n) ++log2n;
  OrderMeter meter(index_progress_, n + n * log2n);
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
