// The row store (StoreImpl.h): the description, indexes by name, value checks,
// row changes with their memory and auto-increment numbering, and FindFirst.
// The order of rows lives in StoreOrder.cpp; the row form, the row sequence, the
// row memory and the search's pieces live in files of their own.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <new>

#include "engine/util/Codec.h"
#include "engine/util/Collation.h"
#include "engine/store/StoreImpl.h"

namespace engine {

namespace {

// Names and parameter texts never hold a zero character: no XML form could carry it.
bool HasZero(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool IsTemporal(FieldType t) {
  return t == FieldType::kDate || t == FieldType::kTime || t == FieldType::kDateTime;
}
bool IsText(FieldType t) { return t == FieldType::kString || t == FieldType::kBytes; }

std::string Quote(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

// ---- Description ---------------------------------------------------------------------------

StoreImpl::~StoreImpl() = default;

namespace {

Status CheckIndexDesc(const IndexDesc& ix, const std::vector<FieldDesc>& fields) {
  const std::string what = "index " + Quote(ix.name);
  if (ix.name.empty()) return Status::InvalidArgument("an index has no name");
  if (!codec::IsValidUtf8(ix.name)) return Status::InvalidArgument("index name is not valid UTF-8");
  if (HasZero(ix.name)) return Status::InvalidArgument("index name holds a zero character");
  if (codec::CountChars(ix.name) > kMaxIndexNameChars)
    return Status::InvalidArgument(what + ": name is longer than 31 characters");
  if (ix.fields.empty() || ix.fields.size() > kMaxIndexFields)
    return Status::InvalidArgument(what + ": must have 1 to 16 key fields");
  for (const auto& k : ix.fields)
    if (k.field < 0 || static_cast<size_t>(k.field) >= fields.size())
      return Status::InvalidArgument(what + ": key field " + std::to_string(k.field) +
                                     " does not exist");
  return Status::OK();
}

}  // namespace

Status StoreImpl::Init(std::vector<FieldDesc> fields, std::vector<Param> params,
                       std::vector<IndexDesc> indexes, bool read_only, int64_t next_autoinc) {
  if (fields.empty()) return Status::BadPacket("the packet describes no fields");
  if (fields.size() > kMaxFields)
    return Status::BadPacket("the packet describes more than " + std::to_string(kMaxFields) +
                             " fields");
  for (size_t f = 0; f < fields.size(); ++f) {
    const FieldDesc& d = fields[f];
    const std::string where = "field " + std::to_string(f);
    if (d.name.empty()) return Status::BadPacket(where + " has no name");
    if (d.name.size() > kMaxNameBytes || !codec::IsValidUtf8(d.name))
      return Status::BadPacket(where + ": name is too long or not valid UTF-8");
    if (HasZero(d.name)) return Status::BadPacket(where + ": name holds a zero character");
    if (static_cast<size_t>(d.type) >= kTypeCount)
      return Status::BadPacket(where + ": unknown type");
    if (d.type == FieldType::kString) {
      if (d.size < 1 || d.size > kMaxStringSize)
        return Status::BadPacket("field " + Quote(d.name) + ": size " + std::to_string(d.size) +
                                 " is outside 1 to 8192");
    } else if (d.size != 0) {
      return Status::BadPacket("field " + Quote(d.name) + ": only string fields have a size");
    }
    if (d.attrs & ~0x3Fu) return Status::BadPacket("field " + Quote(d.name) + ": unknown attribute");
    if ((d.attrs & kAutoInc) && d.type != FieldType::kInt32)
      return Status::BadPacket("field " + Quote(d.name) + ": autoinc needs type int32");
    if ((d.attrs & kFixed) && d.type != FieldType::kString)
      return Status::BadPacket("field " + Quote(d.name) + ": fixed needs type string");
  }
  if (params.size() > kMaxParams) return Status::BadPacket("too many parameters");
  for (const auto& p : params) {
    if (p.name.empty()) return Status::BadPacket("a parameter has no name");
    if (p.name.size() > kMaxNameBytes || !codec::IsValidUtf8(p.name))
      return Status::BadPacket("a parameter's name is too long or not valid UTF-8");
    if (HasZero(p.name)) return Status::BadPacket("a parameter's name holds a zero character");
    if (p.field < -1 || p.field >= static_cast<int>(fields.size()))
      return Status::BadPacket("parameter " + Quote(p.name) + ": field " +
                               std::to_string(p.field) + " does not exist");
    if (!std::holds_alternative<bool>(p.value) && !std::holds_alternative<int64_t>(p.value) &&
        !std::holds_alternative<std::string>(p.value))
      return Status::BadPacket("parameter " + Quote(p.name) + ": value must be boolean, integer or string");
    if (const auto* t = std::get_if<std::string>(&p.value);
        t && (t->size() > kMaxParamTextBytes || !codec::IsValidUtf8(*t) || HasZero(*t)))
      return Status::BadPacket("parameter " + Quote(p.name) +
                               ": text is too long, not valid UTF-8 or holds a zero character");
  }
  if (indexes.size() > kMaxIndexes) return Status::BadPacket("too many indexes");
  for (size_t i = 0; i < indexes.size(); ++i) {
    Status s = CheckIndexDesc(indexes[i], fields);
    if (!s.ok()) return Status::BadPacket(s.message());
    for (size_t j = 0; j < i; ++j)
      if (SameName(indexes[j].name, indexes[i].name))
        return Status::BadPacket("index " + Quote(indexes[i].name) + " is described twice");
  }
  fields_ = std::move(fields);
  params_ = std::move(params);
  indexes_ = std::move(indexes);
  read_only_ = read_only;
  next_autoinc_ = next_autoinc > 0 ? next_autoinc : 1;
  autoinc_fields_.clear();
  for (size_t f = 0; f < fields_.size(); ++f)
    if (fields_[f].attrs & kAutoInc) autoinc_fields_.push_back(static_cast<int>(f));
  layout_.Build(fields_);
  return Status::OK();
}

std::optional<Value> StoreImpl::TableParam(std::string_view name) const {
  for (const auto& p : params_)
    if (p.field == -1 && SameName(p.name, name)) return p.value;
  return std::nullopt;
}

std::optional<Value> StoreImpl::FieldParam(int field, std::string_view name) const {
  for (const auto& p : params_)
    if (p.field == field && field >= 0 && SameName(p.name, name)) return p.value;
  return std::nullopt;
}

Status StoreImpl::SwitchIndex(std::string_view name) {
  if (name.empty()) return Order(nullptr);
  for (const auto& ix : indexes_)
    if (SameName(ix.name, name)) {
      if (&ix - indexes_.data() == active_) return Status::OK();
      return Order(&ix);
    }
  return Status::NoSuchIndex("no index named " + Quote(name));
}

Status StoreImpl::CreateIndex(const IndexDesc& index) {
  Status s = CheckIndexDesc(index, fields_);
  if (!s.ok()) return s;
  for (const auto& ix : indexes_)
    if (SameName(ix.name, index.name))
      return Status::InvalidArgument("an index named " + Quote(index.name) + " already exists");
  if (indexes_.size() >= kMaxIndexes) return Status::InvalidArgument("too many indexes");
  indexes_.push_back(index);
  try {
    s = Order(&indexes_.back());
  } catch (...) {
    indexes_.pop_back();  // out of memory: no index half made
    throw;
  }
  if (!s.ok()) {
    indexes_.pop_back();
    return s;
  }
  return Status::OK();
}

// ---- Values ------------------------------------------------------------------------------------

std::string StoreImpl::Normalize(int field, Value* v, bool strict, bool utf8_checked) const {
  if (IsNull(*v)) return {};
  const FieldDesc& d = fields_[field];
  const FieldType t = d.type;
  if (IsText(t)) {
    auto* s = std::get_if<std::string>(v);
    if (!s) return "value of " + FieldRef(field) + " must be " + (t == FieldType::kBytes ? "bytes" : "text");
    if (t == FieldType::kBytes) {
      if (s->size() > kMaxBytesValue)
        return "value of " + FieldRef(field) + " is longer than " + std::to_string(kMaxBytesValue) + " bytes";
      return {};
    }
    if (!utf8_checked && !codec::IsValidUtf8(*s)) return "value of " + FieldRef(field) + " is not valid UTF-8";
    size_t zero = s->find('\0');
    if (zero != std::string::npos) {
      if (strict) return "value of " + FieldRef(field) + " holds a zero character";
      s->resize(zero);
    }
    size_t cut = codec::PrefixBytes(*s, d.size);
    if (cut < s->size()) {
      if (strict)
        return "value of " + FieldRef(field) + " is longer than " + std::to_string(d.size) + " characters";
      s->resize(cut);
    }
    return {};
  }
  if (t == FieldType::kFloat64) {
    if (auto* i = std::get_if<int64_t>(v)) *v = static_cast<double>(*i);
    auto* dv = std::get_if<double>(v);
    if (!dv) return "value of " + FieldRef(field) + " must be a number";
    if (!std::isfinite(*dv)) return "value of " + FieldRef(field) + " must be a finite number";
    return {};
  }
  if (t == FieldType::kBoolean) {
    if (!std::holds_alternative<bool>(*v)) return "value of " + FieldRef(field) + " must be true or false";
    return {};
  }
  // Integer, date and time types.
  if (auto* dv = std::get_if<double>(v)) {
    if (!(std::trunc(*dv) == *dv && *dv >= -9.2e18 && *dv <= 9.2e18))
      return "value of " + FieldRef(field) + " must be a whole number";
    *v = static_cast<int64_t>(*dv);
  }
  auto* i = std::get_if<int64_t>(v);
  if (!i) return "value of " + FieldRef(field) + " must be " + (IsTemporal(t) ? "a date or time" : "a whole number");
  int64_t lo, hi;
  IntegerRange(t, &lo, &hi);
  if (*i < lo || *i > hi)
    return "value " + std::to_string(*i) + " of " + FieldRef(field) + " is out of range for " + TypeName(t) +
           " (" + std::to_string(lo) + " to " + std::to_string(hi) + ")";
  return {};
}

Status StoreImpl::CheckValue(int field, Value* value) const {
  if (field < 0 || static_cast<size_t>(field) >= fields_.size())
    return Status::InvalidArgument("no field at position " + std::to_string(field));
  if ((fields_[field].attrs & kAutoInc) && !IsNull(*value))
    return Status::Refused("value of " + FieldRef(field) + " is assigned automatically");
  std::string err = Normalize(field, value, /*strict=*/false);
  if (!err.empty()) return Status::Refused(err);
  return Status::OK();
}

Value StoreImpl::Get(size_t pos, int field) const {
  assert(pos < rows_.size());
  assert(field >= 0 && static_cast<size_t>(field) < fields_.size());
  Cell c = layout_.Decode(rows_.at(pos), field);
  if (c.null) return Value();
  switch (fields_[field].type) {
    case FieldType::kString:
    case FieldType::kBytes: return Value(std::string(c.s));
    case FieldType::kFloat64: return Value(c.d);
    case FieldType::kBoolean: return Value(c.b);
    default: return Value(c.i);
  }
}

// ---- Row changes ------------------------------------------------------------------------------------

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

// ---- Search -------------------------------------------------------------------------------------------

std::optional<size_t> StoreImpl::FindFirst(const std::vector<FindTerm>& terms) const {
  std::vector<Matcher> ms;
  int driver = -1;  // the first string term: its column gives the candidates
  for (size_t n = 0; n < terms.size(); ++n) {
    const FindTerm& t = terms[n];
    if (t.field < 0 || static_cast<size_t>(t.field) >= fields_.size()) return std::nullopt;
    Matcher m;
    m.field = t.field;
    m.type = fields_[t.field].type;
    m.ci = t.case_insensitive;
    m.partial = t.partial;
    if (!m.Prepare(t.key)) return std::nullopt;
    if (driver < 0 && m.type == FieldType::kString) driver = static_cast<int>(n);
    ms.push_back(std::move(m));
  }
  auto matches = [&](const char* row) {
    for (const Matcher& m : ms)
      if (!m.Match(layout_.Decode(row, m.field))) return false;
    return true;
  };
  // Few candidates: each one's place by the index order. Many: the first match
  // in order is near the start, and a walk in order finds it soon.
  constexpr size_t kMaxCandidates = 64;
  std::vector<char*> candidates;
  if (driver >= 0 &&
      search_.Candidates(layout_, ms[driver], kMaxCandidates, next_seq_, rows_, &candidates)) {
    std::optional<size_t> best;
    for (char* row : candidates) {
      if (!matches(row)) continue;
      const size_t p = PlaceOf(RefOf(row));
      if (!best || p < *best) best = p;
    }
    return best;
  }
  size_t pos = rows_.FindIf(matches);
  if (pos == static_cast<size_t>(-1)) return std::nullopt;
  return pos;
}

}  // namespace engine
