// Byte-level helpers: UTF-8, varints, CRC32C, calendar texts, numbers.
#include "engine/util/Codec.h"

#include <array>
#include <cstring>
#include <charconv>
#include <cmath>

namespace engine::codec {

namespace {

// Checks and measures UTF-8 eight bytes at a time, codes integers as varints, checksums bytes, and
// turns dates, times and numbers into text and back. The Append functions add to the end of the
// caller's string; the Parse functions take a whole text or return false. Dates go through a count
// of days from 1970-01-01 and date-times through milliseconds, so the two civil-day functions must
// stay exact inverses. The functions share only the constant CRC tables and the remembered answer
// about the processor, so calls need no order.
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// memcpy because p may lie at any alignment. The word has the machine's own byte order, and
// FourTwoByteForms counts on the first byte being the lowest.
uint64_t Load8(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Bit 7 of each byte of w that is a continuation byte (10xxxxxx).
uint64_t ContinuationBits(uint64_t w) { return w & ~(w << 1) & kHighBits; }

// The bytes of w that begin a character (all but continuation bytes): the sum of
// the bytes' flags, gathered into the top byte by the multiplication.
size_t CharStarts(uint64_t w) { return 8 - static_cast<size_t>(((ContinuationBits(w) >> 7) * 0x0101010101010101ull) >> 56); }

// True when the eight bytes of w (in memory order) are four well-formed two-byte
// forms: a lead of 110xxxxx that is not C0 or C1, then a continuation. Names in
// Cyrillic are mostly such forms, so they too are checked a word at a time.
bool FourTwoByteForms(uint64_t w) {
  // The lead sits in the low byte of each 16-bit lane, its continuation in the high one. D0 90
  // passes: D0 & E0 is C0, and 90 & C0 is 80.
  if ((w & 0xC0E0C0E0C0E0C0E0ull) != 0x80C080C080C080C0ull) return false;
  // Each lead's bits 1-4 are not all zero (C0 and C1 are overlong): a nonzero
  // 16-bit lane plus 0x7FFF carries into the lane's top bit, and no lane overflows.
  const uint64_t t = w & 0x001E001E001E001Eull;
  // For lead D0 the lane holds 10, and 10 + 7FFF = 800F has the top bit set; for C1 it holds 0,
  // and 7FFF has not.
  return ((t + 0x7FFF7FFF7FFF7FFFull) & 0x8000800080008000ull) == 0x8000800080008000ull;
}

}  // namespace

// Returns the place of the first byte of the first malformed or cut-off character, not of the byte
// inside it that broke the rule; npos when the whole text, or an empty one, is well formed.
size_t FindInvalidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Eight bytes at a time while they are ASCII or four two-byte forms.
    while (i + 8 <= n) {
      const uint64_t w = Load8(p + i);
      // A word that fails here need not be invalid: it may mix lengths or start in the middle of a
      // pattern. The code below then checks one character, and the word loop resumes after it.
      if ((w & kHighBits) != 0 && !FourTwoByteForms(w)) break;
      i += 8;
    }
    // The word loop may have consumed the text exactly, and p[n] must not be read.
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // Only the second byte's range depends on the lead. The narrower ranges refuse overlong forms
    // (E0 80.., F0 80..), surrogates (ED A0..) and anything above U+10FFFF (F4 90..).
    uint32_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // Must precede the reads of p[i + 1] and beyond, which would otherwise pass the end for a
    // character cut short.
    if (n - i < len) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return i;
    i += len;
  }
  return std::string_view::npos;
}

size_t CountChars(std::string_view s) {
  CONTACTS_ASSERT_EXPENSIVE(IsValidUtf8(s));
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = 0, i = 0;
  // A character that straddles two words is counted once, in the word that holds its lead byte.
  for (; i + 8 <= s.size(); i += 8) n += CharStarts(Load8(p + i));
  for (; i < s.size(); ++i)
    if ((p[i] & 0xC0) != 0x80) ++n;
  return n;
}

// The byte length of the first n characters, or the whole size when s has no more than n. The cut
// never splits a character.
size_t PrefixBytes(std::string_view s, size_t n) {
  CONTACTS_ASSERT_EXPENSIVE(IsValidUtf8(s));
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t chars = 0, i = 0;
  // Whole words while the n-th character cannot start in them.
  for (; i + 8 <= s.size(); i += 8) {
    const size_t in_word = CharStarts(Load8(p + i));
    // A word that brings the count exactly to n is still skipped, since the next character starts
    // after it: with ten ASCII letters and n = 8, the first word is passed and the byte loop
    // returns 8.
    if (chars + in_word > n) break;
    chars += in_word;
  }
  for (; i < s.size(); ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      // Tested at a lead byte, so the continuation bytes of the n-th character have been passed
      // already.
      if (chars == n) return i;
      ++chars;
    }
  }
  return s.size();
}

