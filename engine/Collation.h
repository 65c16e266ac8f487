// Text order and case folding from ICU: the root collation at tertiary strength
// (letter case significant; Latin and Cyrillic as a reader expects) and full case
// folding. The ICU objects are made at first use, once per process.
//
// Collation keys let an index compare bytes instead of calling ICU. Most texts
// of a contact table are made of "simple" characters: ASCII and basic Cyrillic
// characters that the collation maps to one element with a primary weight and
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

namespace engine {

// <0, 0, >0 as a sorts before, with or after b. REQUIRES: valid UTF-8.
int CollateUtf8(std::string_view a, std::string_view b);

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

// ---- Collation keys ---------------------------------------------------------------

// The key of a text with a character that is not simple (or of any text when
// ICU gave no collator): such texts are compared with CollateUtf8.
inline constexpr uint64_t kNoCollationKey = ~uint64_t{0};

// The key of `s` (of FoldCase(s) when `fold`), or kNoCollationKey. Never 0: 0 is
// left for a missing value, which sorts first. REQUIRES: valid UTF-8.
uint64_t CollationKey(std::string_view s, bool fold);

// True when a key holds its text's whole order: two equal complete keys mean
// equal texts in the collation.
inline bool CollationKeyComplete(uint64_t key) { return (key & 0xFF) == 0; }

// The collation order of two texts that both have keys (CollationKey(., fold) !=
// kNoCollationKey): the same result as CollateUtf8 (of the folded texts when
// `fold`), without ICU.
int CollateSimple(std::string_view a, std::string_view b, bool fold);

}  // namespace engine
