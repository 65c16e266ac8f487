// Text helpers of the dataset component.
#include "table/Text.h"

#include "engine/Values.h"

namespace table_text {

// The helpers keep no state, and the strings they return are copies that outlive the views passed
// in. Name comparison and folding are left to the engine; cutting, trimming and splitting work on
// bytes.
bool SameText(std::string_view a, std::string_view b) { return engine::SameName(a, b); }

std::string FoldName(std::string_view s) {
  // Checked first, so that only valid UTF-8 reaches FoldCase.
  if (!engine::codec::IsValidUtf8(s)) return std::string(s);
  return engine::FoldCase(s);
}

std::string CutText(std::string_view text, int chars) {
  size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  if (chars < 0) return std::string(text);
  int seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes of the form 10xxxxxx continue a character and are not counted. "éa" is C3 A9 61: with
    // chars = 1 the cut falls at i = 2, after the whole "é".
    if ((c & 0xC0) != 0x80) {  // a character starts here
      if (seen == chars) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

std::vector<std::string> SplitNames(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t semi = list.find(';', start);
    out.push_back(Trim(list.substr(start, semi == std::string_view::npos ? std::string_view::npos
                                                                          : semi - start)));
    // The last part is stored before the loop ends, so "a;" gives "a" and "", and an empty list
    // gives one empty part.
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

}  // namespace table_text
