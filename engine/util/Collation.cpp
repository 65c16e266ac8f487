// ICU collation and case folding behind the index order and case-insensitive
// search, and the collation keys of simple texts (Collation.h).
#include "engine/util/Collation.h"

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

namespace {

// ---- Sort keys from collation elements ----
//
// A text's sort key is made from its collation elements (64 bits each: primary 32,
// secondary 16, tertiary 16) level by level, as ICU makes its own: every nonzero
// primary, 01, every nonzero secondary, 01, every nonzero tertiary (its case and
// quaternary bits cleared, as at tertiary strength), each weight written as its
// bytes up to the last nonzero one. ICU's weights hold no byte 00 or 01 before
// their end and none is the beginning of another, so that comparing two such keys
// as bytes compares their weights level by level: ICU's order. (ICU's own keys also
// compress runs of common weights, which changes their bytes, not their order.)
//
// A text's elements are those of its characters one after the other, except where
// a contraction joins characters ("l·", "и" with a combining breve, Thai vowels
// before consonants), a character's elements depend on the one before it, or full
// case folding makes more than one character of one. Those texts are weighed by
// ICU whole (CollationElementIterator); every other text of the Basic Multilingual
// Plane takes its characters' elements from a table made from ICU's own data, a
// block of 256 characters at a time, at the block's first use.

enum CeFlags : uint8_t {
  kStarter = 1,      // a contraction begins with it
  kWhole = 2,        // a text with it is weighed by ICU whole
  kMark = 4,         // its canonical combining class is not 0: a contraction may skip it
  kFoldExpands = 8,  // full case folding makes more than its simple folding
};

struct CeEntry {
  uint32_t at = 0;     // its first element in the block's list
  uint8_t count = 0;   // its elements
  uint8_t flags = 0;   // CeFlags
  uint16_t folded = 0; // its simple case folding
};

struct CeBlock {
  CeEntry entry[256];
  std::vector<uint64_t> ces;
};

// What the tables need from ICU beyond a character's elements: the collator's
// rules, its contractions (each starter with the characters that may follow it in
// one) and the characters whose elements depend on the one before.
struct CeSource {
  const icu::RuleBasedCollator* rbc = nullptr;
  std::vector<uint64_t> pairs;  // (starter << 32 | second character), sorted
  std::vector<UChar32> whole;   // sorted
};

// The 64-bit elements of what `it` iterates over, given to sink(ce). ICU's iterator
// gives each element as one or two 32-bit halves (the second marked 0xC0 in its
// low byte): the primary's high half, the secondary's and tertiary's high bytes;
// then the primary's low half, the secondary's low byte and the tertiary's low bits.
template <class Sink>
bool ForEachElement(icu::CollationElementIterator& it, Sink sink) {
  UErrorCode status = U_ZERO_ERROR;
  uint64_t ce = 0;
  bool have = false;
  for (;;) {
    const int32_t v = it.next(status);
    if (U_FAILURE(status)) return false;
    if (v == icu::CollationElementIterator::NULLORDER) break;
    const auto u = static_cast<uint32_t>(v);
    if (have && (u & 0xC0) == 0xC0) {
      ce |= uint64_t{u >> 16} << 32 | uint64_t{(u >> 8) & 0xFF} << 16 | (u & 0x3F);
      continue;
    }
    if (have && ce != 0) sink(ce);
    ce = uint64_t{u & 0xFFFF0000u} << 32 | uint64_t{(u >> 8) & 0xFF} << 24 | uint64_t{u & 0xFF} << 8;
    have = true;
  }
  if (have && ce != 0) sink(ce);
  return true;
}

// Null where the collator is not rule-based (no elements to weigh by).
const CeSource* Source() {
  static std::once_flag once;
  static CeSource* source = nullptr;  // owned for the life of the process
  std::call_once(once, [] {
    const auto* rbc = dynamic_cast<const icu::RuleBasedCollator*>(Collator());
    if (!rbc) return;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet contractions, with_prefixes, expansions;
    ucol_getContractionsAndExpansions(rbc->toUCollator(), contractions.toUSet(), nullptr, false, &status);
    ucol_getContractionsAndExpansions(rbc->toUCollator(), with_prefixes.toUSet(), expansions.toUSet(), true,
                                      &status);
    if (U_FAILURE(status)) return;
    auto s = std::make_unique<CeSource>();
    s->rbc = rbc;
    auto each = [](const icu::UnicodeSet& set, auto f) {
      icu::UnicodeSetIterator it(set);
      while (it.next())
        if (it.isString()) f(it.getString());
    };
    each(contractions, [&](const icu::UnicodeString& c) {
      if (c.countChar32() < 2) return;
      const UChar32 first = c.char32At(0);
      s->pairs.push_back(uint64_t(static_cast<uint32_t>(first)) << 32 |
                         static_cast<uint32_t>(c.char32At(c.moveIndex32(0, 1))));
    });
    // A prefix mapping: every character of it sends its texts to ICU.
    each(with_prefixes, [&](const icu::UnicodeString& c) {
      if (contractions.contains(c)) return;
      for (int32_t i = 0; i < c.length(); i = c.moveIndex32(i, 1)) s->whole.push_back(c.char32At(i));
    });
    std::sort(s->pairs.begin(), s->pairs.end());
    std::sort(s->whole.begin(), s->whole.end());
    source = s.release();
  });
  return source;
}

// The block of the characters hi * 256 .. hi * 256 + 255, made at its first use.
const CeBlock* Block(uint32_t hi, const CeSource& source) {
  static std::atomic<const CeBlock*> blocks[256];
  const CeBlock* b = blocks[hi].load(std::memory_order_acquire);
  if (b) return b;
  static std::mutex mu;
  static std::unique_ptr<icu::CollationElementIterator> it;
  std::lock_guard lock(mu);
  b = blocks[hi].load(std::memory_order_relaxed);
  if (b) return b;
  if (!it) {
    it.reset(source.rbc->createCollationElementIterator(icu::UnicodeString()));
    if (!it) return nullptr;
  }
  auto block = std::make_unique<CeBlock>();
  for (uint32_t lo = 0; lo < 256; ++lo) {
    const auto c = static_cast<UChar32>(hi << 8 | lo);
    CeEntry& e = block->entry[lo];
    e.folded = static_cast<uint16_t>(c);
    if (U_IS_SURROGATE(c)) {
      e.flags = kWhole;
      continue;
    }
    UErrorCode status = U_ZERO_ERROR;
    it->setText(icu::UnicodeString(c), status);
    e.at = static_cast<uint32_t>(block->ces.size());
    if (U_FAILURE(status) || !ForEachElement(*it, [&](uint64_t ce) { block->ces.push_back(ce); }) ||
        block->ces.size() - e.at > 255) {
      block->ces.resize(e.at);
      e.flags = kWhole;
      continue;
    }
    e.count = static_cast<uint8_t>(block->ces.size() - e.at);
    const auto starter = std::lower_bound(source.pairs.begin(), source.pairs.end(), uint64_t(hi << 8 | lo) << 32);
    if (starter != source.pairs.end() && *starter >> 32 == (hi << 8 | lo)) e.flags |= kStarter;
    if (std::binary_search(source.whole.begin(), source.whole.end(), c)) e.flags |= kWhole;
    if (u_getIntPropertyValue(c, UCHAR_LEAD_CANONICAL_COMBINING_CLASS) != 0) e.flags |= kMark;
    const UChar32 simple = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    icu::UnicodeString full(c);
    full.foldCase(U_FOLD_CASE_DEFAULT);
    if (simple > 0xFFFF || full != icu::UnicodeString(simple)) e.flags |= kFoldExpands;
    else e.folded = static_cast<uint16_t>(simple);
  }
  b = block.release();
  blocks[hi].store(b, std::memory_order_release);
  return b;
}

// True when a contraction may begin with `starter` and go on with `next`.
bool Continues(const CeSource& source, uint32_t starter, uint32_t next) {
  return std::binary_search(source.pairs.begin(), source.pairs.end(), uint64_t{starter} << 32 | next);
}

// The bytes of one level of a key: on the stack for a name, on the heap beyond.
class LevelBytes {
 public:
  void Put(uint8_t b) {
    if (n_ < kSmall) {
      small_[n_++] = static_cast<char>(b);
      return;
    }
    if (n_ == kSmall) big_.assign(small_, kSmall);
    big_.push_back(static_cast<char>(b));
    ++n_;
  }
  std::string_view View() const { return n_ <= kSmall ? std::string_view(small_, n_) : std::string_view(big_); }
  void Clear() {
    n_ = 0;
    big_.clear();
  }

