// The row store (StoreImpl.h): the description, indexes by name, value checks,
// reading a value, and FindFirst. Filing rows (loads and record changes) lives in
// StoreRows.cpp, the order of rows in StoreOrder.cpp; the row form, the row
// sequence, the row memory and the search's pieces live in files of their own.
#include <algorithm>
#include <cassert>
#include <cmath>

#include "engine/store/StoreImpl.h"
#include "engine/util/Codec.h"
#include "engine/util/Collation.h"

namespace engine {

namespace {

// Names and parameter texts never hold a zero character: no XML form could carry it.
bool HasZero(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Dates and times are stored as integers and take Normalize's integer path; this test only chooses
// the wording of its refusal.
bool IsTemporal(FieldType t) {
  return t == FieldType::kDate || t == FieldType::kTime || t == FieldType::kDateTime;
}
bool IsText(FieldType t) { return t == FieldType::kString || t == FieldType::kBytes; }

using codec::Quote;

}  // namespace

// ---- Description ---------------------------------------------------------------------------

StoreImpl::~StoreImpl() = default;

namespace {

// Shared by Init, which turns a refusal into BadPacket, and CreateIndex, which returns it as it
// is. The limit on the number of indexes and the test for repeated names are left to those two
// callers.
Status CheckIndexDesc(const IndexDesc& ix, const std::vector<FieldDesc>& fields) {
  const std::string what = "index " + Quote(ix.name);
  if (ix.name.empty()) return Status::InvalidArgument("an index has no name");
  if (!codec::IsValidUtf8(ix.name)) return Status::InvalidArgument("index name is not valid UTF-8");
  if (HasZero(ix.name)) return Status::InvalidArgument("index name holds a zero character");
  // The name is counted in characters, so this comes after the UTF-8 check; field names are
  // limited in bytes instead.
  if (codec::CountChars(ix.name) > kMaxIndexNameChars)
    return Status::InvalidArgument(what + ": name is longer than 31 characters");
  // The lower bound matters beyond the description: SetActive and OrderDescends read fields[0] of
  // an index without looking at its size.
  if (ix.fields.empty() || ix.fields.size() > kMaxIndexFields)
    return Status::InvalidArgument(what + ": must have 1 to 16 key fields");
  // CompareField and KeyText later use these positions on fields_ without checking them.
  for (const auto& k : ix.fields)
    if (k.field < 0 || static_cast<size_t>(k.field) >= fields.size())
      return Status::InvalidArgument(what + ": key field " + std::to_string(k.field) +
                                     " does not exist");
  return Status::OK();
}

}  // namespace

// Everything is checked on the arguments before a member is touched, so a refused description
// leaves the store as it was. The fields come first because parameters and indexes refer to them
// by position.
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
    // Only the low six bits are known: 0x3F passes, 0x40 is refused.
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
    // Field -1 marks a parameter of the table itself (TableParam); other numbers must be positions
    // of described fields.
    if (p.field < -1 || p.field >= static_cast<int>(fields.size()))
      return Status::BadPacket("parameter " + Quote(p.name) + ": field " +
                               std::to_string(p.field) + " does not exist");
    // The value may also be null or a double elsewhere in the store; as a parameter both are
    // refused.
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
    // Names are compared by SameName, as SwitchIndex does. It stops at the first hit, so a second
    // index of the same name could never be chosen.
    for (size_t j = 0; j < i; ++j)
      if (SameName(indexes[j].name, indexes[i].name))
        return Status::BadPacket("index " + Quote(indexes[i].name) + " is described twice");
  }
  // Nothing is refused from here on. The layout is built last, since it reads the fields from
  // their final place.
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

// The test for field >= 0 keeps a caller's -1 from finding the table's own parameters, which are
// stored under that number.
std::optional<Value> StoreImpl::FieldParam(int field, std::string_view name) const {
  for (const auto& p : params_)
    if (p.field == field && field >= 0 && SameName(p.name, name)) return p.value;
  return std::nullopt;
}

// An empty name goes back to packet order, which is the order of the insertion sequence numbers.
Status StoreImpl::SwitchIndex(std::string_view name) {
  if (name.empty()) return Order(nullptr);
  for (const auto& ix : indexes_)
    if (SameName(ix.name, name)) {
      // The distance from the start of indexes_ is the index's position, the form active_ keeps.
      // The active index needs no new walk of the rows.
      if (&ix - indexes_.data() == active_) return Status::OK();
      return Order(&ix);
    }
  return Status::NoSuchIndex("no index named " + Quote(name));
}

// The new index also becomes the active one. When ordering fails, the description is taken out
// again and the former order stays.
Status StoreImpl::CreateIndex(const IndexDesc& index) {
  Status s = CheckIndexDesc(index, fields_);
  if (!s.ok()) return s;
  for (const auto& ix : indexes_)
    if (SameName(ix.name, index.name))
      return Status::InvalidArgument("an index named " + Quote(index.name) + " already exists");
  if (indexes_.size() >= kMaxIndexes) return Status::InvalidArgument("too many indexes");
  // Order works out the position by subtracting indexes_.data(), so it must be given the element
  // inside the vector, not the caller's copy. Its address is taken only after push_back, which may
  // move the elements; active_ is a position and survives that.
  indexes_.push_back(index);
  try {
    s = Order(&indexes_.back());
  } catch (...) {
    indexes_.pop_back();  // out of memory: no index half made
    throw;
  }
  // Either two rows share a key of a unique index or the progress stopped the sort. Order has
  // already made the old index active again, so nothing refers to the element removed here.
  if (!s.ok()) {
    indexes_.pop_back();
    return s;
  }
  return Status::OK();
}

// ---- Values ------------------------------------------------------------------------------------

std::string StoreImpl::Normalize(int field, Value* v, bool strict, bool utf8_checked) const {
  // No value fits every type, so it passes before any check of the type.
  if (IsNull(*v)) return {};
  const FieldDesc& d = fields_[field];
  const FieldType t = d.type;
  if (IsText(t)) {
    auto* s = std::get_if<std::string>(v);
    if (!s) return "value of " + FieldRef(field) + " must be " + (t == FieldType::kBytes ? "bytes" : "text");
    // Bytes that are too long are refused in both modes; only strings are ever cut.
    if (t == FieldType::kBytes) {
      if (s->size() > kMaxBytesValue)
        return "value of " + FieldRef(field) + " is longer than " + std::to_string(kMaxBytesValue) + " bytes";
      return {};
    }
    if (!utf8_checked && !codec::IsValidUtf8(*s)) return "value of " + FieldRef(field) + " is not valid UTF-8";
    size_t zero = s->find('\0');
    if (zero != std::string::npos) {
      // Without `strict` the text ends at its first zero: "ab", zero, "cd" becomes "ab". The
      // length is measured afterwards, on what is left.
      if (strict) return "value of " + FieldRef(field) + " holds a zero character";
      s->resize(zero);
    }
    // The field's size counts characters while the string is cut in bytes. With size 3, "äöüx" (7
    // bytes) gives a cut of 6 and becomes "äöü", so no character is split.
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
    // A NaN would compare as equal to every number in CompareField, and the rows would have no
    // consistent order.
    if (!std::isfinite(*dv)) return "value of " + FieldRef(field) + " must be a finite number";
    return {};
  }
  if (t == FieldType::kBoolean) {
    if (!std::holds_alternative<bool>(*v)) return "value of " + FieldRef(field) + " must be true or false";
    return {};
  }
  // Integer, date and time types.
  if (auto* dv = std::get_if<double>(v)) {
    // NaN fails the first comparison and the infinities fail the bounds. The bounds lie just
    // inside the range of int64_t, so the cast below is defined: 3.0 becomes 3, 3.5 is refused.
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

// Changes *value to the form that would be stored, cutting over-long text. A bad position is
// InvalidArgument, a bad value is Refused.
Status StoreImpl::CheckValue(int field, Value* value) const {
  if (field < 0 || static_cast<size_t>(field) >= fields_.size())
    return Status::InvalidArgument("no field at position " + std::to_string(field));
  // Null is let through: it leaves the number to the store.
  if ((fields_[field].attrs & kAutoInc) && !IsNull(*value))
    return Status::Refused("value of " + FieldRef(field) + " is assigned automatically");
  std::string err = Normalize(field, value, /*strict=*/false);
  if (!err.empty()) return Status::Refused(err);
  return Status::OK();
}

// `pos` counts in the active index's order, so it may mean another row after a change of rows or
// of index. Both arguments are the caller's duty; the asserts vanish under NDEBUG.
Value StoreImpl::Get(size_t pos, int field) const {
  assert(pos < rows_.size());
  assert(field >= 0 && static_cast<size_t>(field) < fields_.size());
  Cell c = layout_.Decode(rows_.at(pos), field);
  if (c.null) return Value();
  switch (fields_[field].type) {
    // Text is copied out of the packed row, so the result outlives later changes to it.
    case FieldType::kString:
    case FieldType::kBytes: return Value(std::string(c.s));
    case FieldType::kFloat64: return Value(c.d);
    case FieldType::kBoolean: return Value(c.b);
    default: return Value(c.i);
  }
}

// ---- Search -------------------------------------------------------------------------------------------

std::optional<size_t> StoreImpl::FindFirst(const std::vector<FindTerm>& terms) const {
  std::vector<Matcher> ms;
  int driver = -1;  // the first string term: its column gives the candidates
  for (size_t n = 0; n < terms.size(); ++n) {
    const FindTerm& t = terms[n];
    // An unknown field, like a key that Prepare finds impossible, means no row can match, since
    // all terms must hold; it is not reported as an error.
    if (t.field < 0 || static_cast<size_t>(t.field) >= fields_.size()) return std::nullopt;
    Matcher m;
    m.field = t.field;
    m.type = fields_[t.field].type;
    m.ci = t.case_insensitive;
    m.partial = t.partial;
    if (!m.Prepare(t.key)) return std::nullopt;
    // Bytes fields cannot drive the search, because the columns hold string fields only.
    if (driver < 0 && m.type == FieldType::kString) driver = static_cast<int>(n);
    ms.push_back(std::move(m));
  }
  // Tests every term, the driver's too, and stops at the first that fails. With no terms, every
  // row matches.
  auto matches = [&](const char* row) {
    for (const Matcher& m : ms)
      if (!m.Match(layout_.Decode(row, m.field))) return false;
    return true;
  };
  // Few candidates: each one's place by the index order. Many: the first match
  // in order is near the start, and a walk in order finds it soon.
  constexpr size_t kMaxCandidates = 64;
  std::vector<char*> candidates;
  // False means too many candidates or a field's first search; what was gathered is then ignored
  // and the walk below decides.
  if (driver >= 0 &&
      search_.Candidates(layout_, ms[driver], kMaxCandidates, next_seq_, rows_, &candidates)) {
    // Candidates come by insertion sequence, not by position, so all are tried and the lowest
    // place wins: places 40, 7 and 19 give 7. If none passes, the empty result is final and no
    // walk follows.
    std::optional<size_t> best;
    for (char* row : candidates) {
      if (!matches(row)) continue;
      // The order ends with the sequence number, which no two rows share, so the first position
      // not less than this row is the row's own.
      const size_t p = PlaceOf(RefOf(row));
      if (!best || p < *best) best = p;
    }
    return best;
  }
  // The walk goes by position, so its first hit is the answer.
  size_t pos = rows_.FindIf(matches);
  if (pos == static_cast<size_t>(-1)) return std::nullopt;
  return pos;
}

}  // namespace engine
