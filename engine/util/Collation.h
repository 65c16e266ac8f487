// Text order and case folding from ICU: the root collation at tertiary strength
// (letter case significant; Latin and Cyrillic as a reader expects) and full case
// folding. The ICU objects are made at first use, once per process.
//
// Collation keys let an index compare bytes instead of calling ICU. Most texts
// of a contact table are made of "simple" characters: ASCII, Greek and basic
// Cyrillic characters that the collation maps to one element with a primary weight and
// the common secondary weight, and that take part in no contraction. For such a
// text the collation order is: the sequence of the characters' primary ranks,
// then the sequence of their tertiary ranks (both taken from ICU at first use).
// CollationKey packs that sequence, as primary ranks, 0x01, tertiary ranks,
// 0x00, into 8 big-endian bytes (cut after 8), so that comparing two keys as
// integers gives their texts' order whenever the keys differ.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/Values.h"

namespace engine {

// <0, 0, >0 as a sorts before, with or after b. REQUIRES: valid UTF-8.
int CollateUtf8(std::string_view a, std::string_view b);

// ---- Collation keys ---------------------------------------------------------------

// The key of a text with a character that has no key (or of any text when ICU
// gave no collator): such texts are compared with CollateUtf8. A character has a
// key when ICU gives it one primary weight: the simple ones (one collation
// element of the common secondary weight: ASCII, most Cyrillic letters) and the
// letters that are a base letter with a mark (ё, й, é, ά, ł's kin) among ASCII, the
// Latin letters of Europe, Greek and basic Cyrillic; a combining mark (as texts kept
// decomposed write accents) has none, but leaves its text a key, except where a
// contraction may join it to the letter before (the breve after "и"). The key holds the
// first eight primary ranks, then, when there is room, the end of them and, for a
// text of simple characters only, their tertiary ranks.
inline constexpr uint64_t kNoCollationKey = ~uint64_t{0};

// The key of `s` (of FoldCase(s) when `fold`), or kNoCollationKey. Never 0: 0 is
// left for a missing value, which sorts first. REQUIRES: valid UTF-8.
uint64_t CollationKey(std::string_view s, bool fold);

// The eight primary ranks that follow the first `skip` (a combining mark has
// none), then 1 when the text ends within them, as an integer that orders texts
// whose first `skip` primaries are equal: where two differ, the one with the
// lower value sorts first; where they are equal, CollateSimple decides.
// REQUIRES: CollationKey(s, fold) != kNoCollationKey.
uint64_t PrimaryKeyAfter(std::string_view s, size_t skip, bool fold);

// The primary ranks of `s`: its characters that are not combining marks.
// REQUIRES: `s` is the beginning of a text with a key, cut between characters.
size_t PrimaryCount(std::string_view s, bool fold);

// True when a key holds its text's whole order: two equal complete keys mean
// equal texts in the collation.
inline bool CollationKeyComplete(uint64_t key) { return (key & 0xFF) == 0; }

// The collation order of two texts that both have keys (CollationKey(., fold) !=
// kNoCollationKey): the same result as CollateUtf8 (of the folded texts when
// `fold`), without ICU unless their primaries are equal and a mark's weight must
// decide.
int CollateSimple(std::string_view a, std::string_view b, bool fold);

// CollateSimple without ICU: kCollateUndecided where CollateSimple would ask ICU
// (equal primaries, and a character whose order beyond them the ranks do not
// hold). REQUIRES: as CollateSimple.
inline constexpr int kCollateUndecided = 2;
int CollateSimpleQuick(std::string_view a, std::string_view b, bool fold);

// True when every character of `s` (of FoldCase(s) when `fold`) is simple: its
// ranks hold its whole order, so that CollateSimpleQuick decides between two such
// texts. REQUIRES: CollationKey(s, fold) != kNoCollationKey.
bool CollationSimple(std::string_view s, bool fold);

// ---- Sort keys ----------------------------------------------------------------------

// Appends the sort key of `s` (of FoldCase(s) when `fold`) to *out: its collation
// elements level by level, as ICU's sort key holds them. Two texts' sort keys
// compared as bytes (CompareSortKeys) give CollateUtf8's order of the texts (of the
// folded texts when `fold`), equality included, whatever their script: the one
// comparison for texts the keys above cannot order. The elements of a text of the
// Basic Multilingual Plane come from tables made from ICU's data, without asking
// ICU, unless a contraction may join its characters; other texts are weighed by
// ICU. Where ICU gave no collator, the sort key is the text's own bytes
// (CollateUtf8 then compares code points). Safe to call from several threads at
// once. REQUIRES: valid UTF-8.
void AppendSortKey(std::string_view s, bool fold, std::string* out);

// <0, 0, >0 as sort key a sorts before, with or after b.
inline int CompareSortKeys(std::string_view a, std::string_view b) {
  const int r = a.compare(b);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// The first eight bytes of a sort key as a big-endian integer (zeros past its end):
// where two heads differ, they order their keys as CompareSortKeys does.
inline uint64_t SortKeyHead(std::string_view key) {
  uint64_t h = 0;
  for (size_t i = 0; i < 8; ++i) h = h << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
  return h;
}

}  // namespace engine