 private:
  static constexpr size_t kSmall = 192;
  char small_[kSmall];
  size_t n_ = 0;
  std::string big_;
};

// A text's key as its elements are given, level by level.
class KeyWriter {
 public:
  void Add(uint64_t ce) {
    const auto p = static_cast<uint32_t>(ce >> 32);
    if (p != 0) {
      primary_.Put(static_cast<uint8_t>(p >> 24));
      if (p & 0xFFFFFF) {
        primary_.Put(static_cast<uint8_t>(p >> 16));
        if (p & 0xFFFF) {
          primary_.Put(static_cast<uint8_t>(p >> 8));
          if (p & 0xFF) primary_.Put(static_cast<uint8_t>(p));
        }
      }
    }
    const auto lower = static_cast<uint32_t>(ce);
    Weight16(&secondary_, lower >> 16);
    Weight16(&tertiary_, lower & 0x3F3F);
  }
  void Clear() {
    primary_.Clear();
    secondary_.Clear();
    tertiary_.Clear();
  }
  void AppendTo(std::string* out) const {
    const std::string_view p = primary_.View(), s = secondary_.View(), t = tertiary_.View();
    out->reserve(out->size() + p.size() + s.size() + t.size() + 2);
    out->append(p);
    out->push_back('\x01');
    out->append(s);
    out->push_back('\x01');
    out->append(t);
  }

