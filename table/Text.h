// Small text helpers of the dataset component: letter-case-blind comparison of names
// (the engine's case folding, Cyrillic included), cutting UTF-8 text to a number of
// characters, and splitting ";"-separated lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace table_text {

// Whether a and b are equal when letter case is ignored: the engine's one rule for
// names (engine::SameName, full Unicode case folding). Text that is not valid
// UTF-8 equals only itself.
bool SameText(std::string_view a, std::string_view b);

// The form under which SameText compares: SameText(a, b) iff FoldName(a) ==
// FoldName(b). Valid UTF-8 is case-folded; other text is kept as it is.
std::string FoldName(std::string_view s);

// The text up to its first zero character, and then at most `chars` characters
// (code points). A negative `chars` keeps every character. Never splits a UTF-8
// sequence.
std::string CutText(std::string_view text, int chars);

// Splits "a; b ;c" at ";" and removes blanks around each part. Empty parts are kept.
std::vector<std::string> SplitNames(std::string_view list);

// Removes blanks (spaces and tabs) at both ends.
std::string Trim(std::string_view s);

}  // namespace table_text
