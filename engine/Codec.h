// Small byte-level helpers shared by the packet readers and writers: UTF-8
// checks, little-endian and varint coding bounded by an end pointer, CRC32C,
// and the calendar arithmetic behind the date and time texts.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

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

// Offset of the first byte that does not belong to well-formed UTF-8 (no
// overlong forms, no surrogates, nothing above U+10FFFF), or npos when all is.
size_t FindInvalidUtf8(std::string_view s);
inline bool IsValidUtf8(std::string_view s) { return FindInvalidUtf8(s) == std::string_view::npos; }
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

// ---- Calendar -----------------------------------------------------------------------

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d);
// Accepted range of dates: 0001-01-01 to 9999-12-31; of date-times, the first to
// the last millisecond of those days; of times, 0 to kMsPerDay - 1.
inline constexpr int64_t kMinDay = -719162;  // 0001-01-01
inline constexpr int64_t kMaxDay = 2932896;  // 9999-12-31
inline constexpr int64_t kMsPerDay = 86400000;
inline constexpr int64_t kMinDateTime = kMinDay * kMsPerDay;
inline constexpr int64_t kMaxDateTime = (kMaxDay + 1) * kMsPerDay - 1;

// A date-time (ms since the epoch) as its day and its milliseconds since midnight
// (0 to kMsPerDay - 1), also before the epoch.
inline void SplitDateTime(int64_t ms, int64_t* days, int64_t* time) {
  *days = ms / kMsPerDay;
  *time = ms % kMsPerDay;
  if (*time < 0) {
    *time += kMsPerDay;
    --*days;
  }
}

// Packet texts: date YYYY-MM-DD, time HH:MM:SS.mmm, datetime YYYY-MM-DDTHH:MM:SS.mmm.
// The Append functions REQUIRE a value within the accepted range; the Parse
// functions accept exactly that form and range and nothing else.
void AppendDate(std::string* out, int64_t days);
void AppendTime(std::string* out, int64_t ms);
void AppendDateTime(std::string* out, int64_t ms);
bool ParseDate(std::string_view s, int64_t* days);
bool ParseTime(std::string_view s, int64_t* ms);
bool ParseDateTime(std::string_view s, int64_t* ms);

// The shorter forms people type and read, same range.
// A time without its milliseconds, HH:MM:SS. REQUIRES: 0 <= ms < kMsPerDay.
void AppendTimeSeconds(std::string* out, int64_t ms);
// A time as HH:MM, HH:MM:SS or HH:MM:SS.mmm.
bool ParseTimeText(std::string_view s, int64_t* ms);
// A date-time as a date (YYYY-MM-DD, at midnight), or a date, a blank or "T", and a
// time as ParseTimeText reads it.
bool ParseDateTimeText(std::string_view s, int64_t* ms);

// Decimal integer, optional leading minus, no blanks, no plus sign.
bool ParseInt64(std::string_view s, int64_t* v);
void AppendInt64(std::string* out, int64_t v);
// Shortest text that reads back as the same double; finite values only.
void AppendDouble(std::string* out, double v);
bool ParseDouble(std::string_view s, double* v);

}  // namespace engine::codec