 private:
  static void Weight16(LevelBytes* level, uint32_t w) {
    if (w == 0) return;
    level->Put(static_cast<uint8_t>(w >> 8));
    if (w & 0xFF) level->Put(static_cast<uint8_t>(w));
  }
  LevelBytes primary_, secondary_, tertiary_;
};

// The elements of `s` (folded when `fold`) from the tables, or false where ICU
// must weigh the text whole.
bool TableElements(std::string_view s, bool fold, const CeSource& source, KeyWriter* w) {
  uint32_t prev = 0;
  uint8_t prev_flags = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t c = codec::NextCodePoint(s, &i);
    if (c > 0xFFFF) return false;
    const CeBlock* b = Block(c >> 8, source);
    if (!b) return false;
    const CeEntry* e = &b->entry[c & 0xFF];
    if (fold && (e->flags & kFoldExpands)) return false;
    if (fold && e->folded != c) {
      c = e->folded;
      b = Block(c >> 8, source);
      if (!b) return false;
      e = &b->entry[c & 0xFF];
    }
    if (e->flags & kWhole) return false;
    if ((prev_flags & kStarter) && ((e->flags & kMark) || Continues(source, prev, c))) return false;
    for (uint32_t k = 0; k < e->count; ++k) w->Add(b->ces[e->at + k]);
    prev = c;
    prev_flags = e->flags;
  }
  return true;
}

// The elements of `s` (folded when `fold`) as ICU weighs the whole text.
bool IcuElements(std::string_view s, bool fold, const CeSource& source, KeyWriter* w) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (fold) u.foldCase(U_FOLD_CASE_DEFAULT);
  std::unique_ptr<icu::CollationElementIterator> it(source.rbc->createCollationElementIterator(u));
  return it && ForEachElement(*it, [&](uint64_t ce) { w->Add(ce); });
}

// ICU's own sort key, for a collator that is not rule-based.
void AppendIcuSortKey(const icu::Collator& c, std::string_view s, bool fold, std::string* out) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (fold) u.foldCase(U_FOLD_CASE_DEFAULT);
  const size_t at = out->size();
  out->resize(at + 64);
  int32_t need = c.getSortKey(u, reinterpret_cast<uint8_t*>(out->data() + at), 64);
  if (need > 64) {
    out->resize(at + static_cast<size_t>(need));
    need = c.getSortKey(u, reinterpret_cast<uint8_t*>(out->data() + at), need);
  }
  // Without the terminating zero: a key that ends first sorts first.
  out->resize(at + static_cast<size_t>(need > 0 ? need - 1 : 0));
}

}  // namespace

void AppendSortKey(std::string_view s, bool fold, std::string* out) {
  CONTACTS_ASSERT_EXPENSIVE(codec::IsValidUtf8(s));
  const icu::Collator* c = Collator();
  if (!c) {
    out->append(fold ? FoldCase(s) : std::string(s));
    return;
  }
  const CeSource* source = Source();
  if (!source) {
    AppendIcuSortKey(*c, s, fold, out);
    return;
  }
  KeyWriter w;
  if (!TableElements(s, fold, *source, &w)) {
    w.Clear();
    // ICU fails only where it finds no memory: a key of another form would
    // misplace the text among the others.
    if (!IcuElements(s, fold, *source, &w)) throw std::bad_alloc();
  }
  w.AppendTo(out);
}

}  // namespace engine
