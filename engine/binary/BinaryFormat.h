// The binary packet form, shared by its reader (BinaryReader.cpp) and its writer
// (BinaryWriter.cpp): the whole store as one checksummed block of bytes, written
// on every close of the table and read back on the next open.
//
// Byte order: little-endian throughout. Integers are two's complement; a float64
// is its IEEE 754 bit pattern. Texts are UTF-8 with a byte length in front, no
// terminator.
//
// Packet (L bytes in all)
//   offset  size  meaning
//   0       4     magic number "CTPK" (43 54 50 4B)
//   4       2     version: 1 or 2 (the writer writes 2; the reader takes both)
//   6       2     flags: bit 0 set = the data is read-only; other bits 0
//   8       8     L, the packet's length in bytes, header and trailer included
//   16      8     next auto-increment value (signed), 1 to 2^31
//   24      ..    four sections, each exactly once, in this order:
//                 "FLDS" fields, "PRMS" parameters, "IDXS" indexes, "ROWS" rows
//   L-4     4     CRC32C (Castagnoli) of bytes [0, L-4)
//
// Section
//   0       4     tag ("FLDS", "PRMS", "IDXS" or "ROWS")
//   4       8     payload length N
//   12      N     payload; its parts fill it exactly
//
// FLDS payload
//   0       4     field count F, 1 to 1024; then F descriptions:
//     0     1     type: 0 string, 1 int8, 2 int16, 3 int32, 4 int64, 5 float64,
//                 6 boolean, 7 date, 8 time, 9 datetime, 10 bytes
//     1     4     attributes: bit 0 read-only, 1 required, 2 hidden, 3 link,
//                 4 fixed (string only), 5 auto-increment (int32 only)
//     5     4     size: characters for string (1 to 8192), 0 for the others
//     9     4     name length n, 1 to 255
//     13    n     name
//
// PRMS payload
//   0       4     parameter count P, 0 to 4096; then P parameters:
//     0     4     field position (signed), -1 for a parameter of the table
//     4     1     kind: 0 boolean, 1 integer, 2 text
//     5     4     name length n, 1 to 255
//     9     n     name
//     9+n   ..    value: boolean 1 byte (0 or 1); integer 8 bytes;
//                 text 4-byte length t (0 to 65536) and t bytes
//
// IDXS payload
//   0       4     index count X, 0 to 64; then X indexes:
//     0     4     name length n, 1 to 124 (at most 31 characters)
//     4     n     name
//     4+n   1     flags: bit 0 unique
//     5+n   4     key count K, 1 to 16; then K keys:
//       0   4     field position
//       4   1     flags: bit 0 descending, bit 1 case-insensitive
//
// ROWS payload, version 1
//   0       8     row count R; then R rows, in the order of the index that was
//                 active when the packet was written:
//     0     ceil(F/8)  null bits: bit f%8 of byte f/8 set = field f has no value;
//                      the bits past F are 0
//     ..    ..    the value of each field that has one, in field order:
//                 int8, boolean (0 or 1): 1 byte; int16: 2; int32: 4;
//                 int64, float64, date (days since 1970-01-01), time (ms since
//                 midnight), datetime (ms since 1970-01-01T00:00): 8;
//                 string, bytes: 4-byte length and the bytes
//
// ROWS payload, version 2: each row in the store's own packed form (RowLayout.h,
// without its sequence number), so that a row is checked and copied, never
// decoded and packed again. Everything else is as in version 1.
//   0       8     row count R
//   8       4     active index (signed): the position in IDXS of the index whose
//                 order the rows are in, -1 for none. A claim only: the reader
//                 checks the order row by row and, when it does not hold (or the
//                 index is unique and two keys are equal), keeps the rows in
//                 packet order as for version 1, to be sorted when an index is chosen
//   12      ..    R rows:
//     0     ceil(F/8)  null bits, as in version 1
//     ..    ..    every fixed-width field (all types but string and bytes), in field
//                 order, at its width as in version 1; a field with no value takes
//                 its width too, every byte 0
//     ..    ..    every string and bytes field, in field order: its byte length as
//                 an unsigned LEB128 varint in its shortest form (at most 5 bytes,
//                 below 2^32), then the bytes; a field with no value has length 0
//
// Invariants the reader checks (any breach is Status::BadPacket with its own text):
//   - L equals the number of bytes given; the checksum matches;
//   - every count and length fits in the bytes that remain of its section, checked
//     before anything is allocated (so no input allocates more than it is long);
//   - version 2: the row count fits at the least a row takes (its null bits,
//     every fixed-width field and a byte for each length); a varint is in its
//     shortest form; a field with no value has only zero bytes; the active index
//     exists or is -1;
//   - the rows, at the least a row costs in memory, fit in the RowMemoryLimit of
//     the load's StoreOptions (Status kTooLarge otherwise, before any row is made);
//   - names and texts are valid UTF-8; a string holds no zero character and no more
//     characters than its field's size; every value lies in its type's range;
//   - the store's own checks (StoreImpl::Init and AppendLoaded) pass; in version 2
//     the reader makes AppendLoaded's checks on the packed bytes and hands a row
//     that fails one to AppendLoaded, so that the refusal reads the same.
// Version 2 ties the row bytes to RowLayout's packed form: should that form
// change, the reader must translate version 2 rows instead of copying them.
// CRC32C finds every single-bit flip and every burst of up to 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/store/StoreImpl.h"

namespace engine::binaryform {

inline constexpr char kMagic[4] = {'C', 'T', 'P', 'K'};
inline constexpr uint16_t kVersion1 = 1;  // read, and written on request only
inline constexpr uint16_t kVersion2 = 2;  // written by default
inline constexpr uint16_t kVersion = kVersion2;
inline constexpr size_t kHeaderSize = 24;
inline constexpr size_t kTrailerSize = 4;
inline constexpr size_t kSectionHeaderSize = 12;
inline constexpr uint16_t kFlagReadOnly = 1;
// One above the largest int32: the counter once every auto-increment value is used.
inline constexpr int64_t kMaxNextAutoInc = int64_t{INT32_MAX} + 1;

inline constexpr size_t kMinFieldBytes = 13 + 1;  // fixed part and a name of one byte
inline constexpr size_t kMinParamBytes = 9 + 1 + 1;
inline constexpr size_t kMinIndexBytes = 4 + 1 + 1 + 4 + 5;
inline constexpr size_t kMaxIndexNameBytes = 4 * kMaxIndexNameChars;

enum ParamKind : uint8_t { kParamBool = 0, kParamInt = 1, kParamText = 2 };

// Packed width of a fixed-width type in a row; 0 for the length-prefixed ones.
inline int ValueWidth(FieldType t) {
  switch (t) {
    case FieldType::kInt8:
    case FieldType::kBoolean: return 1;
    case FieldType::kInt16: return 2;
    case FieldType::kInt32: return 4;
    case FieldType::kString:
    case FieldType::kBytes: return 0;
    default: return 8;
  }
}

// A section's tag and, for messages, what its entries are.
struct Section {
  const char* tag;
  const char* what;  // for texts: "field", "parameter", ...
};
inline constexpr Section kFieldsSection{"FLDS", "field"};
inline constexpr Section kParamsSection{"PRMS", "parameter"};
inline constexpr Section kIndexesSection{"IDXS", "index"};
inline constexpr Section kRowsSection{"ROWS", "row"};

}  // namespace engine::binaryform
