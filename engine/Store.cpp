// The row store: packed rows, the active index order, value checks, row changes,
// auto-increment numbering and search.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <tuple>

#include "engine/Codec.h"
#include "engine/Collation.h"
#include "engine/StoreImpl.h"

namespace engine {

// ---- Types ---------------------------------------------------------------------------

namespace {
// One row of the type table: the name a type goes by in text and the bytes its value takes in a
// packed row. Width 0 sends a type to the variable part of the row, behind the fixed slots.
struct TypeInfo {
  FieldType type;
  const char* name;
  uint8_t width;  // packed width; 0 = variable
};
// Info indexes this table with the enumerator's value, so the entries must stand in the order of
// FieldType. A new type needs its entry at the matching place, or each later type would get a
// wrong name and width.
constexpr TypeInfo kTypes[] = {
    {FieldType::kString, "string", 0},     {FieldType::kInt8, "int8", 1},
    {FieldType::kInt16, "int16", 2},       {FieldType::kInt32, "int32", 4},
    {FieldType::kInt64, "int64", 8},       {FieldType::kFloat64, "float64", 8},
    {FieldType::kBoolean, "boolean", 1},   {FieldType::kDate, "date", 8},
    {FieldType::kTime, "time", 8},         {FieldType::kDateTime, "datetime", 8},
    {FieldType::kBytes, "bytes", 0},
};
// Does no bounds check. Init refuses types outside the table before layout_.Build makes the first
// lookup for a field.
const TypeInfo& Info(FieldType t) { return kTypes[static_cast<size_t>(t)]; }

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// Names and parameter texts never hold a zero character: no XML form could carry it.
bool HasZero(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool IsTemporal(FieldType t) {
  return t == FieldType::kDate || t == FieldType::kTime || t == FieldType::kDateTime;
}
bool IsText(FieldType t) { return t == FieldType::kString || t == FieldType::kBytes; }

std::string Quote(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

const char* TypeName(FieldType t) { return Info(t).name; }

// The match is exact, upper and lower case included. On an unknown name *t keeps its value.
bool TypeFromName(std::string_view name, FieldType* t) {
  for (const auto& i : kTypes)
    if (name == i.name) {
      *t = i.type;
      return true;
    }
  return false;
}

// Gives the inclusive limits of the types stored as an integer. For the others it returns false
// and leaves lo and hi unset, so a caller must have ruled those types out or test the result.
bool IntegerRange(FieldType t, int64_t* lo, int64_t* hi) {
  switch (t) {
    case FieldType::kInt8: *lo = INT8_MIN; *hi = INT8_MAX; return true;
    case FieldType::kInt16: *lo = INT16_MIN; *hi = INT16_MAX; return true;
    case FieldType::kInt32: *lo = INT32_MIN; *hi = INT32_MAX; return true;
    case FieldType::kInt64: *lo = INT64_MIN; *hi = INT64_MAX; return true;
    case FieldType::kDate: *lo = codec::kMinDay; *hi = codec::kMaxDay; return true;
    case FieldType::kTime: *lo = 0; *hi = codec::kMsPerDay - 1; return true;
    // Counted in milliseconds: from the first one of the earliest day to the last one of the
    // latest day, hence the day after kMaxDay less 1.
    case FieldType::kDateTime:
      *lo = codec::kMinDay * codec::kMsPerDay;
      *hi = (codec::kMaxDay + 1) * codec::kMsPerDay - 1;
      return true;
    default: return false;
  }
}

// ---- RowLayout -------------------------------------------------------------------------

void RowLayout::Build(const std::vector<FieldDesc>& fields) {
  slots.assign(fields.size(), Slot{});
  types.clear();
  null_bytes = static_cast<uint32_t>((fields.size() + 7) / 8);
  uint32_t off = 8 + null_bytes, var = 0;
  for (size_t f = 0; f < fields.size(); ++f) {
    types.push_back(fields[f].type);
    uint8_t w = Info(fields[f].type).width;
    if (w == 0) {
      // For a variable field the offset is its rank among the variable fields, not a byte
      // position. Decode counts up to it while walking the lengths.
      slots[f] = Slot{true, 0, var++};
    } else {
      slots[f] = Slot{false, w, off};
      off += w;
    }
  }
  var_start = off;
}

// A null field comes back as an untouched Cell. For text and bytes the Cell points into the row
// itself, so it must not outlive the row; Get makes a copy for that reason.
Cell RowLayout::Decode(const char* row, int field) const {
  Cell c;
  if (row[8 + field / 8] & (1 << (field % 8))) return c;
  c.null = false;
  const Slot& s = slots[field];
  if (s.var) {
    const char* p = row + var_start;
    uint64_t len = 0;
    // Variable values have no offsets of their own, so reaching the third means reading two
    // lengths and skipping their bytes. This works because Encode writes a length of 0 even for a
    // null value; without it the later fields would shift.
    for (uint32_t k = 0;; ++k) {
      // Trusted bytes (we wrote them): the limit only satisfies the decoder.
      p = codec::GetVarint64Ptr(p, p + 10, &len);
      if (k == s.offset) break;
      p += len;
    }
    c.s = std::string_view(p, len);
    return c;
  }
  const uint64_t raw = codec::LoadLE(row + s.offset, s.width);
  switch (types[field]) {
    // The narrowing cast restores the sign: an int8 of -1 is stored as the byte 255, and a plain
    // widening would return 255.
    case FieldType::kInt8: c.i = static_cast<int8_t>(raw); break;
    case FieldType::kInt16: c.i = static_cast<int16_t>(raw); break;
    case FieldType::kInt32: c.i = static_cast<int32_t>(raw); break;
    case FieldType::kFloat64: std::memcpy(&c.d, &raw, 8); break;
    case FieldType::kBoolean: c.b = raw != 0; break;
    default: c.i = static_cast<int64_t>(raw); break;
  }
  return c;
}

// ---- RowSeq -----------------------------------------------------------------------------

std::pair<size_t, size_t> RowSeq::Locate(size_t pos) const {
  // Descend the tree: the last block whose start is <= pos.
  size_t k = 0;
  size_t step = 1;
  while (step * 2 <= blocks_.size()) step *= 2;
  for (; step; step /= 2)
    if (k + step <= blocks_.size() && tree_[k + step] <= pos) {
      k += step;
      pos -= tree_[k];
    }
  return {k, pos};
}

size_t RowSeq::StartOf(size_t block) const {
  size_t sum = 0;
  // k & (~k + 1) is the lowest set bit of k. Taking it off moves to the preceding range of the
  // tree: for block 3 this adds tree_[3] and tree_[2].
  for (size_t k = block; k > 0; k -= k & (~k + 1)) sum += tree_[k];
  return sum;
}

// Updates the entries whose range covers the block, in logarithmic time. It is enough while the
// number of blocks stays the same; once a block is added or removed the later ones change their
// index and Rebuild is needed.
void RowSeq::Add(size_t block, ptrdiff_t delta) {
  for (size_t k = block + 1; k < tree_.size(); k += k & (~k + 1))
    tree_[k] = static_cast<size_t>(static_cast<ptrdiff_t>(tree_[k]) + delta);
}

void RowSeq::Rebuild() {
  tree_.assign(blocks_.size() + 1, 0);
  // Builds the tree in one pass: an entry is complete when the loop reaches it, because the
  // entries that feed it have smaller indexes. Sizes 3, 2, 4 give 3, then 2 + 3 = 5, then 4.
  for (size_t k = 1; k < tree_.size(); ++k) {
    tree_[k] += blocks_[k - 1].size();
    size_t parent = k + (k & (~k + 1));
    if (parent < tree_.size()) tree_[parent] += tree_[k];
  }
}

char* RowSeq::at(size_t pos) const {
  auto [b, off] = Locate(pos);
  return blocks_[b][off];
}

// Puts the row before the one now at pos; pos may equal size_, which appends. The sequence stores
// the pointer and does not look at the order, so the caller must have found the right place.
void RowSeq::Insert(size_t pos, char* row) {
  if (blocks_.empty()) {
    blocks_.emplace_back();
    blocks_.back().reserve(kTargetBlock);
    Rebuild();
  }
  size_t b, off;
  // Appending needs its own branch, since Locate would answer with a block that does not exist.
  if (pos == size_) {
    b = blocks_.size() - 1;
    off = blocks_[b].size();
  } else {
    std::tie(b, off) = Locate(pos);
  }
  auto& blk = blocks_[b];
  blk.insert(blk.begin() + static_cast<ptrdiff_t>(off), row);
  ++size_;
  if (blk.size() > kMaxBlock) {
    // The second half is copied out before the block shrinks. Inserting it into blocks_ can move
    // the blocks, so blk must not be used after that.
    std::vector<char*> tail(blk.begin() + static_cast<ptrdiff_t>(blk.size() / 2), blk.end());
    blk.resize(blk.size() / 2);
    blocks_.insert(blocks_.begin() + static_cast<ptrdiff_t>(b + 1), std::move(tail));
    Rebuild();  // once every few hundred inserts
  } else {
    Add(b, 1);
  }
}

// Takes the row out without freeing it; the caller owns the returned pointer. Delete frees it,
// while Replace may put it back.
char* RowSeq::Erase(size_t pos) {
  auto [b, off] = Locate(pos);
  auto& blk = blocks_[b];
  char* row = blk[off];
  blk.erase(blk.begin() + static_cast<ptrdiff_t>(off));
  --size_;
  // An emptied block is dropped at once, so that blocks_.empty() goes with an empty sequence and
  // the last block has rows to append to.
  if (blk.empty()) {
    blocks_.erase(blocks_.begin() + static_cast<ptrdiff_t>(b));
    Rebuild();
  } else {
    Add(b, -1);
  }
  return row;
}

// Replaces the contents with rows in the given order. Pointers held before are dropped without
// being freed, which is why Order calls TakeAll first.
void RowSeq::Assign(std::vector<char*> rows) {
  blocks_.clear();
  size_ = rows.size();
  for (size_t i = 0; i < rows.size(); i += kTargetBlock) {
    size_t end = std::min(rows.size(), i + kTargetBlock);
    blocks_.emplace_back(rows.begin() + static_cast<ptrdiff_t>(i),
                         rows.begin() + static_cast<ptrdiff_t>(end));
  }
  Rebuild();
}

// Hands the pointers over in their current order and leaves the sequence empty. Until they are
// given back through Assign the rows belong to the caller.
std::vector<char*> RowSeq::TakeAll() {
  std::vector<char*> all;
  all.reserve(size_);
  for (auto& b : blocks_) all.insert(all.end(), b.begin(), b.end());
  blocks_.clear();
  tree_.clear();
  size_ = 0;
  return all;
}

// ---- StoreImpl: description ----------------------------------------------------------------

StoreImpl::~StoreImpl() {
  // Rows come from malloc in Encode, so they must go back through free, not delete.
  rows_.ForEach([](char* r) { std::free(r); });
}

namespace {

// Shared by Init, for indexes from a packet, and CreateIndex. The UTF-8 check comes before the
// characters are counted, so the count runs on well-formed text.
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

// Checks the whole description before it moves anything into the members, so a refused packet
// leaves the store as it was. Later code counts on these checks: known types, field numbers in
// range and string sizes of at least 1 are not tested again.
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
    if (static_cast<size_t>(d.type) >= std::size(kTypes))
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
    // -1 marks a parameter of the table as a whole; TableParam looks for just that value.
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
    // The same fault is an invalid argument when a caller creates an index, but a bad packet when
    // it arrives here, so the status is made anew around the message.
    if (!s.ok()) return Status::BadPacket(s.message());
    // Index names must differ by more than ASCII case, because SwitchIndex takes the first one
    // that matches in that way.
    for (size_t j = 0; j < i; ++j)
      if (EqualsIgnoreAsciiCase(indexes[j].name, indexes[i].name))
        return Status::BadPacket("index " + Quote(indexes[i].name) + " is described twice");
  }
  fields_ = std::move(fields);
  params_ = std::move(params);
  indexes_ = std::move(indexes);
  read_only_ = read_only;
  // The packet's number is kept as given, while the working counter starts at 1 when the packet
  // has none above zero. AppendLoaded may raise the counter further.
  packet_next_autoinc_ = next_autoinc;
  next_autoinc_ = next_autoinc > 0 ? next_autoinc : 1;
  autoinc_fields_.clear();
  for (size_t f = 0; f < fields_.size(); ++f)
    if (fields_[f].attrs & kAutoInc) autoinc_fields_.push_back(static_cast<int>(f));
  layout_.Build(fields_);
  return Status::OK();
}

std::optional<Value> StoreImpl::TableParam(std::string_view name) const {
  for (const auto& p : params_)
    if (p.field == -1 && EqualsIgnoreAsciiCase(p.name, name)) return p.value;
  return std::nullopt;
}

// Testing field >= 0 keeps a call with -1 from returning a parameter of the table.
std::optional<Value> StoreImpl::FieldParam(int field, std::string_view name) const {
  for (const auto& p : params_)
    if (p.field == field && field >= 0 && EqualsIgnoreAsciiCase(p.name, name)) return p.value;
  return std::nullopt;
}

// ---- Values ------------------------------------------------------------------------------------

std::string StoreImpl::Normalize(int field, Value* v, bool strict) const {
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
    if (!codec::IsValidUtf8(*s)) return "value of " + FieldRef(field) + " is not valid UTF-8";
    // The zero character is dealt with before the length, so the characters behind it don't count
    // against the size.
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
    // Whole numbers are accepted for a float field and converted; beyond 2^53 the nearest double
    // is stored.
    if (auto* i = std::get_if<int64_t>(v)) *v = static_cast<double>(*i);
    auto* dv = std::get_if<double>(v);
    if (!dv) return "value of " + FieldRef(field) + " must be a number";
    // Keeping NaN out matters for sorting as well: it would compare as equal to every number in
    // CompareKeys and break the order.
    if (!std::isfinite(*dv)) return "value of " + FieldRef(field) + " must be a finite number";
    return {};
  }
  if (t == FieldType::kBoolean) {
    if (!std::holds_alternative<bool>(*v)) return "value of " + FieldRef(field) + " must be true or false";
    return {};
  }
  // Integer, date and time types.
  if (auto* dv = std::get_if<double>(v)) {
    // The limits lie just inside the int64 range (about 9.22e18), so the cast below is defined.
    // NaN fails the first test because it is unequal to itself, and the infinities fail the
    // limits. 3.0 becomes 3, 3.5 is refused.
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

// Checks one value ahead of a row change and may shorten its text in place, by the same lenient
// rules as Insert and Replace. An auto-increment field accepts nothing but null here.
Status StoreImpl::CheckValue(int field, Value* value) const {
  if (field < 0 || static_cast<size_t>(field) >= fields_.size())
    return Status::InvalidArgument("no field at position " + std::to_string(field));
  if ((fields_[field].attrs & kAutoInc) && !IsNull(*value))
    return Status::Refused("value of " + FieldRef(field) + " is assigned automatically");
  std::string err = Normalize(field, value, /*strict=*/false);
  if (!err.empty()) return Status::Refused(err);
  return Status::OK();
}

// Packs normalised values, one per field, into a malloc block that the caller owns. The size is
// summed first, so both loops must agree on what a variable value takes. A 5-byte text needs 6
// bytes, its length and itself.
char* StoreImpl::Encode(const std::vector<Value>& values, uint64_t seq) const {
  size_t size = layout_.var_start;
  for (size_t f = 0; f < values.size(); ++f)
    if (layout_.slots[f].var) {
      const auto* s = std::get_if<std::string>(&values[f]);
      size_t n = s ? s->size() : 0;
      size += codec::VarintLength(n) + n;
    }
  char* row = static_cast<char*>(std::malloc(size));
  if (!row) throw std::bad_alloc();
  // Clears the null bits, which the loop below sets by OR.
  std::memset(row, 0, layout_.var_start);
  // The number is copied in the machine's own byte order; CompareRows and Replace read it back the
  // same way.
  std::memcpy(row, &seq, 8);
  char* p = row + layout_.var_start;
  for (size_t f = 0; f < values.size(); ++f) {
    const Value& v = values[f];
    const auto& slot = layout_.slots[f];
    if (IsNull(v)) row[8 + f / 8] = static_cast<char>(row[8 + f / 8] | (1 << (f % 8)));
    if (slot.var) {
      const auto* s = std::get_if<std::string>(&v);
      size_t n = s ? s->size() : 0;
      p = codec::EncodeVarint64(p, n);
      if (n) std::memcpy(p, s->data(), n);
      p += n;
      continue;
    }
    // A null leaves raw at 0, so its slot holds zeros and the null bit alone tells it from a real
    // 0.
    uint64_t raw = 0;
    if (const auto* i = std::get_if<int64_t>(&v)) raw = static_cast<uint64_t>(*i);
    else if (const auto* d = std::get_if<double>(&v)) std::memcpy(&raw, d, 8);
    else if (const auto* b = std::get_if<bool>(&v)) raw = *b ? 1 : 0;
    codec::StoreLE(row + slot.offset, raw, slot.width);
  }
  return row;
}

Value StoreImpl::Get(size_t pos, int field) const {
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

// ---- Order -----------------------------------------------------------------------------------------

int StoreImpl::CompareKeys(const char* a, const char* b) const {
  if (active_ < 0) return 0;
  for (const IndexField& k : indexes_[active_].fields) {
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
    // Descending turns the null rule round too: records without a value then come last.
    if (r != 0) return k.descending ? -r : r;
  }
  return 0;
}

// Sequence numbers break ties between equal keys, which makes the order total: sorting gives one
// possible result, and with no active index the rows fall back to the order in which they were
// numbered.
int StoreImpl::CompareRows(const char* a, const char* b) const {
  int r = CompareKeys(a, b);
  if (r != 0) return r;
  uint64_t sa, sb;
  std::memcpy(&sa, a, 8);
  std::memcpy(&sb, b, 8);
  return sa < sb ? -1 : sa > sb ? 1 : 0;
}

// Needs an active index, as it reads the key fields from it. It serves the messages about
// duplicate keys.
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

// Sorts the rows by the given index, or by sequence number for null. The pointer must lie inside
// indexes_, since its distance from the start becomes active_. If a unique index meets a
// duplicate, the former order is restored and active_name_ stays unchanged.
Status StoreImpl::Order(const IndexDesc* index) {
  const int old = active_;
  active_ = index ? static_cast<int>(index - indexes_.data()) : -1;
  std::vector<char*> all = rows_.TakeAll();
  auto less = [this](const char* a, const char* b) { return CompareRows(a, b) < 0; };
  // Rows often arrive in order already; the linear test then saves the sort.
  if (!std::is_sorted(all.begin(), all.end(), less)) std::sort(all.begin(), all.end(), less);
  if (active_ >= 0 && indexes_[active_].unique) {
    // After sorting, equal keys stand next to each other, so comparing neighbours finds any
    // duplicate.
    for (size_t i = 1; i < all.size(); ++i) {
      if (CompareKeys(all[i - 1], all[i]) == 0) {
        // The text must be built before active_ is reset, because both the index name and KeyText
        // depend on it.
        std::string msg = "index " + Quote(indexes_[active_].name) + " is unique, but two records have the key " +
                          KeyText(all[i]);
        // Back to the order we had.
        active_ = old;
        // The same comparison now sorts by the old index, since it reads active_ on each call.
        // Distinct sequence numbers bring back the exact former order.
        std::sort(all.begin(), all.end(), less);
        rows_.Assign(std::move(all));
        return Status::Refused(msg);
      }
    }
  }
  rows_.Assign(std::move(all));
  active_name_ = active_ >= 0 ? indexes_[active_].name : std::string();
  return Status::OK();
}

// An empty name turns indexing off. Choosing the index already in use returns at once, without
// another sort.
Status StoreImpl::SwitchIndex(std::string_view name) {
  if (name.empty()) return Order(nullptr);
  for (const auto& ix : indexes_)
    if (EqualsIgnoreAsciiCase(ix.name, name)) {
      if (&ix - indexes_.data() == active_) return Status::OK();
      return Order(&ix);
    }
  return Status::NoSuchIndex("no index named " + Quote(name));
}

Status StoreImpl::CreateIndex(const IndexDesc& index) {
  Status s = CheckIndexDesc(index, fields_);
  if (!s.ok()) return s;
  for (const auto& ix : indexes_)
    if (EqualsIgnoreAsciiCase(ix.name, index.name))
      return Status::InvalidArgument("an index named " + Quote(index.name) + " already exists");
  if (indexes_.size() >= kMaxIndexes) return Status::InvalidArgument("too many indexes");
  indexes_.push_back(index);
  // The index is added first because Order works on entries of indexes_. On failure Order has
  // already set active_ back, so removing the last entry leaves nothing pointing at it.
  s = Order(&indexes_.back());
  if (!s.ok()) {
    indexes_.pop_back();
    return s;
  }
  return Status::OK();
}

// ---- Row changes ------------------------------------------------------------------------------------

Status StoreImpl::CheckUnique(size_t pos, const char* row, const char* except) const {
  if (active_ < 0 || !indexes_[active_].unique) return Status::OK();
  for (size_t p : {pos - 1, pos}) {
    if (p >= rows_.size()) continue;  // also catches pos - 1 wrapping below zero
    const char* other = rows_.at(p);
    if (other != except && CompareKeys(other, row) == 0)
      return Status::Refused("Key violation: index " + Quote(indexes_[active_].name) +
                             " already has a record with the key " + KeyText(row));
  }
  return Status::OK();
}

// Adds a loaded row at the end, without looking for its place or for duplicate keys. Numbers in
// auto-increment fields are kept and push the counter past them: a loaded 41 makes the next one at
// least 42.
Status StoreImpl::AppendLoaded(std::vector<Value>& values, size_t row_no) {
  for (size_t f = 0; f < fields_.size(); ++f) {
    std::string err = Normalize(static_cast<int>(f), &values[f], /*strict=*/true);
    if (!err.empty()) return Status::BadPacket("row " + std::to_string(row_no) + ": " + err);
  }
  for (int f : autoinc_fields_)
    if (const auto* i = std::get_if<int64_t>(&values[f]))
      next_autoinc_ = std::max(next_autoinc_, *i + 1);
  rows_.Insert(rows_.size(), Encode(values, next_seq_++));
  return Status::OK();
}

void StoreImpl::FinishLoad() {}

// Adds a record at its place in the active order. The sequence number and the auto-increment
// counter advance after the uniqueness check, so a refused record uses up neither.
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
    // Init allows auto-increment on int32 fields alone, so the counter, itself wider, must stop at
    // 2147483647. Several such fields in one record get the same number.
    if (next_autoinc_ > INT32_MAX) return Status::Refused("no auto-increment values are left");
    for (int f : autoinc_fields_) values[f] = next_autoinc_;
  }
  char* row = Encode(values, next_seq_);
  size_t p = rows_.LowerBound([&](const char* r) { return CompareRows(r, row) < 0; });
  Status s = CheckUnique(p, row, nullptr);
  if (!s.ok()) {
    std::free(row);
    return s;
  }
  rows_.Insert(p, row);
  ++next_seq_;
  if (!autoinc_fields_.empty()) ++next_autoinc_;
  if (pos) *pos = p;
  return Status::OK();
}

// Builds the new row with the old sequence number, so the record keeps its place among equal keys
// and in the order without an index. The old row is freed once the new one is in.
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
  uint64_t seq;
  std::memcpy(&seq, old, 8);
  char* row = Encode(values, seq);
  // The old row leaves before the search. Otherwise it would count as a duplicate of itself
  // whenever the key stays the same.
  rows_.Erase(pos);
  size_t p = rows_.LowerBound([&](const char* r) { return CompareRows(r, row) < 0; });
  Status s = CheckUnique(p, row, nullptr);
  if (!s.ok()) {
    std::free(row);
    // With just this one row taken out, inserting it at pos restores the former sequence exactly.
    rows_.Insert(pos, old);
    return s;
  }
  rows_.Insert(p, row);
  std::free(old);
  if (new_pos) *new_pos = p;
  return Status::OK();
}

Status StoreImpl::Delete(size_t pos) {
  if (read_only_) return Status::Refused("Cannot delete from read-only data");
  if (pos >= rows_.size()) return Status::InvalidArgument("no record at position " + std::to_string(pos));
  std::free(rows_.Erase(pos));
  return Status::OK();
}

// ---- Search -------------------------------------------------------------------------------------------

namespace {

// One prepared term of FindFirst.
struct Matcher {
  int field;
  FieldType type;
  bool null_key = false;
  bool never = false;  // the key cannot equal any value of this field
  bool ci = false, partial = false;
  std::string text;  // text key (folded when ci)
  bool text_ascii = true;
  int64_t i = 0;
  double d = 0;
  bool b = false;

