// Decoding of XML text and excerpts for messages (see XmlText.h).
#include "engine/xml/XmlText.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "engine/util/Codec.h"

namespace engine::xmltext {

std::string_view ValueDecoder::Decode(std::string_view raw) {
  bad_reference_ = false;
  size_t k = 0;
  while (k < raw.size() && raw[k] != '&' && raw[k] != '\t' && raw[k] != '\n' && raw[k] != '\r') ++k;
  // The caller's own view comes back uncopied here, so the result lives only as long as the bytes
  // behind `raw`.
  if (k == raw.size()) return raw;
  text_.assign(raw.data(), k);
  for (; k < raw.size(); ++k) {
    const char c = raw[k];
    if (c == '\r') {
      text_.push_back(' ');
      if (k + 1 < raw.size() && raw[k + 1] == '\n') ++k;
    } else if (c == '\t' || c == '\n') {
      text_.push_back(' ');
    } else if (c == '&') {
      // Reference returns the bytes it consumed, and the loop's ++k steps over the last of them:
      // "&lt;" gives 4, k moves 3 here.
      k += Reference(raw.substr(k)) - 1;
    } else {
      text_.push_back(c);
    }
  }
  return text_;
}

size_t ValueDecoder::Reference(std::string_view r) {
  // The longest reference we know, "&#x10FFFF;", has 10 bytes: looking no further
  // keeps a value full of '&' linear.
  const size_t semi = r.substr(0, 12).find(';');
  // At least 2, so that body[0] exists below; "&;" stays as written.
  if (semi != std::string_view::npos && semi >= 2) {
    std::string_view body = r.substr(1, semi - 1);
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [n, c] : kNamed)
      if (body == n) {
        text_.push_back(c);
        return semi + 1;
      }
    if (body[0] == '#' && body.size() >= 2 && body.size() <= 10) {
      const bool hex = body[1] == 'x';
      std::string_view digits = body.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      auto res = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // Every byte must be a digit: "&#12a;" stops at the 'a' and is kept literally. A well-formed
      // number that names no character, such as "&#xD800;", is consumed without output and only
      // sets the flag.
      if (!digits.empty() && res.ptr == digits.data() + digits.size()) {
        if (res.ec != std::errc() || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) bad_reference_ = true;
        else codec::AppendCodePoint(&text_, cp);
        return semi + 1;
      }
    }
  }
  // Only the '&' is consumed, so Decode goes on with the next byte as ordinary text and "&foo;"
  // comes out whole.
  text_.push_back('&');
  return 1;
}


std::string Excerpt(std::string_view s) {
  // Words returned here must not begin with a quote mark: Tag tells them from a quoted name by the
  // first character.
  if (!codec::IsValidUtf8(s)) return "a text that is not valid UTF-8";
  // A message is text for a person: a zero character would end it where it stands.
  if (s.find('\0') != std::string_view::npos) return "a text that holds a zero character";
  size_t cut = codec::PrefixBytes(s, 32);
  return cut < s.size() ? Quote(s.substr(0, cut)) + "..." : Quote(s);
}

std::string Tag(std::string_view name) {
  std::string e = Excerpt(name);
  return e.front() == '\'' ? "<" + e.substr(1, e.size() - 2) + ">" : e;
}

}  // namespace engine::xmltext
