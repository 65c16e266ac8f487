// ICU collation and case folding behind the index order and case-insensitive
// search, and the collation keys of simple texts (Collation.h).
#include "engine/Collation.h"

#include <unicode/coleitr.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/tblcoll.h>
#include <unicode/ucol.h>
#include <unicode/uniset.h>
#include <unicode/usetiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/Codec.h"

namespace engine {
namespace {

std::once_flag g_collator_once;
icu::Collator* g_collator = nullptr;  // owned for the life of the process

const icu::Collator* Collator() {
  std::call_once(g_collator_once, [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !c) return;  // falls back to code point order
    c->setStrength(icu::Collator::TERTIARY);
    g_collator = c.release();
  });
  return g_collator;
}

int BytewiseCompare(std::string_view a, std::string_view b) {
  int r = a.compare(b);  // UTF-8 byte order is code point order
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// ---- Rank tables of the simple characters ----

constexpr uint32_t kTableSize = 0x460;  // ASCII .. the basic Cyrillic block

struct Ranks {
  uint8_t primary = 0;   // 2..255; 0 = not simple
  uint8_t tertiary = 0;  // 1..255 among the characters of the same primary
};

struct KeyTables {
  Ranks plain[kTableSize];
  Ranks folded[kTableSize];  // the ranks of the character's case folding
};

bool Candidate(UChar32 c) { return (c >= 0x20 && c < 0x7F) || (c >= 0x400 && c < 0x460); }

// True when ICU maps c to exactly one collation element with a primary weight
// and the given secondary weight (the common one, taken from 'a').
bool OneElement(const icu::RuleBasedCollator& rbc, UChar32 c, int32_t* secondary) {
  std::unique_ptr<icu::CollationElementIterator> it(rbc.createCollationElementIterator(icu::UnicodeString(c)));
  if (!it) return false;
  UErrorCode status = U_ZERO_ERROR;
  int count = 0;
  int32_t ce;
  int32_t only = 0;
  while ((ce = it->next(status)) != icu::CollationElementIterator::NULLORDER && U_SUCCESS(status)) {
    if (ce == 0) continue;
    ++count;
    only = ce;
  }
  if (U_FAILURE(status) || count != 1 || icu::CollationElementIterator::isIgnorable(only)) return false;
  if (icu::CollationElementIterator::primaryOrder(only) == 0) return false;
  const int32_t sec = icu::CollationElementIterator::secondaryOrder(only);
  if (*secondary < 0) *secondary = sec;
  return sec == *secondary;
}

// Null when ICU has no collator or the tables cannot be made: no text has a key.
const KeyTables* Tables() {
  static std::once_flag once;
  static KeyTables* tables = nullptr;  // owned for the life of the process
  std::call_once(once, [] {
    const icu::Collator* coll = Collator();
    const auto* rbc = dynamic_cast<const icu::RuleBasedCollator*>(coll);
    if (!rbc) return;
    int32_t secondary = -1;
    if (!OneElement(*rbc, 'a', &secondary)) return;
    std::vector<bool> ok(kTableSize, false);
    for (UChar32 c = 0; c < static_cast<UChar32>(kTableSize); ++c)
      ok[static_cast<size_t>(c)] = Candidate(c) && OneElement(*rbc, c, &secondary);
    // No contraction (nor prefix mapping) may be spelled with simple characters alone.
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet contractions, expansions;
    ucol_getContractionsAndExpansions(rbc->toUCollator(), contractions.toUSet(), expansions.toUSet(), false,
                                      &status);
    if (U_FAILURE(status)) return;
    icu::UnicodeSetIterator it(contractions);
    while (it.next()) {
      const icu::UnicodeString s = it.isString() ? it.getString() : icu::UnicodeString(it.getCodepoint());
      bool all = true;
      for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) {
        const UChar32 c = s.char32At(i);
        all = all && c < static_cast<UChar32>(kTableSize) && ok[static_cast<size_t>(c)];
      }
      if (!all) continue;
      for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) ok[static_cast<size_t>(s.char32At(i))] = false;
    }
    std::vector<UChar32> simple;
    for (UChar32 c = 0; c < static_cast<UChar32>(kTableSize); ++c)
      if (ok[static_cast<size_t>(c)]) simple.push_back(c);
    // Primary ranks from a primary-strength copy of the collator, tertiary ranks
    // within each group of equal primaries from the collator itself.
    std::unique_ptr<icu::Collator> primary(coll->clone());
    if (!primary) return;
    primary->setStrength(icu::Collator::PRIMARY);
    auto cmp = [](const icu::Collator& c, UChar32 a, UChar32 b) {
      UErrorCode st = U_ZERO_ERROR;
      return c.compare(icu::UnicodeString(a), icu::UnicodeString(b), st);
    };
    std::stable_sort(simple.begin(), simple.end(),
                     [&](UChar32 a, UChar32 b) { return cmp(*primary, a, b) == UCOL_LESS; });
    auto t = std::make_unique<KeyTables>();
    int rank = 1;
    for (size_t g = 0; g < simple.size();) {
      size_t end = g + 1;
      while (end < simple.size() && cmp(*primary, simple[g], simple[end]) == UCOL_EQUAL) ++end;
      if (++rank > 254) break;  // the rest stay without keys
      std::stable_sort(simple.begin() + static_cast<ptrdiff_t>(g), simple.begin() + static_cast<ptrdiff_t>(end),
                       [&](UChar32 a, UChar32 b) { return cmp(*coll, a, b) == UCOL_LESS; });
      int tertiary = 1;
      for (size_t k = g; k < end && tertiary <= 254; ++k) {
        if (k > g && cmp(*coll, simple[k - 1], simple[k]) != UCOL_EQUAL) ++tertiary;
        if (tertiary > 254) break;
        t->plain[simple[k]] = Ranks{static_cast<uint8_t>(rank), static_cast<uint8_t>(tertiary)};
      }
      g = end;
    }
    // A character folds to one simple character, or has no key under folding.
    for (UChar32 c = 0; c < static_cast<UChar32>(kTableSize); ++c) {
      if (!t->plain[c].primary) continue;
      icu::UnicodeString f(c);
      f.foldCase(U_FOLD_CASE_DEFAULT);
      if (f.countChar32() != 1) continue;
      const UChar32 fc = f.char32At(0);
      if (fc < static_cast<UChar32>(kTableSize)) t->folded[c] = t->plain[fc];
    }
    tables = t.release();
  });
  return tables;
}

