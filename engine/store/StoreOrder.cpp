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

#include "engine/store/DistinctTexts.h"
#include "engine/store/OrderMeter.h"
#include "engine/store/StoreImpl.h"
#include "engine/store/TextRanks.h"
#include "engine/util/Codec.h"
#include "engine/util/Collation.h"
#include "engine/util/SecondThread.h"

namespace engine {

namespace {

using codec::Quote;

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

// The rows of one part of an index switch, grouped by their texts (OrderByTexts).
struct TextGroups {
  size_t from = 0, to = 0;  // positions
  DistinctTexts texts;
  std::vector<size_t> count;  // rows of each text
  uint32_t no_value = ~uint32_t{0};  // the number standing for no value, if met
  size_t grouped = 0;  // the entries from `from` on that hold their text's number as key
  bool fits = true;    // every row grouped, in arrival order, the texts few enough
  uint64_t first_seq = 0, last_seq = 0;
};

}  // namespace

bool StoreImpl::OrderByTexts(size_t keyed, uint64_t units, OrderMeter* meter) {
  const size_t n = rows_.size();
  // Past this many distinct texts in a part, sorting the rows costs less than
  // grouping them (the texts' table no longer stays in the cache).
  const size_t most = std::max<size_t>(n / 32, 4096);
  // Texts that hardly repeat are found out sooner: when nearly every one of a
  // part's first kProbe rows has a text of its own. (Of the first 8,192 rows of a
  // real list, about two in three have; of a pool of n / 4 names, 98 in 100.)
  constexpr size_t kProbe = 8192;
  constexpr size_t kProbeMost = kProbe - kProbe / 16;
  constexpr uint32_t kNone = ~uint32_t{0};
  const TextHashKey hash_key = ProcessTextHashKey(options_.text_hash_bits);
  auto group = [&](TextGroups& g, auto* tally) {
    g.texts.Reset();
    // A row's text is looked up in the table kLag rows after its hash is made and
    // its slot asked for from memory, so that the table's cache misses overlap.
    constexpr size_t kLag = 4;
    struct Pending {
      RowRef* ref;
      Cell text;
      uint64_t hash;
    };
    Pending lag[kLag];
    size_t seen = 0;  // rows read; the first g.grouped of them are numbered
    auto number = [&](const Pending& p) {
      RowRef& r = *p.ref;
      uint32_t id;
      if (p.text.null) {
        if (g.no_value == kNone) g.no_value = g.texts.AddApart({0, {}, r.row, 0, 0});
        id = g.no_value;
      } else {
        const bool has_key = g.from + g.grouped < keyed;
        id = g.texts.Meet(
            p.hash, p.text.s, r.row, [&] { return has_key ? r.key : CollationKey(p.text.s, key_fold_); },
            [&] { tally->Poll(); });
        if (g.texts.size() > most) {
          g.fits = false;
          return;
        }
      }
      if (id == g.count.size()) g.count.push_back(0);
      ++g.count[id];
      r.key = id;
      if (++g.grouped == kProbe && g.texts.size() > kProbeMost) g.fits = false;
    };
    rows_.ForEachRefIn(g.from, g.to, [&](RowRef& r) {
      if (!g.fits) return;
      const uint64_t seq = RowLayout::Seq(r.row);
      if (seen > 0 && seq <= g.last_seq) {
        g.fits = false;  // not in arrival order: equal texts would need a sort
        return;
      }
      if (seen == 0) g.first_seq = seq;
      g.last_seq = seq;
      tally->Add(units);
      if (seen % OrderMeter::kPollRows == OrderMeter::kPollRows - 1) tally->Poll();
      const Cell text = layout_.Decode(r.row, key_field_);
      const uint64_t hash = text.null ? 0 : TextHash(text.s, hash_key);
      if (!text.null) g.texts.AskFor(hash);
      Pending& p = lag[seen % kLag];
      if (seen >= kLag) {
        number(p);
        if (!g.fits) return;
      }
      p = Pending{&r, text, hash};
      ++seen;
    });
    for (size_t k = seen >= kLag ? seen - kLag : 0; k < seen && g.fits; ++k) number(lag[k % kLag]);
  };
  // With two cores, the second half of the rows is grouped on a thread of its own,
  // the first here.
  TextGroups first, second;
  const bool two = n >= options_.parallel_order_from && TwoCores(options_);
  first.to = two ? n / 2 : n;
  second.from = first.to;
  second.to = n;
  if (two)
    SideBySide(options_, meter, [&](int part, auto* tally) { group(part == 0 ? first : second, tally); });
  else
    group(first, meter);
  const bool fits = first.fits && second.fits && (second.grouped == 0 || first.last_seq < second.first_seq);
  if (!fits) {
    // Every entry gets its key back: from its text, or made now (a row the walk
    // before did not count).
    size_t pos = 0;
    rows_.ForEachRef([&](RowRef& r) {
      TextGroups& g = pos < first.to ? first : second;
      if (pos < g.from + g.grouped) {
        r.key = g.texts.texts()[r.key].key;
      } else if (pos >= keyed) {
        r.key = KeyOf(r.row);
        meter->Add();
      }
      ++pos;
    });
    return false;
  }
  // The rows whose keys the walk before did not make count here: grouping made
  // keys enough.
  meter->Add(n - keyed);
  // The second half's texts numbered among the first's. Its rows of each rank
  // follow the first half's.
  const std::vector<size_t> first_count = first.count;
  std::vector<uint32_t> as_first(second.texts.size());
  for (uint32_t k = 0; k < as_first.size(); ++k) {
    const DistinctTexts::Text& x = second.texts.texts()[k];
    if (x.apart) {
      if (first.no_value == kNone) first.no_value = first.texts.AddApart(x);
      as_first[k] = first.no_value;
    } else {
      as_first[k] = first.texts.Meet(x.hash, x.bytes, x.row, [&] { return x.key; }, [&] { meter->Poll(); });
    }
    first.count.resize(first.texts.size(), 0);
    first.count[as_first[k]] += second.count[k];
  }
  std::vector<DistinctTexts::Text>& t = first.texts.texts();
  // The texts in the index's order, by their keys and, where those cannot decide,
  // their sort keys (TextRanks.h); texts that compare equal share a rank.
  std::vector<uint32_t> order;
  RankDistinctTexts(&t, key_fold_, indexes_[active_].fields[0].descending, two ? &options_ : nullptr, &order, meter);
  // Where each rank's rows begin, for each half; the rows of a rank keep their
  // arrival order.
  std::vector<size_t> start, second_start;
  start.reserve(order.size());
  for (size_t k = 0, at = 0; k < order.size(); at += first.count[order[k]], ++k)
    if (k == 0 || t[order[k - 1]].rank != t[order[k]].rank) start.push_back(at);
  second_start = start;
  for (uint32_t k = 0; k < first_count.size(); ++k) second_start[t[k].rank] += first_count[k];
  rows_.Permute(
      [&](size_t pos, RowRef& r) {
        const bool in_first = pos < first.to;
        const DistinctTexts::Text& text = t[in_first ? r.key : as_first[r.key]];
        r.key = text.key;
        return (in_first ? start : second_start)[text.rank]++;
      },
      [&](auto part) {
        // Each row counts once, told in steps of a few rows (a thread's tally tells
        // every WorkerTally::kFlush steps).
        constexpr size_t kStep = 16;
        auto place = [&](size_t from, size_t to, auto* tally) {
          for (size_t at = from; at < to; at += kStep) {
            part(at, std::min(to, at + kStep));
            tally->Add(std::min(to, at + kStep) - at);
          }
        };
        if (two)
          SideBySide(options_, meter, [&](int half, auto* tally) {
            if (half == 0)
              place(0, first.to, tally);
            else
              place(second.from, n, tally);
          });
        else
          place(0, n, meter);
      });
  return true;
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
    // Where the rows may be grouped by their texts, the keys are made here only
    // until a row is found out of order: grouping makes one for each distinct text.
    const bool one_field = active_ >= 0 && indexes_[active_].fields.size() == 1;
    const bool by_texts = !unique && key_field_ >= 0 && one_field && n >= options_.order_by_texts_from;
    bool in_order = true;
    size_t keyed = 0;  // the rows that have their keys
    const char* duplicate = nullptr;  // a row whose key equals the one before it
    const RowRef* prev = nullptr;
    // A text equal to the one before it (names in order repeat) takes its key, and,
    // when it alone is the index, its order: only the sequence numbers are compared.
    Cell prev_text;
    rows_.ForEachRef([&](RowRef& r) {
      if (!in_order && by_texts) return;  // the row's key is made later, and counted there
      meter.Add();
      bool same = false;
      if (key_field_ >= 0) {
        const Cell text = layout_.Decode(r.row, key_field_);
        same = prev && text.null == prev_text.null && text.s == prev_text.s;
        r.key = same ? prev->key : text.null ? 0 : CollationKey(text.s, key_fold_);
        prev_text = text;
      } else {
        r.key = 0;
      }
      ++keyed;
      if (prev && in_order) {
        const bool equal = same && one_field;
        if (equal ? RowLayout::Seq(r.row) < RowLayout::Seq(prev->row) : CompareRefs(r, *prev) < 0)
          in_order = false;
        else if (unique && !duplicate && (equal || CompareKeys(*prev, r) == 0))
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
    if (by_texts && OrderByTexts(keyed, log2n + 6, &meter)) {
      active_name_ = indexes_[active_].name;
      meter.Finish();
      return Status::OK();
    }
    // The sequence keeps its rows until the new order is complete.
    const bool desc = OrderDescends();
    LargeArray<OrderEntry> entries(rows_.size());
    size_t k = 0;
    rows_.ForEachRef([&](RowRef& r) {  // keyed by the walk above
      meter.Tick();  // the entries' fresh pages cost more than the copy
      entries[k++] = OrderEntry{desc ? ~r.key : r.key, RowLayout::Seq(r.row), r.row};
    });
    SortEntries(entries.data(), entries.size(), &meter);
    if (unique)
      for (size_t i = 1; i < entries.size(); ++i)
        if (CompareKeys(RefOf(entries[i - 1]), RefOf(entries[i])) == 0) return refuse_duplicate(entries[i].row);
    // The sorted entries take the places of the old ones in the sequence's own
    // blocks: no fresh memory, which costs more than the copy, and nothing that can
    // fail. They go back to the system as they are read.
    rows_.RefillEach([&](size_t i) {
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
