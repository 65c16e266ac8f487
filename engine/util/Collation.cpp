// ICU collation and case folding behind the index order and case-insensitive
// search, and the collation keys of simple texts (Collation.h).
#include "engine/util/Collation.h"
#include "engine/util/RootCollator.h"

#include <unicode/coleitr.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/tblcoll.h>
#include <unicode/ucol.h>
#include <unicode/uniset.h>
#include <unicode/usetiter.h>
#include <unicode/unistr.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "engine/util/Codec.h"

namespace engine {
namespace {

std::once_flag g_collator_once;
icu::Collator* g_collator = nullptr;  // owned for the life of the process

}  // namespace

const icu::Collator* RootCollator() {
  std::call_once(g_collator_once, [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !c) return;  // falls back to code point order
    c->setStrength(icu::Collator::TERTIARY);
    g_collator = c.release();
  });
  return g_collator;
}

namespace {

const icu::Collator* Collator() { return RootCollator(); }

int BytewiseCompare(std::string_view a, std::string_view b) {
  int r = a.compare(b);  // UTF-8 byte order is code point order
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// ---- Rank tables of the simple characters ----

constexpr uint32_t kTableSize = 0x460;  // ASCII .. the basic Cyrillic block

struct Ranks {
  uint8_t primary = 0;   // 2..255; 0 = no key, or a combining mark
  // 1..255 among the simple characters of the same primary; 0 for a character
  // whose order beyond its primary weight the ranks do not hold (ё, й, é: a base
  // letter's primary with a mark's secondary weight).
  uint8_t tertiary = 0;
  // A combining mark (no primary weight; its weights beyond are ICU's to weigh).
  bool mark = false;
  // A contraction begins with it and goes on with a combining mark ("и" and the
  // breve): a text where such a mark, or two marks, follow it has no key.
  bool starter = false;
};

struct KeyTables {
  Ranks plain[kTableSize];
  Ranks folded[kTableSize];  // the ranks of the character's case folding
  // Each starter with a mark a contraction joins to it, (starter << 16 | mark).
  std::vector<uint32_t> joins;
};

// ASCII, the Latin letters with marks of Western and Central European names, Greek
// and the basic Cyrillic block. The Greek ano teleia is left out: canonically the
// middle dot, it would join a contraction with "l", which would then lose its key.
bool Candidate(UChar32 c) {
  return (c >= 0x20 && c < 0x7F) || (c >= 0xC0 && c < 0x180) || (c >= 0x370 && c < 0x460 && c != 0x387);
}

// The combining diacritical marks, as texts kept decomposed write accents.
bool MarkCandidate(UChar32 c) { return c >= 0x300 && c < 0x370; }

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

// True when ICU maps c to exactly one collation element with a primary weight,
// with or without further elements that have none (a mark's secondary weight):
// its primary order is that element's, whatever else decides beyond it.
bool OnePrimary(const icu::RuleBasedCollator& rbc, UChar32 c) {
  std::unique_ptr<icu::CollationElementIterator> it(rbc.createCollationElementIterator(icu::UnicodeString(c)));
  if (!it) return false;
  UErrorCode status = U_ZERO_ERROR;
  int primaries = 0;
  int32_t ce;
  while ((ce = it->next(status)) != icu::CollationElementIterator::NULLORDER && U_SUCCESS(status)) {
    if (ce == 0) continue;
    if (icu::CollationElementIterator::isIgnorable(ce)) continue;
    if (icu::CollationElementIterator::primaryOrder(ce) != 0) ++primaries;
  }
  return U_SUCCESS(status) && primaries == 1;
}

// True when c is a combining mark that ICU maps to elements without a primary
// weight, not all of them ignorable.
bool IsMark(const icu::RuleBasedCollator& rbc, UChar32 c) {
  if (u_getIntPropertyValue(c, UCHAR_CANONICAL_COMBINING_CLASS) == 0) return false;
  std::unique_ptr<icu::CollationElementIterator> it(rbc.createCollationElementIterator(icu::UnicodeString(c)));
  if (!it) return false;
  UErrorCode status = U_ZERO_ERROR;
  int weighed = 0;
  int32_t ce;
  while ((ce = it->next(status)) != icu::CollationElementIterator::NULLORDER && U_SUCCESS(status)) {
    if (ce == 0) continue;
    if (icu::CollationElementIterator::primaryOrder(ce) != 0) return false;
    ++weighed;
  }
  return U_SUCCESS(status) && weighed > 0;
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
    // ok: the character has a key; full: its ranks hold its whole order (simple).
    std::vector<bool> ok(kTableSize, false), full(kTableSize, false), mark(kTableSize, false),
        starter(kTableSize, false);
    std::vector<uint32_t> joins;
    for (UChar32 c = 0; c < static_cast<UChar32>(kTableSize); ++c) {
      if (MarkCandidate(c)) mark[static_cast<size_t>(c)] = IsMark(*rbc, c);
      if (!Candidate(c)) continue;
      full[static_cast<size_t>(c)] = OneElement(*rbc, c, &secondary);
      ok[static_cast<size_t>(c)] = full[static_cast<size_t>(c)] || OnePrimary(*rbc, c);
    }
    // No contraction (nor prefix mapping) may be spelled with characters that have
    // keys alone, unless a combining mark follows its first character: then that
    // character is a starter, and a text where a mark follows it has no key.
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
        all = all && c < static_cast<UChar32>(kTableSize) && (ok[static_cast<size_t>(c)] || mark[static_cast<size_t>(c)]);
      }
      if (!all) continue;
      const UChar32 first = s.char32At(0);
      const int32_t second_at = s.moveIndex32(0, 1);
      if (ok[static_cast<size_t>(first)] && second_at < s.length() && mark[static_cast<size_t>(s.char32At(second_at))]) {
        starter[static_cast<size_t>(first)] = true;
        joins.push_back(static_cast<uint32_t>(first) << 16 | static_cast<uint32_t>(s.char32At(second_at)));
        continue;
      }
      for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) {
        ok[static_cast<size_t>(s.char32At(i))] = false;
        mark[static_cast<size_t>(s.char32At(i))] = false;
      }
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
    t->joins = std::move(joins);
    int rank = 1;
    for (size_t g = 0; g < simple.size();) {
      size_t end = g + 1;
      while (end < simple.size() && cmp(*primary, simple[g], simple[end]) == UCOL_EQUAL) ++end;
      if (++rank > 254) break;  // the rest stay without keys
      // The simple characters of the group first, in the collator's order, for
      // their tertiary ranks; the others take the primary rank alone.
      const auto mid = std::stable_partition(simple.begin() + static_cast<ptrdiff_t>(g),
                                             simple.begin() + static_cast<ptrdiff_t>(end),
                                             [&](UChar32 c) { return full[static_cast<size_t>(c)]; });
      const size_t end_full = static_cast<size_t>(mid - simple.begin());
      std::stable_sort(simple.begin() + static_cast<ptrdiff_t>(g), mid,
                       [&](UChar32 a, UChar32 b) { return cmp(*coll, a, b) == UCOL_LESS; });
      int tertiary = 1;
      for (size_t k = g; k < end_full && tertiary <= 254; ++k) {
        if (k > g && cmp(*coll, simple[k - 1], simple[k]) != UCOL_EQUAL) ++tertiary;
        if (tertiary > 254) break;
        t->plain[simple[k]] = Ranks{static_cast<uint8_t>(rank), static_cast<uint8_t>(tertiary)};
      }
      for (size_t k = end_full; k < end; ++k) t->plain[simple[k]] = Ranks{static_cast<uint8_t>(rank), 0};
      g = end;
    }
    for (size_t c = 0; c < kTableSize; ++c) {
      if (mark[c]) t->plain[c] = Ranks{0, 0, true, false};
      if (t->plain[c].primary) t->plain[c].starter = starter[c];
    }
    // A character folds to one simple character, or has no key under folding.
    for (UChar32 c = 0; c < static_cast<UChar32>(kTableSize); ++c) {
      if (!t->plain[c].primary && !t->plain[c].mark) continue;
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

// True when a contraction joins `mark` to `starter`.
bool Joins(uint32_t starter, uint32_t mark) {
  const std::vector<uint32_t>& j = Tables()->joins;
  return std::find(j.begin(), j.end(), starter << 16 | mark) != j.end();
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
  bool full = true;  // every character simple
  uint32_t starter = 0;  // the last character, or the one before the marks since, when a starter
  int marks = 0;         // the marks since
  for (size_t i = 0; i < s.size();) {
    const uint32_t c = codec::NextCodePoint(s, &i);
    if (c >= kTableSize) return kNoCollationKey;
    const Ranks& r = tab[c];
    if (r.mark) {
      // No primary. After a starter, a contraction may take the mark, or the second
      // of two marks (skipping the first).
      if (starter && (++marks > 1 || Joins(starter, c))) return kNoCollationKey;
      full = false;
      continue;
    }
    if (!r.primary) return kNoCollationKey;
    full = full && r.tertiary != 0;
    starter = r.starter ? c : 0;
    marks = 0;
    put(r.primary);
  }
  put(1);  // the end of the primaries: a shorter text sorts first
  if (!full) {
    // A mark's secondary weight comes next, above the common one of every simple
    // text with the same primaries: 0xFF outranks any tertiary rank, and the key
    // ends incomplete, so that equal keys are compared in full.
    while (n < 8) put(0xFF);
    return key;
  }
  for (size_t i = 0; i < s.size() && n < 8;) put(tab[codec::NextCodePoint(s, &i)].tertiary);
  return key;  // the rest, if any, is the terminating zero
}

uint64_t PrimaryKeyAfter(std::string_view s, size_t skip, bool fold) {
  const Ranks* tab = RankTable(fold);
  uint64_t key = 0;
  int n = 0;
  size_t seen = 0;
  for (size_t i = 0; i < s.size() && n < 8;) {
    const uint32_t c = codec::NextCodePoint(s, &i);
    assert(c < kTableSize && (tab[c].primary || tab[c].mark));
    const uint8_t p = tab[c].primary;
    if (p == 0 || seen++ < skip) continue;  // a mark has none
    key |= uint64_t{p} << (8 * (7 - n++));
  }
  if (n < 8) key |= uint64_t{1} << (8 * (7 - n));
  return key;
}

size_t PrimaryCount(std::string_view s, bool fold) {
  const Ranks* tab = RankTable(fold);
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    const uint32_t c = codec::NextCodePoint(s, &i);
    assert(c < kTableSize && (tab[c].primary || tab[c].mark));
    n += tab[c].primary != 0;
  }
  return n;
}

namespace {

// The length of the bytes a and b begin with alike, eight at a time.
size_t CommonPrefix(std::string_view a, std::string_view b) {
  const size_t shorter = std::min(a.size(), b.size());
  size_t n = 0;
  for (; n + 8 <= shorter; n += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + n, 8);
    std::memcpy(&y, b.data() + n, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little)
        return n + static_cast<size_t>(std::countr_zero(x ^ y)) / 8;
      break;
    }
  }
  while (n < shorter && a[n] == b[n]) ++n;
  return n;
}

}  // namespace