// The rank table for `fold`, or null.
const Ranks* RankTable(bool fold) {
  const KeyTables* t = Tables();
  return t ? (fold ? t->folded : t->plain) : nullptr;
}

}  // namespace

int CollateUtf8(std::string_view a, std::string_view b) {
  CONTACTS_ASSERT_EXPENSIVE(codec::IsValidUtf8(a) && codec::IsValidUtf8(b));
  const icu::Collator* c = Collator();
  if (!c) return BytewiseCompare(a, b);
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult r = c->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                      icu::StringPiece(b.data(), static_cast<int32_t>(b.size())),
                                      status);
  if (U_FAILURE(status)) return BytewiseCompare(a, b);
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

std::string FoldCase(std::string_view s) {
  CONTACTS_ASSERT_EXPENSIVE(codec::IsValidUtf8(s));
  if (codec::IsAscii(s)) {
    std::string out(s);
    for (char& ch : out) ch = AsciiLower(ch);
    return out;
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (a.size() == b.size() && codec::IsAscii(a) && codec::IsAscii(b)) {
    for (size_t i = 0; i < a.size(); ++i)
      if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
  }
  if (!codec::IsValidUtf8(a) || !codec::IsValidUtf8(b)) return false;
  return FoldCase(a) == FoldCase(b);
}

uint64_t CollationKey(std::string_view s, bool fold) {
  CONTACTS_ASSERT_EXPENSIVE(codec::IsValidUtf8(s));
  const Ranks* tab = RankTable(fold);
  if (!tab) return kNoCollationKey;
  uint64_t key = 0;
  int n = 0;  // bytes in key
  auto put = [&](uint8_t b) {
    if (n < 8) key |= uint64_t{b} << (8 * (7 - n++));
  };
  for (size_t i = 0; i < s.size();) {
    const uint32_t c = codec::NextCodePoint(s, &i);
    if (c >= kTableSize || !tab[c].primary) return kNoCollationKey;
    put(tab[c].primary);
  }
  put(1);
  for (size_t i = 0; i < s.size() && n < 8;) put(tab[codec::NextCodePoint(s, &i)].tertiary);
  return key;  // the rest, if any, is the terminating zero
}

int CollateSimple(std::string_view a, std::string_view b, bool fold) {
  if (a == b) return 0;
  const Ranks* tab = RankTable(fold);
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const uint8_t x = tab[codec::NextCodePoint(a, &i)].primary, y = tab[codec::NextCodePoint(b, &j)].primary;
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  i = j = 0;
  while (i < a.size()) {
    const uint8_t x = tab[codec::NextCodePoint(a, &i)].tertiary, y = tab[codec::NextCodePoint(b, &j)].tertiary;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace engine
