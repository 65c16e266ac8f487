// Small byte-level helpers shared by the packet readers and writers: UTF-8
// decoding, little-endian and varint coding bounded by an end pointer, CRC32C.
// UTF-8 validity and the texts of dates, times and numbers are public:
// engine/Values.h.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/Values.h"

// Contract checks that cost as much as the work they guard (a whole text's
// UTF-8): the sanitizer build keeps them (CONTACTS_EXPENSIVE_CHECKS); the cheap
// ones are plain asserts, kept by the developer builds too.
#ifdef CONTACTS_EXPENSIVE_CHECKS
#define CONTACTS_ASSERT_EXPENSIVE(condition) assert(condition)
#else
#define CONTACTS_ASSERT_EXPENSIVE(condition) ((void)0)
#endif

namespace engine::codec {

// ---- UTF-8 ----------------------------------------------------------------------

inline bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}
// Number of code points. REQUIRES: s is valid UTF-8.
size_t CountChars(std::string_view s);
// Byte length of the first n code points (all of s when it has fewer).
// REQUIRES: s is valid UTF-8.
size_t PrefixBytes(std::string_view s, size_t n);
// Decodes the code point at s[*i] and advances *i. REQUIRES: valid UTF-8, *i < size.
// Inline: the collation's loops call it for every character they weigh.
inline uint32_t NextCodePoint(std::string_view s, size_t* i) {
  assert(*i < s.size());
  const auto c = static_cast<unsigned char>(s[*i]);
  if (c < 0x80) {
    ++*i;
    return c;
  }
  const int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  uint32_t cp = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[*i + k]) & 0x3F);
  *i += len;
  return cp;
}
void AppendCodePoint(std::string* out, uint32_t cp);

// ---- Fixed-width little-endian ----------------------------------------------------

inline void PutFixed16(std::string* dst, uint16_t v) {
  char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  dst->append(b, 2);
}
inline void PutFixed32(std::string* dst, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  dst->append(b, 4);
}
inline void PutFixed64(std::string* dst, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  dst->append(b, 8);
}
inline uint64_t LoadLE(const char* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
inline void StoreLE(char* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

// ---- Varints (LEB128, at most 10 bytes for 64 bits) -------------------------------

void PutVarint64(std::string* dst, uint64_t v);
inline size_t VarintLength(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
char* EncodeVarint64(char* dst, uint64_t v);
// Reads a varint from [p, limit). Returns the byte after it, or nullptr when the
// bytes end first or the value does not fit in 64 bits.
const char* GetVarint64Ptr(const char* p, const char* limit, uint64_t* v);

// ---- CRC32C (Castagnoli) ------------------------------------------------------------

uint32_t Crc32c(const char* data, size_t n, uint32_t init = 0);
// The same by tables only (Crc32c uses the processor's instruction where it has one).
uint32_t Crc32cPortable(const char* data, size_t n, uint32_t init = 0);

// A name as the texts of failures show it: in single quotes.
inline std::string Quote(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace engine::codec
