// The packed form of one row: where each field lives, how a row is written from
// values and how one cell is read back, plus the field types' names and ranges.
//
// A packed row is a run of bytes (not aligned; read with memcpy):
//   [0, 8)           insertion sequence (host order): ties in an index and the
//                    packet's own row order
//   [8, 8+N)         null bits, N = ceil(fields / 8); bit set = null
//   fixed area       fixed-width fields at fixed offsets (zero when null)
//   variable area    per text/bytes field: varint length, bytes (0 when null)
//
// The layout holds no rows: whoever packs a row owns its bytes (RowArena).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/Engine.h"

namespace engine {

const char* TypeName(FieldType t);
bool TypeFromName(std::string_view name, FieldType* t);
// "int32" etc. range of the integer types; false for the others.
bool IntegerRange(FieldType t, int64_t* lo, int64_t* hi);
// Packed width of a fixed-width type; 0 for text and bytes.
uint8_t TypeWidth(FieldType t);
inline constexpr size_t kTypeCount = 11;

// A decoded cell: a view into a packed row (valid while the row is unchanged).
struct Cell {
  bool null = true;
  int64_t i = 0;        // integer, date and time types
  double d = 0;         // kFloat64
  bool b = false;       // kBoolean
  std::string_view s;   // kString, kBytes
};

struct RowLayout {
  struct Slot {
    bool var = false;
    uint8_t width = 0;     // fixed fields
    uint32_t offset = 0;   // fixed: byte offset in the row; var: ordinal among var fields
  };
  std::vector<Slot> slots;
  std::vector<FieldType> types;
  uint32_t null_bytes = 0;
  uint32_t var_start = 0;  // offset of the variable area
  uint32_t var_count = 0;  // text and bytes fields

  // REQUIRES: every field's type is a known FieldType.
  void Build(const std::vector<FieldDesc>& fields);
  Cell Decode(const char* row, int field) const;

  // Bytes that Pack writes for `values`. REQUIRES: one value per field, each of
  // its field's stored form (text or bytes for var fields, null allowed).
  size_t PackedSize(const std::vector<Value>& values) const;
  // Writes the row into dst, which has room for PackedSize(values) bytes.
  void Pack(const std::vector<Value>& values, uint64_t seq, char* dst) const;
  // Bytes of a row that Pack wrote.
  size_t RowSize(const char* row) const;
  static uint64_t Seq(const char* row);
  // Sets the member of `c` that holds a value of `type` from its fixed-width field's
  // `raw` little-endian bits (codec::LoadLE).
  static void DecodeFixed(FieldType type, uint64_t raw, Cell* c);
};

inline void RowLayout::DecodeFixed(FieldType type, uint64_t raw, Cell* c) {
  switch (type) {
    case FieldType::kInt8: c->i = static_cast<int8_t>(raw); break;
    case FieldType::kInt16: c->i = static_cast<int16_t>(raw); break;
    case FieldType::kInt32: c->i = static_cast<int32_t>(raw); break;
    case FieldType::kFloat64: std::memcpy(&c->d, &raw, 8); break;
    case FieldType::kBoolean: c->b = raw != 0; break;
    default: c->i = static_cast<int64_t>(raw); break;
  }
}

}  // namespace engine
