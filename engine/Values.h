// Values as text, shared by the engine and the layers above it: the one rule for
// names, case folding, UTF-8 validity, and the texts of dates, times and numbers
// in the forms the packets and people use. With engine/Engine.h, the engine's
// whole public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine {

// Full Unicode case folding of UTF-8 text (ASCII takes a fast path).
// REQUIRES: valid UTF-8.
std::string FoldCase(std::string_view s);

// The one rule for names (of fields, indexes and parameters), in the engine and the
// table alike: a and b are the same name when they are equal under full Unicode
// case folding (FoldCase), Cyrillic included. Text that is not valid UTF-8 has no
// letter case: it is the same only as itself.
bool SameName(std::string_view a, std::string_view b);

// ASCII letters to lower case; other bytes unchanged.
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace engine

namespace engine::codec {

// ---- UTF-8 ----------------------------------------------------------------------

// Offset of the first byte that does not belong to well-formed UTF-8 (no
// overlong forms, no surrogates, nothing above U+10FFFF), or npos when all is.
size_t FindInvalidUtf8(std::string_view s);
inline bool IsValidUtf8(std::string_view s) { return FindInvalidUtf8(s) == std::string_view::npos; }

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