int CollateSimpleQuick(std::string_view a, std::string_view b, bool fold) {
  // Characters with keys map to one primary each and take part in no contraction:
  // a common run of whole characters weighs the same on both sides at every
  // level, so the texts compare as what follows it (names in order share long ones).
  const size_t common = CommonPrefix(a, b);
  if (common == a.size() && common == b.size()) return 0;
  // Back to the start of a character. Where one text ends, its last character is
  // whole, and so is the other's at the same place.
  size_t start = common;
  while (start > 0 && start < a.size() && (static_cast<unsigned char>(a[start]) & 0xC0) == 0x80) --start;
  a.remove_prefix(start);
  b.remove_prefix(start);
  const Ranks* tab = RankTable(fold);
  // The next primary rank, past combining marks (which have none); 0 at the end.
  auto next_primary = [tab](std::string_view t, size_t* k) -> uint8_t {
    while (*k < t.size())
      if (const uint8_t p = tab[codec::NextCodePoint(t, k)].primary; p != 0) return p;
    return 0;
  };
  size_t i = 0, j = 0;
  for (;;) {
    const uint8_t x = next_primary(a, &i), y = next_primary(b, &j);
    if (x != y) return x < y ? -1 : 1;  // a text that ends first sorts first
    if (x == 0) break;
  }
  // Equal primaries. The ranks decide beyond them only when every character is
  // simple (then both texts have as many); a mark's weight is ICU's to weigh.
  i = j = 0;
  int r = 0;
  while (i < a.size() && j < b.size()) {
    const uint8_t x = tab[codec::NextCodePoint(a, &i)].tertiary, y = tab[codec::NextCodePoint(b, &j)].tertiary;
    if (x == 0 || y == 0) return kCollateUndecided;
    if (r == 0 && x != y) r = x < y ? -1 : 1;
  }
  if (i < a.size() || j < b.size()) return kCollateUndecided;
  return r;
}

bool CollationSimple(std::string_view s, bool fold) {
  const Ranks* tab = RankTable(fold);
  for (size_t i = 0; i < s.size();) {
    const uint32_t c = codec::NextCodePoint(s, &i);
    assert(c < kTableSize && (tab[c].primary || tab[c].mark));
    if (tab[c].tertiary == 0) return false;
  }
  return true;
}

int CollateSimple(std::string_view a, std::string_view b, bool fold) {
  const int r = CollateSimpleQuick(a, b, fold);
  if (r != kCollateUndecided) return r;
  return fold ? CollateUtf8(FoldCase(a), FoldCase(b)) : CollateUtf8(a, b);
}

}  // namespace engine
