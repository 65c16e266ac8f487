// The byte-level helpers under the packet readers and writers: CRC32C against the
// standard vectors, varints cut at every byte, UTF-8 at the edges of each form, and
// dates and times at both ends of the accepted range.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/util/Codec.h"

namespace engine::codec {
namespace {

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(Crc32c, StandardVectorsAndEverySplitOfThem) {
  std::string ascending, descending;
  for (int i = 0; i < 32; ++i) {
    ascending.push_back(static_cast<char>(i));
    descending.push_back(static_cast<char>(31 - i));
  }
  struct Case {
    const char* what;
    std::string data;
    uint32_t crc;
  } cases[] = {
      {"32 zeros", std::string(32, '\0'), 0x8A9136AAu},
      {"32 x 0xFF", std::string(32, '\xFF'), 0x62A8AB43u},
      {"0..31", ascending, 0x46DD794Eu},
      {"31..0", descending, 0x113FDB5Cu},
      {"123456789", "123456789", 0xE3069283u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Crc32c(c.data.data(), c.data.size()), c.crc);
    // Continuing from the CRC of a prefix gives the CRC of the whole, wherever the
    // cut falls relative to the eight-byte steps.
    for (size_t cut = 0; cut <= c.data.size(); ++cut)
      EXPECT_EQ(Crc32c(c.data.data() + cut, c.data.size() - cut, Crc32c(c.data.data(), cut)), c.crc)
          << "cut at " << cut;
  }
}

TEST(Crc32c, TheInstructionAndTheTablesAgreeAtEveryLengthAndOffset) {
  // Crc32c takes the processor's instruction where there is one; the vectors above
  // check that way, and here the table loop must give the same on varied bytes.
  std::string bytes;
  uint32_t x = 12345;
  for (int i = 0; i < 600; ++i) {
    x = x * 1103515245u + 12345u;
    bytes.push_back(static_cast<char>(x >> 23));
  }
  for (size_t from = 0; from < 9; ++from)
    for (size_t n = 0; from + n <= bytes.size(); n += n < 40 ? 1 : 37)
      for (uint32_t init : {0u, 0xDEADBEEFu})
        ASSERT_EQ(Crc32c(bytes.data() + from, n, init), Crc32cPortable(bytes.data() + from, n, init))
            << "from " << from << ", " << n << " bytes, init " << init;
  EXPECT_EQ(Crc32cPortable("123456789", 9), 0xE3069283u);
}

TEST(Varint, EveryTruncationIsRefusedWithoutReadingPastTheEnd) {
  const uint64_t values[] = {0x80, 0x3FFF, 0x4000, 0xFFFFFFFFull, 0x100000000ull, UINT64_MAX};
  for (uint64_t v : values) {
    SCOPED_TRACE(v);
    std::string enc;
    PutVarint64(&enc, v);
    ASSERT_EQ(enc.size(), VarintLength(v));
    ASSERT_GE(enc.size(), 2u);
    for (size_t len = 0; len <= enc.size(); ++len) {
      // Exactly `len` bytes on the heap: a read past them is a fault under ASan.
      std::unique_ptr<char[]> buf(new char[len ? len : 1]);
      std::copy(enc.begin(), enc.begin() + static_cast<std::ptrdiff_t>(len), buf.get());
      uint64_t got = 0;
      const char* end = GetVarint64Ptr(buf.get(), buf.get() + len, &got);
      if (len < enc.size()) {
        EXPECT_EQ(end, nullptr) << "cut to " << len << " bytes";
      } else {
        EXPECT_EQ(end, buf.get() + len);
        EXPECT_EQ(got, v);
      }
    }
  }
  // Ten bytes whose last one carries more than the 64th bit.
  std::string over = std::string(9, '\xFF') + '\x02';
  uint64_t got = 0;
  EXPECT_EQ(GetVarint64Ptr(over.data(), over.data() + over.size(), &got), nullptr);
}

TEST(Utf8, OverlongSurrogateAndTruncatedFormsAreRefusedAtTheirFirstByte) {
  struct Case {
    const char* what;
    std::string text;
    size_t bad_at;  // npos: valid
  } cases[] = {
      {"overlong NUL, 2 bytes", Bytes({0xC0, 0x80}), 0},
      {"overlong, 3 bytes", Bytes({0xE0, 0x80, 0x80}), 0},
      {"overlong, 4 bytes", Bytes({0xF0, 0x80, 0x80, 0x80}), 0},
      {"surrogate D800", Bytes({0xED, 0xA0, 0x80}), 0},
      {"surrogate DFFF", Bytes({0xED, 0xBF, 0xBF}), 0},
      {"above U+10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80}), 0},
      {"lone continuation", Bytes({0x80}), 0},
      {"continuation after ASCII", "a" + Bytes({0xBF}), 1},
      {"2-byte form cut", "x" + Bytes({0xC3}), 1},
      {"3-byte form cut", Bytes({0xE2, 0x82}), 0},
      {"4-byte form cut", Bytes({0xF0, 0x9F, 0x98}), 0},
      {"3-byte form with ASCII inside", Bytes({0xE2, 'a', 0xAC}), 0},
      {"after eight ASCII bytes", "abcdefgh" + Bytes({0xC0, 0x80}), 8},
      {"U+007F", Bytes({0x7F}), std::string_view::npos},
      {"U+0080", Bytes({0xC2, 0x80}), std::string_view::npos},
      {"U+07FF", Bytes({0xDF, 0xBF}), std::string_view::npos},
      {"U+0800", Bytes({0xE0, 0xA0, 0x80}), std::string_view::npos},
      {"U+D7FF", Bytes({0xED, 0x9F, 0xBF}), std::string_view::npos},
      {"U+FFFF", Bytes({0xEF, 0xBF, 0xBF}), std::string_view::npos},
      {"U+10000", Bytes({0xF0, 0x90, 0x80, 0x80}), std::string_view::npos},
      {"U+10FFFF", Bytes({0xF4, 0x8F, 0xBF, 0xBF}), std::string_view::npos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FindInvalidUtf8(c.text), c.bad_at);
    EXPECT_EQ(IsValidUtf8(c.text), c.bad_at == std::string_view::npos);
  }
}

// The checks read a word at a time where they can (ASCII, four two-byte forms).
// Against a plain decoder, one code point at a time, over texts made of pieces
// that put every kind of form, and every kind of fault, at every offset in a word.
TEST(Utf8, WordAtATimeAgreesWithAPlainDecoderAtEveryOffset) {
  // The reference: decode, then judge the value.
  auto reference_bad_at = [](const std::string& s) -> size_t {
    size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (len == 0 || i + len > s.size()) return i;
      uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b >> 6) != 2) return i;
        cp = (cp << 6) | (b & 0x3F);
      }
      const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < least[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return i;
      i += len;
    }
    return std::string::npos;
  };
  const std::string pieces[] = {
      "a", " ", "Zo", "\xD0\x98", "\xD1\x91", "\xC3\xAB", "\xC2\x80", "\xDF\xBF", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      Bytes({0xC0, 0x80}), Bytes({0xC1, 0xBF}), Bytes({0x80}), Bytes({0xD0}), Bytes({0xD0, 'a'}),
      Bytes({0xED, 0xA0, 0x80}), Bytes({0xF5, 0x80, 0x80, 0x80}), Bytes({0xFF}), Bytes({0xE0, 0x9F, 0xBF}),
  };
  constexpr size_t kValidPieces = 10;  // the first ten are well formed
  uint64_t state = 12345;
  auto next = [&](uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % bound;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const bool valid_only = round % 2 == 0;
    const size_t count = next(24);
    for (size_t k = 0; k < count; ++k) {
      // Mostly Cyrillic, as names are, so that whole words of two-byte forms occur.
      const size_t pick = next(3) == 0 ? 3 : next(valid_only ? kValidPieces : std::size(pieces));
      s += pieces[pick];
    }
    SCOPED_TRACE(testing::PrintToString(s));
    const size_t bad_at = reference_bad_at(s);
    ASSERT_EQ(FindInvalidUtf8(s), bad_at);
    if (bad_at != std::string::npos) continue;
    size_t chars = 0;
    std::vector<size_t> starts;
    for (size_t i = 0; i < s.size(); ++i)
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i), ++chars;
    ASSERT_EQ(CountChars(s), chars);
    for (size_t n = 0; n <= chars + 1; ++n) ASSERT_EQ(PrefixBytes(s, n), n < chars ? starts[n] : s.size()) << n;
  }
}

