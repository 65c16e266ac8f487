// The packed row form (RowLayout.h) and the table of field types.
#include "engine/store/RowLayout.h"

#include <cassert>
#include <cstring>

#include "engine/util/Codec.h"

namespace engine {

namespace {
// Turns typed values into one contiguous packed row and reads single cells back without unpacking
// the rest. Build must run first: it derives the slots and area offsets that packing, decoding and
// sizing all rely on, so a row can be read only under the field list it was packed with. A caller
// sizes its buffer with PackedSize, fills it with Pack, and can later recover the length from the
// bytes through RowSize. A table of types supplies names and widths.
struct TypeInfo {
  FieldType type;
  const char* name;
  uint8_t width;  // packed width; 0 = variable
};
// Info indexes this table by enum value, so entries must stand in FieldType order; the assertion
// below checks only their number.
constexpr TypeInfo kTypes[] = {
    {FieldType::kString, "string", 0},     {FieldType::kInt8, "int8", 1},
    {FieldType::kInt16, "int16", 2},       {FieldType::kInt32, "int32", 4},
    {FieldType::kInt64, "int64", 8},       {FieldType::kFloat64, "float64", 8},
    {FieldType::kBoolean, "boolean", 1},   {FieldType::kDate, "date", 8},
    {FieldType::kTime, "time", 8},         {FieldType::kDateTime, "datetime", 8},
    {FieldType::kBytes, "bytes", 0},
};
static_assert(std::size(kTypes) == kTypeCount);
const TypeInfo& Info(FieldType t) {
  assert(static_cast<size_t>(t) < kTypeCount);
  return kTypes[static_cast<size_t>(t)];
}
}  // namespace

const char* TypeName(FieldType t) { return Info(t).name; }
uint8_t TypeWidth(FieldType t) { return Info(t).width; }

// The match is exact and case-sensitive; an unknown name leaves *t untouched.
bool TypeFromName(std::string_view name, FieldType* t) {
  for (const auto& i : kTypes)
    if (name == i.name) {
      *t = i.type;
      return true;
    }
  return false;
}

bool IntegerRange(FieldType t, int64_t* lo, int64_t* hi) {
  switch (t) {
    case FieldType::kInt8: *lo = INT8_MIN; *hi = INT8_MAX; return true;
    case FieldType::kInt16: *lo = INT16_MIN; *hi = INT16_MAX; return true;
    case FieldType::kInt32: *lo = INT32_MIN; *hi = INT32_MAX; return true;
    case FieldType::kInt64: *lo = INT64_MIN; *hi = INT64_MAX; return true;
    case FieldType::kDate: *lo = codec::kMinDay; *hi = codec::kMaxDay; return true;
    // Both bounds are inclusive, so the last time is one millisecond before the day's end.
    case FieldType::kTime: *lo = 0; *hi = codec::kMsPerDay - 1; return true;
    case FieldType::kDateTime:
      *lo = codec::kMinDateTime;
      *hi = codec::kMaxDateTime;
      return true;
    default: return false;
  }
}

void RowLayout::Build(const std::vector<FieldDesc>& fields) {
  slots.assign(fields.size(), Slot{});
  types.clear();
  // Rounds up to whole bytes: 8 fields need 1 byte, 9 need 2.
  null_bytes = static_cast<uint32_t>((fields.size() + 7) / 8);
  uint32_t off = 8 + null_bytes, var = 0;
  for (size_t f = 0; f < fields.size(); ++f) {
    types.push_back(fields[f].type);
    uint8_t w = Info(fields[f].type).width;
    if (w == 0) {
      // A variable field's position depends on the lengths before it, so its slot keeps an
      // ordinal. For int32, string, boolean: the int32 is at 9, the string has ordinal 0, the
      // boolean is at 13 and var_start is 14.
      slots[f] = Slot{true, 0, var++};
    } else {
      slots[f] = Slot{false, w, off};
      off += w;
    }
  }
  var_start = off;
  var_count = var;
}

Cell RowLayout::Decode(const char* row, int field) const {
  assert(field >= 0 && static_cast<size_t>(field) < slots.size());
  Cell c;
  // Field 10 is bit 2 of byte 9. A null returns here with the cell's defaults.
  if (row[8 + field / 8] & (1 << (field % 8))) return c;
  c.null = false;
  const Slot& s = slots[field];
  if (s.var) {
    const char* p = row + var_start;
    uint64_t len = 0;
    // Walks the length prefixes up to the wanted ordinal, so later variable fields cost more to
    // read. Null fields store a zero length, which keeps ordinals aligned.
    for (uint32_t k = 0;; ++k) {
      // Trusted bytes (we wrote them): the limit only satisfies the decoder.
      p = codec::GetVarint64Ptr(p, p + 10, &len);
      if (k == s.offset) break;
      p += len;
    }
    c.s = std::string_view(p, len);
    return c;
  }
  DecodeFixed(types[field], codec::LoadLE(row + s.offset, s.width), &c);
  return c;
}

size_t RowLayout::PackedSize(const std::vector<Value>& values) const {
  assert(values.size() == slots.size());
  size_t size = var_start;
  for (size_t f = 0; f < values.size(); ++f)
    if (slots[f].var) {
      const auto* s = std::get_if<std::string>(&values[f]);
      size_t n = s ? s->size() : 0;
      // Must mirror what Pack writes; a null still takes one byte for its zero length.
      size += codec::VarintLength(n) + n;
    }
  return size;
}

void RowLayout::Pack(const std::vector<Value>& values, uint64_t seq, char* row) const {
  // Clears the null bits, which are only ever OR-ed in below, so a reused buffer leaves no stale
  // ones.
  std::memset(row, 0, var_start);
  std::memcpy(row, &seq, 8);
  char* p = row + var_start;
  for (size_t f = 0; f < values.size(); ++f) {
    const Value& v = values[f];
    const auto& slot = slots[f];
    if (IsNull(v)) row[8 + f / 8] = static_cast<char>(row[8 + f / 8] | (1 << (f % 8)));
    if (slot.var) {
      assert(IsNull(v) || std::holds_alternative<std::string>(v));
      const auto* s = std::get_if<std::string>(&v);
      size_t n = s ? s->size() : 0;
      p = codec::EncodeVarint64(p, n);
      if (n) std::memcpy(p, s->data(), n);
      p += n;
      continue;
    }
    assert(!std::holds_alternative<std::string>(v));
    uint64_t raw = 0;
    if (const auto* i = std::get_if<int64_t>(&v)) raw = static_cast<uint64_t>(*i);
    else if (const auto* d = std::get_if<double>(&v)) std::memcpy(&raw, d, 8);
    else if (const auto* b = std::get_if<bool>(&v)) raw = *b ? 1 : 0;
    // Keeps the low width bytes: an int8 of -1 is stored as 0xFF, and DecodeFixed restores the
    // sign.
    codec::StoreLE(row + slot.offset, raw, slot.width);
  }
}

size_t RowLayout::RowSize(const char* row) const {
  const char* p = row + var_start;
  // With no variable fields the size is var_start.
  for (uint32_t k = 0; k < var_count; ++k) {
    uint64_t len = 0;
    p = codec::GetVarint64Ptr(p, p + 10, &len);
    p += len;
  }
  return static_cast<size_t>(p - row);
}

uint64_t RowLayout::Seq(const char* row) {
  uint64_t s;
  std::memcpy(&s, row, 8);
  return s;
}

}  // namespace engine
