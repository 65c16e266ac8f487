// Filing rows in the store (StoreImpl.h): the one way a row is filed (FileRow),
// the loads' appends (row by row, a part read beside the store, the binary form's
// packed rows with their order check), the record changes (Insert, Replace,
// Delete) with their memory and auto-increment numbering, and compaction.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "engine/store/StoreImpl.h"
#include "engine/util/Codec.h"
#include "engine/util/Collation.h"

namespace engine {

namespace {

using codec::Quote;

}  // namespace

namespace {

// Gives a packed row's bytes back to the arena unless the row was filed.
class PendingRow {
 public:
  PendingRow(RowArena* arena, size_t size) : arena_(arena), size_(size) {}
  ~PendingRow() {
    if (arena_) arena_->Release(size_);
  }
  PendingRow(const PendingRow&) = delete;
  PendingRow& operator=(const PendingRow&) = delete;
  void Filed() { arena_ = nullptr; }

 private:
  RowArena* arena_;
  size_t size_;
};

}  // namespace

Status StoreImpl::CheckUnique(size_t pos, const RowRef& probe, const char* except) const {
  if (active_ < 0 || !indexes_[active_].unique) return Status::OK();
  // The nearest row on each side other than `except`: equal keys sit together.
  auto check = [&](size_t p) {
    const RowRef& other = rows_.ref(p);
    return CompareKeys(other, probe) != 0;
  };
  bool ok = true;
  for (size_t p = pos; p-- > 0;) {
    if (rows_.at(p) == except) continue;
    ok = check(p);
    break;
  }
  for (size_t p = pos; ok && p < rows_.size(); ++p) {
    if (rows_.at(p) == except) continue;
    ok = check(p);
    break;
  }
  if (ok) return Status::OK();
  return Status::Refused("Key violation: index " + Quote(indexes_[active_].name) +
                         " already has a record with the key " + KeyText(probe.row));
}


template <class PackFn>
Status StoreImpl::FileRow(size_t size, PackFn pack, size_t* pos, char* old) {
  assert(*pos == kAtItsPlace || *pos <= rows_.size());
  char* row = arena_.Allocate(size);
  PendingRow pending(&arena_, size);
  const RowRef ref = pack(row);
  assert(ref.row == row);
  if (*pos == kAtItsPlace) {
    const size_t p = PlaceOf(ref);
    Status s = CheckUnique(p, ref, old);
    if (!s.ok()) return s;
    *pos = p;
  }
  rows_.Insert(*pos, row, ref.key);
  pending.Filed();
  if (old) {
    search_.Replaced(layout_, old, row);
  } else {
    ++next_seq_;
    search_.Added(layout_, row);
  }
  return Status::OK();
}

RowRef StoreImpl::PackValues(const std::vector<Value>& values, uint64_t seq, char* row) const {
  layout_.Pack(values, seq, row);
  return RefOf(row);
}

Status StoreImpl::AppendLoaded(std::vector<Value>& values, size_t row_no, bool utf8_checked) {
  for (size_t f = 0; f < fields_.size(); ++f) {
    std::string err = Normalize(static_cast<int>(f), &values[f], /*strict=*/true, utf8_checked);
    if (!err.empty()) return Status::BadPacket("row " + std::to_string(row_no) + ": " + err);
  }
  for (int f : autoinc_fields_)
    if (const auto* i = std::get_if<int64_t>(&values[f]))
      next_autoinc_ = std::max(next_autoinc_, *i + 1);
  size_t end = rows_.size();
  return FileRow(layout_.PackedSize(values), [&](char* row) { return PackValues(values, next_seq_, row); },
                 &end, nullptr);
}

std::unique_ptr<StoreImpl> StoreImpl::EmptyPart() const {
  auto part = std::make_unique<StoreImpl>(options_);
  Status s = part->Init(fields_, {}, {}, read_only_, next_autoinc_);
  assert(s.ok());  // the same description again
  (void)s;
  return part;
}

void StoreImpl::AppendLoadedPart(StoreImpl& part) {
  assert(part.active_ < 0 && active_ < 0);
  // The part numbered its rows from 0: they follow this store's.
  part.rows_.ForEach([&](char* row) {
    const uint64_t seq = next_seq_ + RowLayout::Seq(row);
    std::memcpy(row, &seq, 8);
  });
  auto renumber_back = [&] {
    part.rows_.ForEach([&](char* row) {
      const uint64_t seq = RowLayout::Seq(row) - next_seq_;
      std::memcpy(row, &seq, 8);
    });
  };
  try {
    arena_.ReserveToAdopt(part.arena_);
    rows_.Append(part.rows_);  // the strong guarantee
  } catch (...) {
    renumber_back();
    throw;
  }
  arena_.Adopt(part.arena_);  // reserved: cannot throw
  next_seq_ += part.next_seq_;
  next_autoinc_ = std::max(next_autoinc_, part.next_autoinc_);
  part.next_seq_ = 0;
}

void StoreImpl::BeginPackedLoad(int index) {
  SetActive(index);
  load_ordered_ = index >= 0;
}

void StoreImpl::AppendPacked(const char* body, size_t n) {
  const bool first = rows_.size() == 0;
  bool same_key = false;
  RowRef ref;
  size_t end = rows_.size();
  // Cannot be refused at the end of the sequence; throws only std::bad_alloc.
  (void)FileRow(8 + n, [&](char* row) {
    std::memcpy(row, &next_seq_, 8);
    if (n) std::memcpy(row + 8, body, n);  // an empty body may come as a null pointer
    ref = RowRef{row, 0};
    // Rows in name order often repeat the name before them: its key and its place
    // after that row come without a collation.
    if (key_field_ >= 0) {
      const Cell c = layout_.Decode(row, key_field_);
      same_key = !first && !c.null && !load_last_text_.null && c.s == load_last_text_.s;
      ref.key = same_key ? load_last_.key : c.null ? 0 : CollationKey(c.s, key_fold_);
      load_last_text_ = c;
    }
    return ref;
  }, &end, nullptr);
  for (int f : autoinc_fields_)
    if (const Cell c = layout_.Decode(ref.row, f); !c.null) next_autoinc_ = std::max(next_autoinc_, c.i + 1);
  if (load_ordered_ && !first) {
    const IndexDesc& ix = indexes_[active_];
    if (same_key && ix.fields.size() == 1)  // equal keys: the sequence decides, and it rises
      load_ordered_ = !ix.unique;
    else
      load_ordered_ = CompareRefs(load_last_, ref) < 0 && !(ix.unique && CompareKeys(load_last_, ref) == 0);
  }
  load_last_ = ref;
}

void StoreImpl::FinishPackedLoad(bool in_order) {
  if (active_ >= 0 && load_ordered_ && in_order) {
    active_name_ = indexes_[active_].name;
  } else {
    SetActive(-1);  // packet order; the keys in the sequence go unused until an index is chosen
  }
  load_ordered_ = false;
}

Status StoreImpl::Insert(std::vector<Value> values, size_t* pos) {
  if (read_only_) return Status::Refused("Cannot modify read-only data");
  if (values.size() != fields_.size())
    return Status::InvalidArgument("a record needs " + std::to_string(fields_.size()) + " values, not " +
                                   std::to_string(values.size()));
  for (size_t f = 0; f < fields_.size(); ++f) {
    if (fields_[f].attrs & kAutoInc) continue;
    std::string err = Normalize(static_cast<int>(f), &values[f], false);
    if (!err.empty()) return Status::Refused(err);
  }
  if (!autoinc_fields_.empty()) {
    if (next_autoinc_ > INT32_MAX) return Status::Refused("no auto-increment values are left");
    for (int f : autoinc_fields_) values[f] = next_autoinc_;
  }
  size_t p = kAtItsPlace;
  Status s = FileRow(layout_.PackedSize(values), [&](char* row) { return PackValues(values, next_seq_, row); },
                     &p, nullptr);
  if (!s.ok()) return s;
  if (!autoinc_fields_.empty()) ++next_autoinc_;
  if (pos) *pos = p;
  return Status::OK();
}

Status StoreImpl::Replace(size_t pos, std::vector<Value> values, size_t* new_pos) {
  if (read_only_) return Status::Refused("Cannot modify read-only data");
  if (pos >= rows_.size()) return Status::InvalidArgument("no record at position " + std::to_string(pos));
  if (values.size() != fields_.size())
    return Status::InvalidArgument("a record needs " + std::to_string(fields_.size()) + " values, not " +
                                   std::to_string(values.size()));
  char* old = rows_.at(pos);
  for (size_t f = 0; f < fields_.size(); ++f) {
    if (fields_[f].attrs & kAutoInc) {
      values[f] = Get(pos, static_cast<int>(f));  // keeps its number
      continue;
    }
    std::string err = Normalize(static_cast<int>(f), &values[f], false);
    if (!err.empty()) return Status::Refused(err);
  }
  // The new row goes in beside the old one, which leaves only when the new one
  // is filed: a failure at any step leaves the old row in place.
  size_t p = kAtItsPlace;
  Status s = FileRow(layout_.PackedSize(values),
                     [&](char* row) { return PackValues(values, RowLayout::Seq(old), row); }, &p, old);
  if (!s.ok()) return s;
  rows_.Erase(p > pos ? pos : pos + 1);  // the old row, before or after the new
  arena_.Release(layout_.RowSize(old));
  MaybeCompact();
  if (new_pos) *new_pos = p > pos ? p - 1 : p;
  return Status::OK();
}

Status StoreImpl::Delete(size_t pos) {
  if (read_only_) return Status::Refused("Cannot delete from read-only data");
  if (pos >= rows_.size()) return Status::InvalidArgument("no record at position " + std::to_string(pos));
  char* row = rows_.Erase(pos);
  arena_.Release(layout_.RowSize(row));
  search_.Removed(row);
  MaybeCompact();
  return Status::OK();
}

void StoreImpl::MaybeCompact() noexcept {
  if (!arena_.WantsCompaction()) return;
  try {
    Compact();
  } catch (const std::bad_alloc&) {
    // The rows stay where they are; the next change tries again.
  }
}

void StoreImpl::Compact() {
  // Copy every live row, in index order, into a fresh arena; only then point
  // the entries at the copies (nothing there can fail) and drop the old chunks.
  RowArena fresh;
  std::vector<char*> moved;
  moved.reserve(rows_.size());
  rows_.ForEach([&](char* r) {
    const size_t n = layout_.RowSize(r);
    char* to = fresh.Allocate(n);
    std::memcpy(to, r, n);
    moved.push_back(to);
  });
  size_t i = 0;
  rows_.ForEachRef([&](RowRef& r) { r.row = moved[i++]; });
  arena_.Swap(fresh);
  search_.Moved(rows_);
}

}  // namespace engine
