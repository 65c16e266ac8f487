// The active index's order (StoreImpl.h): the rows' collation keys, the
// comparison of two rows, switching the index (the sort is StoreSort.cpp's), and
// finding where a row belongs.
//
// The order is the index's key fields in turn (no value first, descending fields
// reversed), then the insertion sequence. When the first key field is a string
// field, the entries' keys (Collation.h) decide whenever they differ or are
// equal and complete; equal incomplete keys compare the texts by the same ranks,
// and ICU is asked only for texts without keys.
#include <algorithm>

#include "engine/Codec.h"
#include "engine/Collation.h"
#include "engine/OrderMeter.h"
#include "engine/StoreImpl.h"

namespace engine {

namespace {

std::string Quote(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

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

namespace {
constexpr size_t kReleaseEvery = size_t{1} << 16;  // entries, 1.5 MB
}  // namespace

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
    const bool desc = OrderDescends();
    LargeArray<OrderEntry> entries(rows_.size());
    size_t k = 0;
    rows_.ForEachRef([&](RowRef& r) {  // keyed by the walk above
      entries[k++] = OrderEntry{desc ? ~r.key : r.key, RowLayout::Seq(r.row), r.row};
    });
    SortEntries(entries.data(), entries.size(), &meter);
    if (unique)
      for (size_t i = 1; i < entries.size(); ++i)
        if (CompareKeys(RefOf(entries[i - 1]), RefOf(entries[i])) == 0) return refuse_duplicate(entries[i].row);
    // The entries filed into the sequence go back to the system as they are read,
    // so that the sorted entries and the new sequence are not both held whole.
    rows_.AssignEach(entries.size(), [&](size_t i) {
      if (i % kReleaseEvery == 0) entries.ReleaseFront(i);
      return RefOf(entries[i]);
    });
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
