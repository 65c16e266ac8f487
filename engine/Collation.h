// Text order and case folding from ICU: the root collation at tertiary strength
// (letter case significant; Latin and Cyrillic as a reader expects) and full case
// folding. The ICU objects are made at first use, once per process.
#pragma once

#include <string>
#include <string_view>

namespace engine {

// <0, 0, >0 as a sorts before, with or after b. REQUIRES: valid UTF-8.
int CollateUtf8(std::string_view a, std::string_view b);

// Full Unicode case folding of UTF-8 text (ASCII takes a fast path).
// REQUIRES: valid UTF-8.
std::string FoldCase(std::string_view s);

// ASCII letters to lower case; other bytes unchanged.
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace engine