TEST(Utf8, EdgeCodePointsDecodeAndEncodeBackToTheSameBytes) {
  const uint32_t points[] = {0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF};
  for (uint32_t cp : points) {
    SCOPED_TRACE(cp);
    std::string enc;
    AppendCodePoint(&enc, cp);
    ASSERT_TRUE(IsValidUtf8(enc));
    size_t i = 0;
    EXPECT_EQ(NextCodePoint(enc, &i), cp);
    EXPECT_EQ(i, enc.size());
    EXPECT_EQ(CountChars(enc), 1u);
  }
}

TEST(Calendar, BothEndsOfTheRangeReadAndWriteBackAndOnePastIsRefused) {
  struct Case {
    const char* what;
    bool (*parse)(std::string_view, int64_t*);
    void (*append)(std::string*, int64_t);  // nullptr: only the shorter forms
    std::string text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"first day", ParseDate, AppendDate, "0001-01-01", true, kMinDay},
      {"last day", ParseDate, AppendDate, "9999-12-31", true, kMaxDay},
      {"the epoch", ParseDate, AppendDate, "1970-01-01", true, 0},
      {"day before the first", ParseDate, nullptr, "0000-12-31", false, 0},
      {"year 10000", ParseDate, nullptr, "10000-01-01", false, 0},
      {"first time", ParseTime, AppendTime, "00:00:00.000", true, 0},
      {"last time", ParseTime, AppendTime, "23:59:59.999", true, kMsPerDay - 1},
      {"midnight after", ParseTime, nullptr, "24:00:00.000", false, 0},
      {"first moment", ParseDateTime, AppendDateTime, "0001-01-01T00:00:00.000", true, kMinDateTime},
      {"last moment", ParseDateTime, AppendDateTime, "9999-12-31T23:59:59.999", true, kMaxDateTime},
      {"before the epoch", ParseDateTime, AppendDateTime, "1969-12-31T23:59:59.999", true, -1},
      {"moment before the first", ParseDateTime, nullptr, "0000-12-31T23:59:59.999", false, 0},
      // The shorter forms people type.
      {"time, minutes", ParseTimeText, nullptr, "23:59", true, (23 * 60 + 59) * 60000},
      {"time, seconds", ParseTimeText, nullptr, "00:00:01", true, 1000},
      {"time, milliseconds", ParseTimeText, nullptr, "23:59:59.999", true, kMsPerDay - 1},
      {"time, one digit short", ParseTimeText, nullptr, "23:59:5", false, 0},
      {"time, 24 hours", ParseTimeText, nullptr, "24:00", false, 0},
      {"packet time needs milliseconds", ParseTime, nullptr, "23:59:59", false, 0},
      {"date alone", ParseDateTimeText, nullptr, "9999-12-31", true, kMaxDay * kMsPerDay},
      {"date, blank, time", ParseDateTimeText, nullptr, "9999-12-31 23:59:59.999", true, kMaxDateTime},
      {"date, T, time", ParseDateTimeText, nullptr, "0001-01-01T00:00", true, kMinDateTime},
      {"date, other separator", ParseDateTimeText, nullptr, "0001-01-01_00:00", false, 0},
      {"year 0000 with a time", ParseDateTimeText, nullptr, "0000-12-31 23:59", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t v = 0;
    ASSERT_EQ(c.parse(c.text, &v), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(v, c.value);
    if (c.append) {
      std::string out;
      c.append(&out, v);
      EXPECT_EQ(out, c.text);
    }
  }
}

TEST(Calendar, SplittingADateTimeFloorsBeforeTheEpoch) {
  struct Case {
    int64_t ms, days, time;
  } cases[] = {
      {0, 0, 0},
      {-1, -1, kMsPerDay - 1},
      {-kMsPerDay, -1, 0},
      {kMinDateTime, kMinDay, 0},
      {kMaxDateTime, kMaxDay, kMsPerDay - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    int64_t days = 0, time = 0;
    SplitDateTime(c.ms, &days, &time);
    EXPECT_EQ(days, c.days);
    EXPECT_EQ(time, c.time);
  }
}

}  // namespace
}  // namespace engine::codec
