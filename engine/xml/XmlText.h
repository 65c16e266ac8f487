// Text in an XML packet as the reader takes it: attribute values and text between
// elements decoded as XML reads them, and short excerpts of such text for
// messages. Shared by the reader of the packet's head (XmlHead.cpp) and the row
// scanner (XmlRows.cpp), so a reference means the same wherever it stands.
#pragma once

#include <string>
#include <string_view>

#include "engine/util/Codec.h"

namespace engine::xmltext {

// XML's whitespace: blank, tab, line feed, carriage return.
inline bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Decodes the text of an attribute value or between elements as XML reads it: the
// five predefined entities and character references are replaced, a literal tab,
// line feed or carriage return (a CR LF pair counting once) becomes a blank, and an
// unknown entity stays as written. A zero character by reference is decoded like
// any other (the checks after it refuse it by name).
class ValueDecoder {
 public:
  // The text `raw` stands for: `raw` itself when it holds nothing to replace,
  // otherwise a buffer of the decoder's own. Valid until the next call.
  std::string_view Decode(std::string_view raw);
  // True iff the last text decoded held a reference whose number names no
  // character (above U+10FFFF or a surrogate), which makes the document malformed.
  bool bad_reference() const { return bad_reference_; }

 private:
  // Appends what the reference at r[0] ('&') stands for; returns its length (1 and
  // the '&' itself when it is not one we know).
  size_t Reference(std::string_view r);

  std::string text_;
  bool bad_reference_ = false;
};

using codec::Quote;
// A value quoted for a message: at most 32 characters, never invalid UTF-8 nor a
// zero character (such a text is named by words instead).
std::string Excerpt(std::string_view s);
// An element name for a message: "<name>", or Excerpt's words for invalid UTF-8.
std::string Tag(std::string_view name);

}  // namespace engine::xmltext