// Picks the shortest form by size: U+20AC becomes E2 82 AC. The value itself is not checked, so
// callers must pass a valid code point.
void AppendCodePoint(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// ---- Varints -------------------------------------------------------------------------

char* EncodeVarint64(char* dst, uint64_t v) {
  auto* p = reinterpret_cast<unsigned char*>(dst);
  // Seven bits a byte, lowest first, with the high bit meaning that more follow: 300 gives AC 02.
  // Zero still takes one byte. The caller provides the room, up to ten bytes.
  while (v >= 0x80) {
    *p++ = static_cast<unsigned char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<unsigned char>(v);
  return reinterpret_cast<char*>(p);
}

void PutVarint64(std::string* dst, uint64_t v) {
  char buf[10];
  char* end = EncodeVarint64(buf, v);
  dst->append(buf, static_cast<size_t>(end - buf));
}

// Returns the place after the number, or null when the input ends too early or the number is too
// large; *v is written only on success.
const char* GetVarint64Ptr(const char* p, const char* limit, uint64_t* v) {
  uint64_t result = 0;
  for (uint32_t shift = 0; shift <= 63 && p < limit; shift += 7) {
    const uint64_t byte = static_cast<unsigned char>(*p++);
    // The tenth byte has room for bit 63 alone. A continuation bit there also makes it greater
    // than 1, so no eleventh byte is ever read.
    if (shift == 63 && byte > 1) return nullptr;  // more than 64 bits
    if (byte & 0x80) {
      result |= (byte & 0x7F) << shift;
    } else {
      result |= byte << shift;
      *v = result;
      return p;
    }
  }
  return nullptr;
}

// ---- CRC32C, slicing by eight --------------------------------------------------------

namespace {

// t[0][i] is the CRC step for byte i, and t[s][i] the same followed by s zero bytes. The second
// loop reads all of t[0], so it must run after the first.
struct CrcTables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  constexpr CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};
constexpr CrcTables kCrc;

}  // namespace

namespace {

uint32_t Crc32cTables(const unsigned char* p, size_t n, uint32_t c) {
  while (n >= 8) {
    // The running value is folded into the first four bytes. The first of the eight has seven
    // bytes after it and so uses t[7]; the last uses t[0].
    const uint32_t lo = c ^ static_cast<uint32_t>(LoadLE(reinterpret_cast<const char*>(p), 4));
    const uint32_t hi = static_cast<uint32_t>(LoadLE(reinterpret_cast<const char*>(p) + 4, 4));
    c = kCrc.t[7][lo & 0xFF] ^ kCrc.t[6][(lo >> 8) & 0xFF] ^ kCrc.t[5][(lo >> 16) & 0xFF] ^
        kCrc.t[4][lo >> 24] ^ kCrc.t[3][hi & 0xFF] ^ kCrc.t[2][(hi >> 8) & 0xFF] ^
        kCrc.t[1][(hi >> 16) & 0xFF] ^ kCrc.t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ kCrc.t[0][(c ^ *p++) & 0xFF];
  return c;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The processor's own CRC32C instruction (SSE 4.2), where it has one: several
// times the speed of the tables.
__attribute__((target("sse4.2"))) uint32_t Crc32cInstruction(const unsigned char* p, size_t n, uint32_t c) {
  // Call this only where HaveCrcInstruction() is true; elsewhere the instruction is illegal. The
  // result of each step fits in 32 bits, so narrowing it later loses nothing.
  uint64_t c64 = c;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c64 = __builtin_ia32_crc32di(c64, v);
    p += 8;
    n -= 8;
  }
  c = static_cast<uint32_t>(c64);
  while (n--) c = __builtin_ia32_crc32qi(c, *p++);
  return c;
}

bool HaveCrcInstruction() {
  // Asked once; later calls read the stored answer.
  static const bool have = [] {
    __builtin_cpu_init();  // may run before the runtime's own start-up code
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return have;
}
#endif

}  // namespace

// `init` is 0 for a new checksum, or the result for the bytes before. Inverting on the way in
// undoes the inversion on the way out, so pieces chained this way give the checksum of the whole,
// and n = 0 returns `init`.
uint32_t Crc32c(const char* data, size_t n, uint32_t init) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (HaveCrcInstruction()) return ~Crc32cInstruction(p, n, ~init);
#endif
  return ~Crc32cTables(p, n, ~init);
}

// The table loop alone, for the tests: both ways must agree.
uint32_t Crc32cPortable(const char* data, size_t n, uint32_t init) {
  return ~Crc32cTables(reinterpret_cast<const unsigned char*>(data), n, ~init);
}

// ---- Calendar (Howard Hinnant's civil-day algorithms) ----------------------------------

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end: January and February belong
  // to the year before.
  y -= m <= 2;
  // Rounds down for negative years too: -1 falls in era -1 with yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since March 1: April 1 gives (153 * 1 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing. The last term matters on an era's final day: 146096
  // would otherwise give year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

namespace {

// Pads with zeros: 7 in width 2 is 07. v must not be negative, and digits beyond `width` are lost
// from the front.
void AppendDigits(std::string* out, int64_t v, int width) {
  char buf[24];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out->append(buf, static_cast<size_t>(width));
}

// Accepts digits alone, no sign or blank, and leaves *v untouched on failure.
bool Digits(std::string_view s, size_t pos, size_t width, int64_t* v) {
  if (pos + width > s.size()) return false;
  int64_t r = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    r = r * 10 + (s[i] - '0');
  }
  *v = r;
  return true;
}

// REQUIRES: m in 1..12, as it indexes the table.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

}  // namespace

void AppendDate(std::string* out, int64_t days) {
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  AppendDigits(out, y, 4);
  out->push_back('-');
  AppendDigits(out, m, 2);
  out->push_back('-');
  AppendDigits(out, d, 2);
}

void AppendTimeSeconds(std::string* out, int64_t ms) {
  assert(ms >= 0 && ms < kMsPerDay);
  // The fraction of a second is dropped, not rounded: 86399999 gives 23:59:59.
  AppendDigits(out, ms / 3600000, 2);
  out->push_back(':');
  AppendDigits(out, ms / 60000 % 60, 2);
  out->push_back(':');
  AppendDigits(out, ms / 1000 % 60, 2);
}

void AppendTime(std::string* out, int64_t ms) {
  AppendTimeSeconds(out, ms);
  out->push_back('.');
  AppendDigits(out, ms % 1000, 3);
}

void AppendDateTime(std::string* out, int64_t ms) {
  int64_t days, rest;
  // AppendTime accepts only a rest within one day, so -1 has to split into day -1 and 86399999.
  SplitDateTime(ms, &days, &rest);
  AppendDate(out, days);
  out->push_back('T');
  AppendTime(out, rest);
}

bool ParseDate(std::string_view s, int64_t* days) {
  int64_t y, m, d;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!Digits(s, 0, 4, &y) || !Digits(s, 5, 2, &m) || !Digits(s, 8, 2, &d)) return false;
  // The month is checked before DaysInMonth is called with it.
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, static_cast<unsigned>(m)))
    return false;
  *days = DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  return true;
}