  bool Match(const Cell& c) const {
    // A null key finds fields without a value, and a null field matches no other key.
    if (null_key) return c.null;
    if (c.null || never) return false;
    switch (type) {
      case FieldType::kString: return MatchText(c.s);
      case FieldType::kBytes: return c.s == text;
      case FieldType::kFloat64: return c.d == d;
      case FieldType::kBoolean: return c.b == b;
      default: return c.i == i;
    }
  }
  bool MatchText(std::string_view v) const {
    if (!ci) return partial ? v.substr(0, text.size()) == text : v == text;
    // ASCII text folds to ASCII of the same length: a cheap test first.
    if (codec::IsAscii(v)) {
      // A folded key with non-ASCII characters cannot occur in ASCII text, not even as its
      // beginning.
      if (!text_ascii) return false;
      if (partial ? v.size() < text.size() : v.size() != text.size()) return false;
      for (size_t k = 0; k < text.size(); ++k)
        if (AsciiLower(v[k]) != text[k]) return false;
      return true;
    }
    // Other text is folded in full before comparing, as folding may change its length in bytes.
    // This builds a string per row, which the ASCII path avoids.
    std::string f = FoldCase(v);
    return partial ? std::string_view(f).substr(0, text.size()) == text : f == text;
  }
};

// Brings a search key to the field's type; false when no value of the field can
// equal it.
bool PrepareKey(Matcher* m, const Value& key) {
  if (IsNull(key)) {
    m->null_key = true;
    return true;
  }
  const FieldType t = m->type;
  // Keys of other types are turned into text, so the number 42 finds the string "42".
  if (IsText(t)) {
    if (const auto* s = std::get_if<std::string>(&key)) m->text = *s;
    else if (const auto* i = std::get_if<int64_t>(&key)) codec::AppendInt64(&m->text, *i);
    else if (const auto* d = std::get_if<double>(&key)) codec::AppendDouble(&m->text, *d);
    else if (const auto* b = std::get_if<bool>(&key)) m->text = *b ? "true" : "false";
    if (t == FieldType::kString) {
      if (!codec::IsValidUtf8(m->text)) return false;
      if (m->ci) m->text = FoldCase(m->text);
      m->text_ascii = codec::IsAscii(m->text);
    }
    return true;
  }
  if (t == FieldType::kBoolean) {
    if (const auto* b = std::get_if<bool>(&key)) { m->b = *b; return true; }
    // 0 and 1 stand for false and true; another number, such as 2, can match nothing.
    if (const auto* i = std::get_if<int64_t>(&key)) { m->b = *i != 0; return *i == 0 || *i == 1; }
    if (const auto* s = std::get_if<std::string>(&key)) {
      std::string f = FoldCase(*s);
      if (f == "true") { m->b = true; return true; }
      if (f == "false") { m->b = false; return true; }
    }
    return false;
  }
  double d = 0;
  bool have_d = false;
  int64_t i = 0;
  bool have_i = false;
  if (const auto* ki = std::get_if<int64_t>(&key)) { i = *ki; have_i = true; }
  else if (const auto* kd = std::get_if<double>(&key)) { d = *kd; have_d = true; }
  else if (const auto* kb = std::get_if<bool>(&key)) { i = *kb ? 1 : 0; have_i = true; }
  else if (const auto* ks = std::get_if<std::string>(&key)) {
    // Text keys are read by the rules of the field's type. For number fields the integer form is
    // tried first, which keeps large integers exact, and the floating form after it.
    if (t == FieldType::kDate) have_i = codec::ParseDate(*ks, &i);
    else if (t == FieldType::kTime) have_i = codec::ParseTime(*ks, &i);
    else if (t == FieldType::kDateTime) have_i = codec::ParseDateTime(*ks, &i);
    else if (!(have_i = codec::ParseInt64(*ks, &i))) have_d = codec::ParseDouble(*ks, &d);
  }
  if (t == FieldType::kFloat64) {
    if (have_i) { m->d = static_cast<double>(i); return true; }
    m->d = d;
    return have_d;
  }
  if (have_d) {
    // A key with a fraction cannot equal an integer: "2.0" becomes 2 and can match, "2.5" ends the
    // search before a row is read.
    if (!(std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18)) return false;
    i = static_cast<int64_t>(d);
    have_i = true;
  }
  m->i = i;
  return have_i;
}

}  // namespace

// Gives the position of a row that meets all terms together. An unknown field or a key that no
// value can equal yields no result at once, since a single failing term rules out every row. With
// no terms, any row qualifies.
std::optional<size_t> StoreImpl::FindFirst(const std::vector<FindTerm>& terms) const {
  std::vector<Matcher> ms;
  for (size_t n = 0; n < terms.size(); ++n) {
    const FindTerm& t = terms[n];
    if (t.field < 0 || static_cast<size_t>(t.field) >= fields_.size()) return std::nullopt;
    Matcher m;
    m.field = t.field;
    m.type = fields_[t.field].type;
    m.ci = t.case_insensitive;
    m.partial = t.partial;
    if (!PrepareKey(&m, t.key)) return std::nullopt;
    ms.push_back(std::move(m));
  }
  size_t pos = rows_.FindIf([&](const char* row) {
    for (const Matcher& m : ms)
      if (!m.Match(layout_.Decode(row, m.field))) return false;
    return true;
  });
  if (pos == static_cast<size_t>(-1)) return std::nullopt;
  return pos;
}

}  // namespace engine
