// The search column's own case folding against FoldCase: every character of two
// bytes in UTF-8, alone and between others, and the texts it leaves to FoldCase.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/store/Search.h"
#include "engine/util/Collation.h"

namespace {

std::string Utf8(uint32_t cp) {
  if (cp < 0x80) return std::string(1, static_cast<char>(cp));
  if (cp < 0x800) return {static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3F))};
  if (cp < 0x10000)
    return {static_cast<char>(0xE0 | cp >> 12), static_cast<char>(0x80 | (cp >> 6 & 0x3F)),
            static_cast<char>(0x80 | (cp & 0x3F))};
  return {static_cast<char>(0xF0 | cp >> 18), static_cast<char>(0x80 | (cp >> 12 & 0x3F)),
          static_cast<char>(0x80 | (cp >> 6 & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
}

// What the column holds for a text: its own fold, else FoldCase's.
std::string ColumnFold(const std::string& s) {
  std::string t = s;
  const size_t n = engine::FoldInPlace(t.data(), t.size());
  if (n == SIZE_MAX) return engine::FoldCase(s);
  EXPECT_LE(n, s.size());
  t.resize(n);
  return t;
}

TEST(SearchFold, EveryTwoByteCharacterAsFoldCaseFoldsIt) {
  size_t own = 0;
  for (uint32_t cp = 0x80; cp < 0x800; ++cp) {
    const std::string alone = Utf8(cp);
    const std::string mixed = "Ab" + alone + "Ж" + alone + alone + "Z";
    EXPECT_EQ(ColumnFold(alone), engine::FoldCase(alone)) << "U+" << std::hex << cp;
    EXPECT_EQ(ColumnFold(mixed), engine::FoldCase(mixed)) << "U+" << std::hex << cp;
    std::string t = alone;
    own += engine::FoldInPlace(t.data(), t.size()) != SIZE_MAX;
  }
  // Cyrillic and Latin-1 at least are folded without FoldCase.
  EXPECT_GE(own, 0x460u - 0x400u + 0xFFu - 0xC0u);
}

TEST(SearchFold, TextsAsFoldCaseFoldsThem) {
  const char* const kTexts[] = {
      "",          "ANNA",          "Фёдоров ПЁТР", "ЁЛКА ёлка", "STRASSE Straße", "ǅungla İstanbul",
      "ΣΊΣΥΦΟΣ",   "Zoë ŁUKASZ",    "€ 100",        "😀 Смайл",  "ꭰ Cherokee",     "ŉ ǰ ΐ",
      "123-45-67", "ﬀ ligature ﬁ", "Ⅻ",
  };
  for (const char* s : kTexts) EXPECT_EQ(ColumnFold(s), engine::FoldCase(s)) << s;
}

TEST(SearchFold, LeavesToFoldCaseWhatItCannotFoldInTwoBytes) {
  for (const char* s : {"€", "x😀", "ﬀ", "Ⅻ"}) {
    std::string t = s;
    EXPECT_EQ(engine::FoldInPlace(t.data(), t.size()), SIZE_MAX) << s;
  }
  std::string plain = "Hello, МИР";
  EXPECT_NE(engine::FoldInPlace(plain.data(), plain.size()), SIZE_MAX);
}

}  // namespace