// Takes HH:MM, HH:MM:SS or HH:MM:SS.mmm, missing parts being zero; 07:05:09.250 gives 25509250.
bool ParseTimeText(std::string_view s, int64_t* ms) {
  int64_t h, mi, se = 0, f = 0;
  if (s.size() < 5 || s[2] != ':' || !Digits(s, 0, 2, &h) || !Digits(s, 3, 2, &mi)) return false;
  if (s.size() > 5) {
    if (s.size() < 8 || s[5] != ':' || !Digits(s, 6, 2, &se)) return false;
    if (s.size() > 8 && (s.size() != 12 || s[8] != '.' || !Digits(s, 9, 3, &f))) return false;
  }
  if (h > 23 || mi > 59 || se > 59) return false;
  *ms = ((h * 60 + mi) * 60 + se) * 1000 + f;
  return true;
}

bool ParseTime(std::string_view s, int64_t* ms) { return s.size() == 12 && ParseTimeText(s, ms); }

bool ParseDateTime(std::string_view s, int64_t* ms) {
  int64_t days, t;
  if (s.size() != 23 || s[10] != 'T') return false;
  if (!ParseDate(s.substr(0, 10), &days) || !ParseTime(s.substr(11), &t)) return false;
  *ms = days * kMsPerDay + t;
  return true;
}

bool ParseDateTimeText(std::string_view s, int64_t* ms) {
  int64_t days, t = 0;
  // A text shorter than ten characters yields a shorter piece, which ParseDate refuses. A date
  // alone means midnight.
  if (!ParseDate(s.substr(0, 10), &days)) return false;
  if (s.size() > 10 && ((s[10] != ' ' && s[10] != 'T') || !ParseTimeText(s.substr(11), &t)))
    return false;
  *ms = days * kMsPerDay + t;
  return true;
}

// Fails on a leading plus, blanks, trailing characters or overflow. *v may have been written even
// so (12x stores 12), so use it only after true.
bool ParseInt64(std::string_view s, int64_t* v) {
  if (s.empty()) return false;
  const char* first = s.data();
  const char* last = first + s.size();
  if (*first == '-' && s.size() == 1) return false;
  auto [ptr, ec] = std::from_chars(first, last, *v);
  return ec == std::errc() && ptr == last;
}

void AppendInt64(std::string* out, int64_t v) {
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out->append(buf, static_cast<size_t>(ptr - buf));
}

// The shortest text that reads back as the same double, whatever the locale.
void AppendDouble(std::string* out, double v) {
  char buf[40];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out->append(buf, static_cast<size_t>(ptr - buf));
}

bool ParseDouble(std::string_view s, double* v) {
  if (s.empty()) return false;
  // Plain decimal or exponent notation only: no "inf", "nan" or hex forms.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'))
      return false;
  }
  const char* last = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), last, *v);
  // Needs the whole text consumed and the value in range: 1e999 fails, and so does a leading plus,
  // though the filter above lets it through.
  return ec == std::errc() && ptr == last && std::isfinite(*v);
}

}  // namespace engine::codec
