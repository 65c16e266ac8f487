// The two XML forms of a data packet: reader and writer.
//
// An annotated example (form 2; form 1 differs only as noted below):
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <tablepacket version="1" readonly="false" nextautoinc="4">
//     version      always 1; anything else is refused.
//     readonly     "true" or "false": the data's own read-only flag.
//     nextautoinc  optional; the value the next auto-increment field gets (at least
//                  one above every value the table has held, so values are never
//                  reused after a delete, a save and a load). Between 1 and 2^31.
//   <fields>
//     <field name="ID" type="int32" attrs="readonly autoinc"/>
//     <field name="Name" type="string" size="20"/>
//     <field name="Phone" type="string" size="20" attrs="fixed"/>
//       type   string int8 int16 int32 int64 float64 boolean date time datetime bytes
//       size   characters (not bytes), string fields only, 1 to 8192
//       attrs  blank-separated words: readonly required hidden link fixed autoinc
//              (autoinc only on int32, fixed only on string)
//   </fields>
//   <params>                                       optional
//     <param name="DISABLE_INSERTS" type="boolean" value="true"/>
//     <param name="ORIGIN" field="1" type="string" value="CONTACTS.NAME"/>
//       field  optional: the position of the field the parameter belongs to;
//              without it the parameter belongs to the table
//       type   boolean (true/false), integer (decimal), string
//   </params>
//   <indexes>                                      optional
//     <index name="iName" unique="false">
//       <key field="1" descending="false" caseinsensitive="false"/>
//     </index>                                     1 to 16 keys; field = position
//   </indexes>
//   <rows>
//     <row c0="1" c1="Ann" c2="555-0100"/>
//     <row c0="2" c1="Bob"/>                       no c2: Phone has no value,
//     <row c0="3" c1="" c2=""/>                    which differs from an empty text
//   </rows>
//   </tablepacket>
//
// Values as text: integers in decimal; float64 the shortest text that reads back
// the same; boolean true/false; date YYYY-MM-DD; time HH:MM:SS.mmm; datetime
// YYYY-MM-DDTHH:MM:SS.mmm; bytes in lower-case hex; string as it is.
// Rows stand in the order of the index that was active when the packet was written.
//
// Form 1 is pure ASCII and declared as US-ASCII: every character above U+007F is
// written as a decimal character reference (&#1040;). Form 2 is UTF-8, declared so.
// In both forms the characters & < > " and every control character are written as
// references, so tabs and line breaks inside values survive attribute normalisation.
//
// The reader takes both forms (and any mix): it never expands entities, refuses a
// document type declaration, reads references the same way in every part of the
// packet (so a zero character by reference reaches the checks, which refuse it
// in a name, a parameter or a value alike), and it refuses, with the place of the fault, anything that is not exactly
// this shape: another root element, unknown or repeated attributes, unknown types
// or attribute words, values that do not parse for their type, texts longer than
// their field, invalid UTF-8.
#include <pugixml.hpp>

#include <array>
#include <charconv>
#include <memory>
#include <cstring>

#include "engine/Codec.h"
#include "engine/Packets.h"

namespace engine {

namespace {

// ---- Reading -----------------------------------------------------------------------

std::string Quote(std::string_view s) { return "'" + std::string(s) + "'"; }

// The words of a field's attrs attribute and the bits they stand for.
constexpr std::pair<const char*, uint32_t> kAttrWords[] = {
    {"readonly", kReadOnly}, {"required", kRequired}, {"hidden", kHidden},
    {"link", kLink},         {"fixed", kFixed},       {"autoinc", kAutoInc}};

bool IsText(pugi::xml_node c) { return c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata; }

// Text of an attribute value or between elements, read as XML reads it: the five
// predefined entities and character references are replaced, a literal tab, line
// feed or carriage return (a CR LF pair counting once) becomes a blank, and an
// unknown entity stays as written. The rows and every other part of a packet are
// read by this one decoder, so a reference means the same wherever it stands (a
// zero character included, which the checks after it refuse by name).
class ValueDecoder {
 public:
  // The text `raw` stands for; valid until the next call.
  std::string_view Decode(std::string_view raw) {
    bad_reference_ = false;
    size_t k = 0;
    while (k < raw.size() && raw[k] != '&' && raw[k] != '\t' && raw[k] != '\n' && raw[k] != '\r') ++k;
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
        k += Reference(raw.substr(k)) - 1;
      } else {
        text_.push_back(c);
      }
    }
    return text_;
  }
  // True iff the last text decoded held a number that names no character, which
  // makes the document malformed.
  bool bad_reference() const { return bad_reference_; }

 private:
  // Appends what the reference at r[0] ('&') stands for; returns its length (1 and
  // the '&' itself when it is not one we know).
  size_t Reference(std::string_view r) {
    // The longest reference we know, "&#x10FFFF;", has 10 bytes: looking no further
    // keeps a value full of '&' linear.
    const size_t semi = r.substr(0, 12).find(';');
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
        if (!digits.empty() && res.ptr == digits.data() + digits.size()) {
          if (res.ec != std::errc() || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) bad_reference_ = true;
          else codec::AppendCodePoint(&text_, cp);
          return semi + 1;
        }
      }
    }
    text_.push_back('&');
    return 1;
  }

  std::string text_;
  bool bad_reference_ = false;
};

// True for text that is only whitespace (allowed between elements). The parser
// leaves references as written; a reference to a blank counts as one, a reference
// to anything else (the zero character too) does not.
bool IsBlank(pugi::xml_node c) {
  std::string_view text = c.value();
  ValueDecoder decoder;  // holds the decoded text
  if (c.type() == pugi::node_pcdata && text.find('&') != std::string_view::npos) {
    text = decoder.Decode(text);
    if (decoder.bad_reference()) return false;
  }
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// An element name for a message.
std::string Tag(std::string_view name);

// A value quoted for a message: at most 32 characters, never invalid UTF-8.
std::string Excerpt(std::string_view s) {
  if (!codec::IsValidUtf8(s)) return "a text that is not valid UTF-8";
  size_t cut = codec::PrefixBytes(s, 32);
  return cut < s.size() ? Quote(s.substr(0, cut)) + "..." : Quote(s);
}

std::string Tag(std::string_view name) {
  std::string e = Excerpt(name);
  return e.front() == '\'' ? "<" + e.substr(1, e.size() - 2) + ">" : e;
}

// Attribute access with the checks every element shares: each attribute named at
// most once, only the names the element allows, and every value decoded (Check
// first, then the getters).
class Attrs {
 public:
  Attrs(pugi::xml_node node, std::string where) : node_(node), where_(std::move(where)) {}

  // Refuses an attribute outside `allowed`, any attribute given twice and a
  // reference to no character; decodes every value.
  Status Check(std::initializer_list<const char*> allowed) {
    for (pugi::xml_attribute a : node_.attributes()) {
      std::string_view name = a.name();
      bool known = false;
      for (const char* n : allowed)
        if (name == n) known = true;
      if (!known) return Status::BadPacket(where_ + ": unknown attribute " + Excerpt(name));
      for (const auto& seen : values_)
        if (seen.first == name) return Status::BadPacket(where_ + ": attribute " + Excerpt(name) + " is given twice");
      ValueDecoder decoder;
      std::string_view value = decoder.Decode(a.value());
      if (decoder.bad_reference())
        return Status::BadPacket(where_ + ": attribute " + Excerpt(name) + " holds a character reference to no character");
      values_.emplace_back(name, std::string(value));
    }
    return Status::OK();
  }
  // The decoded value, or nullptr when the attribute is absent. REQUIRES: Check passed.
  const std::string* Get(std::string_view name) const {
    for (const auto& [n, v] : values_)
      if (n == name) return &v;
    return nullptr;
  }
  Status Required(const char* name, std::string_view* out) const {
    const std::string* v = Get(name);
    if (!v) return Status::BadPacket(where_ + ": attribute " + Excerpt(name) + " is missing");
    *out = *v;
    return Status::OK();
  }
  Status Bool(const char* name, bool dflt, bool* out) const {
    const std::string* v = Get(name);
    if (!v) {
      *out = dflt;
      return Status::OK();
    }
    std::string_view s = *v;
    if (s == "true")
      *out = true;
    else if (s == "false")
      *out = false;
    else
      return Status::BadPacket(where_ + ": " + name + " must be true or false, not " + Excerpt(s));
    return Status::OK();
  }
  Status Int(const char* name, int64_t lo, int64_t hi, int64_t* out) const {
    std::string_view s;
    if (Status st = Required(name, &s); !st.ok()) return st;
    if (!codec::ParseInt64(s, out) || *out < lo || *out > hi)
      return Status::BadPacket(where_ + ": " + name + " must be a whole number from " + std::to_string(lo) +
                               " to " + std::to_string(hi) + ", not " + Excerpt(s));
    return Status::OK();
  }
  const std::string& where() const { return where_; }

 private:
  pugi::xml_node node_;
  std::string where_;
  std::vector<std::pair<std::string_view, std::string>> values_;  // names point into the document
};

// Exactly the element children of `node`, refusing text and other elements.
Status Children(pugi::xml_node node, const char* child, const std::string& where,
                std::vector<pugi::xml_node>* out) {
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_element) {
      if (std::strcmp(c.name(), child) != 0)
        return Status::BadPacket(where + ": unexpected element <" + std::string(c.name()) + ">");
      out->push_back(c);
    } else if (IsText(c) && !IsBlank(c)) {
      return Status::BadPacket(where + ": unexpected text");
    }
  }
  return Status::OK();
}

Status ParseField(pugi::xml_node node, size_t n, FieldDesc* d) {
  Attrs a(node, "field " + std::to_string(n));
  if (Status s = a.Check({"name", "type", "size", "attrs"}); !s.ok()) return s;
  std::string_view name, type;
  if (Status s = a.Required("name", &name); !s.ok()) return s;
  if (Status s = a.Required("type", &type); !s.ok()) return s;
  d->name = std::string(name);
  if (!TypeFromName(type, &d->type)) return Status::BadPacket(a.where() + ": unknown type " + Excerpt(type));
  if (a.Get("size")) {
    int64_t size = 0;
    if (Status s = a.Int("size", 0, kMaxStringSize, &size); !s.ok()) return s;
    d->size = static_cast<uint32_t>(size);
  }
  d->attrs = 0;
  if (const std::string* words = a.Get("attrs")) {
    std::string_view rest = *words;
    while (!rest.empty()) {
      size_t b = rest.find_first_not_of(' ');
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b);
      size_t e = rest.find(' ');
      std::string_view w = rest.substr(0, e);
      rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
      uint32_t bit = 0;
      for (const auto& [word, b2] : kAttrWords)
        if (w == word) bit = b2;
      if (!bit) return Status::BadPacket(a.where() + ": unknown attribute word " + Excerpt(w));
      d->attrs |= bit;
    }
  }
  return Status::OK();
}

Status ParseParam(pugi::xml_node node, size_t n, size_t field_count, Param* p) {
  Attrs a(node, "param " + std::to_string(n));
  if (Status s = a.Check({"name", "field", "type", "value"}); !s.ok()) return s;
  std::string_view name, type, value;
  if (Status s = a.Required("name", &name); !s.ok()) return s;
  if (Status s = a.Required("type", &type); !s.ok()) return s;
  if (Status s = a.Required("value", &value); !s.ok()) return s;
  if (name.size() > kMaxNameBytes) return Status::BadPacket(a.where() + ": name is too long");
  if (value.size() > kMaxParamTextBytes) return Status::BadPacket(a.where() + ": value is too long");
  p->name = std::string(name);
  p->field = -1;
  if (a.Get("field")) {
    int64_t f = 0;
    if (Status s = a.Int("field", 0, static_cast<int64_t>(field_count) - 1, &f); !s.ok()) return s;
    p->field = static_cast<int>(f);
  }
  if (type == "boolean") {
    bool b = false;
    if (Status s = a.Bool("value", false, &b); !s.ok()) return s;
    p->value = b;
  } else if (type == "integer") {
    int64_t i = 0;
    if (!codec::ParseInt64(value, &i))
      return Status::BadPacket(a.where() + ": value must be a whole number, not " + Excerpt(value));
    p->value = i;
  } else if (type == "string") {
    if (!codec::IsValidUtf8(value)) return Status::BadPacket(a.where() + ": value is not valid UTF-8");
    p->value = std::string(value);
  } else {
    return Status::BadPacket(a.where() + ": unknown type " + Excerpt(type));
  }
  return Status::OK();
}

Status ParseIndex(pugi::xml_node node, size_t n, size_t field_count, IndexDesc* ix) {
  Attrs a(node, "index " + std::to_string(n));
  if (Status s = a.Check({"name", "unique"}); !s.ok()) return s;
  std::string_view name;
  if (Status s = a.Required("name", &name); !s.ok()) return s;
  if (name.size() > kMaxNameBytes) return Status::BadPacket(a.where() + ": name is too long");
  ix->name = std::string(name);
  if (Status s = a.Bool("unique", false, &ix->unique); !s.ok()) return s;
  std::vector<pugi::xml_node> keys;
  if (Status s = Children(node, "key", a.where(), &keys); !s.ok()) return s;
  if (keys.size() > kMaxIndexFields) return Status::BadPacket(a.where() + ": more than 16 keys");
  for (size_t k = 0; k < keys.size(); ++k) {
    Attrs ka(keys[k], a.where() + ", key " + std::to_string(k));
    if (Status s = ka.Check({"field", "descending", "caseinsensitive"}); !s.ok()) return s;
    IndexField f;
    int64_t pos = 0;
    if (Status s = ka.Int("field", 0, static_cast<int64_t>(field_count) - 1, &pos); !s.ok()) return s;
    f.field = static_cast<int>(pos);
    if (Status s = ka.Bool("descending", false, &f.descending); !s.ok()) return s;
    if (Status s = ka.Bool("caseinsensitive", false, &f.case_insensitive); !s.ok()) return s;
    ix->fields.push_back(f);
  }
  return Status::OK();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns the text of one cell into a value of the field's type.
bool ParseValue(FieldType type, std::string_view text, Value* v) {
  switch (type) {
    case FieldType::kString:
      if (!codec::IsValidUtf8(text)) return false;
      *v = std::string(text);
      return true;
    case FieldType::kBytes: {
      if (text.size() % 2) return false;
      std::string bytes(text.size() / 2, '\0');
      for (size_t i = 0; i < bytes.size(); ++i) {
        int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<char>(hi * 16 + lo);
      }
      *v = std::move(bytes);
      return true;
    }
    case FieldType::kInt8:
    case FieldType::kInt16:
    case FieldType::kInt32:
    case FieldType::kInt64: {
      int64_t i = 0;
      if (!codec::ParseInt64(text, &i)) return false;
      *v = i;
      return true;
    }
    case FieldType::kFloat64: {
      double d = 0;
      if (!codec::ParseDouble(text, &d)) return false;
      *v = d;
      return true;
    }
    case FieldType::kBoolean:
      if (text == "true")
        *v = true;
      else if (text == "false")
        *v = false;
      else
        return false;
      return true;
    case FieldType::kDate:
    case FieldType::kTime:
    case FieldType::kDateTime: {
      int64_t i = 0;
      bool ok = type == FieldType::kDate   ? codec::ParseDate(text, &i)
                : type == FieldType::kTime ? codec::ParseTime(text, &i)
                                           : codec::ParseDateTime(text, &i);
      if (!ok) return false;
      *v = i;
      return true;
    }
  }
  return false;
}

// "c<n>" with n a plain decimal below `count`; -1 otherwise.
int CellIndex(std::string_view name, size_t count) {
  if (name.size() < 2 || name[0] != 'c') return -1;
  if (name[1] == '0' && name.size() > 2) return -1;
  size_t n = 0;
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    n = n * 10 + static_cast<size_t>(name[i] - '0');
    if (n >= count) return -1;
  }
  return static_cast<int>(n);
}

// Collects one row's cells as they are read (checking names, repeats, lengths
// and types) and hands each finished row to the store.
class RowBuilder {
 public:
  explicit RowBuilder(StoreImpl* store)
      : store_(store),
        fields_(store->Fields()),
        values_(fields_.size()),
        seen_(fields_.size()),
        max_rows_(RowMemoryLimit() / RowCostEstimate(*store)) {}

  void Begin() {
    ++row_no_;
    for (auto& v : values_) v = std::monostate{};
    std::fill(seen_.begin(), seen_.end(), 0);
  }
  Status Cell(std::string_view name, std::string_view text) {
    const int f = CellIndex(name, fields_.size());
    if (f < 0) return Status::BadPacket(Where() + "unknown attribute " + Excerpt(name));
    if (seen_[f]) return Status::BadPacket(Where() + "attribute " + Excerpt(name) + " is given twice");
    seen_[f] = 1;
    const FieldDesc& d = fields_[f];
    // A text that cannot fit its field is refused before it is copied.
    if (d.type == FieldType::kString && text.size() > 4 * size_t{d.size})
      return Status::BadPacket(Where() + "value of field '" + d.name + "' is longer than " + std::to_string(d.size) +
                               " characters");
    if (!ParseValue(d.type, text, &values_[f])) {
      if (d.type == FieldType::kString)
        return Status::BadPacket(Where() + "the value of field " + Excerpt(d.name) + " is not valid UTF-8");
      return Status::BadPacket(Where() + Excerpt(text) + " is not a valid " + TypeName(d.type) + " for field " +
                               Excerpt(d.name));
    }
    return Status::OK();
  }
  Status End() {
    // The rows' count is known only at the end: each row is checked against the
    // most that fit before it is stored.
    if (row_no_ > max_rows_)
      return Status::TooLarge("the packet's rows (" + std::to_string(row_no_) +
                              " and more) would take more than the " + std::to_string(RowMemoryLimit() >> 20) +
                              " MiB they may take in memory");
    return store_->AppendLoaded(values_, row_no_);
  }
  std::string Where() const { return "row " + std::to_string(row_no_) + ": "; }

 private:
  StoreImpl* store_;
  const std::vector<FieldDesc>& fields_;
  std::vector<Value> values_;
  std::vector<uint8_t> seen_;
  size_t row_no_ = 0;
  uint64_t max_rows_;
};

Status ParseRows(pugi::xml_node rows, StoreImpl* store) {
  RowBuilder row(store);
  ValueDecoder decoder;
  for (pugi::xml_node c : rows.children()) {
    if (IsText(c)) {
      if (!IsBlank(c)) return Status::BadPacket("rows: unexpected text");
      continue;
    }
    if (c.type() != pugi::node_element) continue;
    if (std::strcmp(c.name(), "row") != 0) return Status::BadPacket("rows: unexpected element " + Tag(c.name()));
    row.Begin();
    if (c.first_child().type() == pugi::node_element) return Status::BadPacket(row.Where() + "unexpected element");
    for (pugi::xml_attribute a : c.attributes()) {
      std::string_view value = decoder.Decode(a.value());
      if (decoder.bad_reference()) return Status::BadPacket(row.Where() + "character reference to no character");
      if (Status s = row.Cell(a.name(), value); !s.ok()) return s;
    }
    if (Status s = row.End(); !s.ok()) return s;
  }
  return Status::OK();
}

// ---- The rows section, read as a stream ----------------------------------------------
//
// A table of a million rows would take a tree of several million nodes. The
// reader therefore finds the <rows> element of the root with a small scanner,
// hands the document without the rows' content to pugixml (which checks all the
// rest), and reads the rows themselves straight from the bytes: elements <row>
// with attributes, whitespace, comments and processing instructions between them.
// Attribute values follow XML's rules: the five predefined entities and character
// references are replaced, a literal tab, line feed or carriage return (a CR LF
// pair counting once) becomes a blank, and an unknown entity stays as written.

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The byte range of the root's <rows> element: [open, content) its start tag,
// [content, close) its content; its end tag begins at close.
struct RowsSection {
  size_t open = 0, content = 0, close = 0;
};

// Index of the first `what` at or after `from`, or npos.
size_t Find(std::string_view s, size_t from, std::string_view what) {
  return from > s.size() ? std::string_view::npos : s.find(what, from);
}

// Where the tag starting at s[i] ('<') ends (one past its '>'), quotes respected;
// npos when it does not end. *self_closing: it ends with "/>".
size_t TagEnd(std::string_view s, size_t i, bool* self_closing) {
  char quote = 0;
  for (size_t k = i + 1; k < s.size(); ++k) {
    const char c = s[k];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      *self_closing = s[k - 1] == '/';
      return k + 1;
    } else if (c == '<') {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// Where the quick pass over the document stands after looking for the rows.
enum class RowsStart {
  kFound,     // *sec holds the start tag's range
  kNone,      // no such start tag, or the bytes are not well-formed enough to tell
  kDoctype,   // a document type declaration begins at sec->open
};

// Finds the start tag of an element "rows" that is a child of the root, before
// any of its content is read. kNone when there is none: the caller then reads the
// document whole. A document type declaration stops the pass (kDoctype): no
// packet has one, and skipping one correctly means knowing every construct of
// an internal subset, which the XML parser and this pass could read differently.
RowsStart FindRowsStart(std::string_view s, RowsSection* sec) {
  size_t i = 0;
  int depth = 0;
  while (true) {
    i = s.find('<', i);
    if (i == std::string_view::npos) return RowsStart::kNone;
    std::string_view rest = s.substr(i);
    size_t next;
    if (rest.starts_with("<?")) {
      next = Find(s, i + 2, "?>");
      if (next != std::string_view::npos) next += 2;
    } else if (rest.starts_with("<!--")) {
      next = Find(s, i + 4, "-->");
      if (next != std::string_view::npos) next += 3;
    } else if (rest.starts_with("<![CDATA[")) {
      next = Find(s, i + 9, "]]>");
      if (next != std::string_view::npos) next += 3;
    } else if (rest.starts_with("<!")) {
      sec->open = i;
      return RowsStart::kDoctype;
    } else if (rest.starts_with("</")) {
      bool unused = false;
      next = TagEnd(s, i, &unused);
      if (--depth < 0) return RowsStart::kNone;
    } else {
      bool self_closing = false;
      next = TagEnd(s, i, &self_closing);
      if (next == std::string_view::npos) return RowsStart::kNone;
      if (depth == 1 && !self_closing && rest.size() > 5 && rest.starts_with("<rows") &&
          (IsXmlSpace(rest[5]) || rest[5] == '>')) {
        sec->open = i;
        sec->content = next;
        return RowsStart::kFound;
      }
      if (!self_closing) ++depth;
    }
    if (next == std::string_view::npos) return RowsStart::kNone;
    i = next;
  }
}

Status DoctypeRefusal(size_t at) {
  return Status::BadPacket("not a valid XML packet: a document type declaration at byte " + std::to_string(at) +
                           " (a packet has none)");
}

// Finds the end tag of the rows element found by FindRowsStart with a quick pass
// from one '<' to the next, stepping over comments and processing instructions.
// (A '<' inside an attribute value would make the document malformed, and the
// full reading of the rows refuses it.) False when there is none.
bool FindRowsEnd(std::string_view s, RowsSection* sec) {
  size_t i = sec->content;
  while (true) {
    i = s.find('<', i);
    if (i == std::string_view::npos) return false;
    std::string_view rest = s.substr(i);
    size_t next = i + 1;
    if (rest.starts_with("<!--")) {
      next = Find(s, i + 4, "-->");
      if (next == std::string_view::npos) return false;
      next += 3;
    } else if (rest.starts_with("<?")) {
      next = Find(s, i + 2, "?>");
      if (next == std::string_view::npos) return false;
      next += 2;
    } else if (rest.starts_with("</rows") && rest.size() > 6 && (IsXmlSpace(rest[6]) || rest[6] == '>')) {
      sec->close = i;
      return true;
    }
    i = next;
  }
}

// Reads the rows from s[sec->content] up to the end tag FindRowsEnd found.
class RowScanner {
 public:
  RowScanner(std::string_view s, const RowsSection* sec, RowBuilder* row) : s_(s), sec_(sec), row_(row) {}

  Status Run() {
    size_t i = sec_->content;
    // (The quick pass and this one agree on where the section ends, or the bytes
    // are refused.)
    while (true) {
      i = SkipMisc(i);
      if (i >= s_.size()) return Fault(i, "the end tag </rows> is missing");
      if (s_[i] != '<') return Status::BadPacket("rows: unexpected text at byte " + std::to_string(i));
      if (s_.substr(i).starts_with("</")) {
        size_t k = i + 2;
        if (!s_.substr(k).starts_with("rows")) return Fault(i, "end tag does not match its start tag");
        k = SkipSpace(k + 4);
        if (k >= s_.size() || s_[k] != '>' || i != sec_->close) return Fault(i, "malformed end tag");
        return Status::OK();
      }
      if (Status st = Row(&i); !st.ok()) return st;
    }
  }

 private:
  Status Fault(size_t at, const char* what) const {
    return Status::BadPacket(std::string("not a valid XML packet: ") + what + " at byte " + std::to_string(at));
  }
  size_t SkipSpace(size_t i) const {
    while (i < s_.size() && IsXmlSpace(s_[i])) ++i;
    return i;
  }
  // Whitespace, comments and processing instructions; returns the next other byte.
  size_t SkipMisc(size_t i) const {
    while (true) {
      i = SkipSpace(i);
      std::string_view rest = s_.substr(std::min(i, s_.size()));
      size_t end;
      if (rest.starts_with("<!--"))
        end = Find(s_, i + 4, "-->"), end = end == std::string_view::npos ? end : end + 3;
      else if (rest.starts_with("<?"))
        end = Find(s_, i + 2, "?>"), end = end == std::string_view::npos ? end : end + 2;
      else
        return i;
      if (end == std::string_view::npos) return s_.size();
      i = end;
    }
  }
  static bool NameChar(char c) {
    return !(IsXmlSpace(c) || c == '=' || c == '/' || c == '>' || c == '<' || c == '"' || c == '\'');
  }

  // One element at s_[*i] ('<'), which must be <row>.
  Status Row(size_t* pos) {
    size_t i = *pos + 1;
    size_t n = i;
    while (n < s_.size() && NameChar(s_[n])) ++n;
    std::string_view name = s_.substr(i, n - i);
    if (name.empty()) return Fault(*pos, "malformed start tag");
    if (name != "row") return Status::BadPacket("rows: unexpected element " + Tag(name));
    row_->Begin();
    i = n;
    while (true) {
      const size_t before = i;
      i = SkipSpace(i);
      if (i >= s_.size()) return Fault(*pos, "malformed start tag");
      if (s_[i] == '/') {
        if (i + 1 >= s_.size() || s_[i + 1] != '>') return Fault(i, "malformed start tag");
        *pos = i + 2;
        return row_->End();
      }
      if (s_[i] == '>') {
        // Only whitespace, comments and processing instructions before </row>.
        size_t k = SkipMisc(i + 1);
        if (k >= s_.size()) return Fault(i, "the end tag </row> is missing");
        if (!s_.substr(k).starts_with("</")) {
          if (s_[k] == '<') return Status::BadPacket(row_->Where() + "unexpected element");
          return Status::BadPacket(row_->Where() + "unexpected text");
        }
        size_t t = k + 2;
        if (!s_.substr(t).starts_with("row")) return Fault(k, "end tag does not match its start tag");
        t = SkipSpace(t + 3);
        if (t >= s_.size() || s_[t] != '>') return Fault(k, "malformed end tag");
        *pos = t + 1;
        return row_->End();
      }
      if (i == before) return Fault(i, "malformed attribute");  // attributes need blanks between them
      size_t e = i;
      while (e < s_.size() && NameChar(s_[e])) ++e;
      std::string_view attr = s_.substr(i, e - i);
      if (attr.empty()) return Fault(i, "malformed attribute");
      e = SkipSpace(e);
      if (e >= s_.size() || s_[e] != '=') return Fault(e, "malformed attribute");
      e = SkipSpace(e + 1);
      if (e >= s_.size() || (s_[e] != '"' && s_[e] != '\'')) return Fault(e, "malformed attribute");
      const size_t vbegin = e + 1;
      const size_t vend = s_.find(s_[e], vbegin);
      if (vend == std::string_view::npos) return Fault(e, "malformed attribute");
      std::string_view raw = s_.substr(vbegin, vend - vbegin);
      if (raw.find('<') != std::string_view::npos) return Fault(vbegin, "malformed attribute");
      std::string_view value = decoder_.Decode(raw);
      if (decoder_.bad_reference()) return Fault(vbegin, "character reference to no character");
      if (Status st = row_->Cell(attr, value); !st.ok()) return st;
      i = vend + 1;
    }
  }

  std::string_view s_;
  const RowsSection* sec_;
  RowBuilder* row_;
  ValueDecoder decoder_;
};

const char* ParseErrorText(pugi::xml_parse_status s) {
  switch (s) {
    case pugi::status_out_of_memory: return "out of memory";
    case pugi::status_unrecognized_tag: return "malformed tag";
    case pugi::status_bad_pi: return "malformed processing instruction";
    case pugi::status_bad_comment: return "malformed comment";
    case pugi::status_bad_cdata: return "malformed CDATA section";
    case pugi::status_bad_doctype: return "malformed document type declaration";
    case pugi::status_bad_pcdata: return "malformed text";
    case pugi::status_bad_start_element: return "malformed start tag";
    case pugi::status_bad_attribute: return "malformed attribute";
    case pugi::status_bad_end_element: return "malformed end tag";
    case pugi::status_end_element_mismatch: return "end tag does not match its start tag";
    case pugi::status_no_document_element: return "no root element";
    default: return "malformed XML";
  }
}

// ---- Writing -----------------------------------------------------------------------

// Bytes that need a reference in an attribute value: & < > " and control
// characters; in the ASCII form also every byte of a character above U+007F.
constexpr std::array<bool, 256> MakeNeedsRef(bool ascii) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['&'] = t['<'] = t['>'] = t['"'] = true;
  if (ascii)
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kNeedsRefUtf8 = MakeNeedsRef(false);
constexpr std::array<bool, 256> kNeedsRefAscii = MakeNeedsRef(true);

// At most this many bytes per byte of text once escaped ("&quot;").
constexpr size_t kEscapeGrowth = 6;

// Writes `s` as attribute text at p and returns the end. `ascii`: every character
// above U+007F as a decimal character reference. REQUIRES: s is valid UTF-8 and p
// has room for kEscapeGrowth * s.size() bytes.
char* EscapeTo(char* p, std::string_view s, bool ascii) {
  const std::array<bool, 256>& needs = ascii ? kNeedsRefAscii : kNeedsRefUtf8;
  const char* d = s.data();
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t j = i;
    while (j < n && !needs[static_cast<unsigned char>(d[j])]) ++j;
    std::memcpy(p, d + i, j - i);
    p += j - i;
    if (j == n) break;
    unsigned char c = static_cast<unsigned char>(d[j]);
    switch (c) {
      case '&': std::memcpy(p, "&amp;", 5); p += 5; ++j; break;
      case '<': std::memcpy(p, "&lt;", 4); p += 4; ++j; break;
      case '>': std::memcpy(p, "&gt;", 4); p += 4; ++j; break;
      case '"': std::memcpy(p, "&quot;", 6); p += 6; ++j; break;
      default: {
        uint32_t cp = c < 0x80 ? (++j, c) : codec::NextCodePoint(s, &j);
        *p++ = '&';
        *p++ = '#';
        p = std::to_chars(p, p + 10, cp).ptr;
        *p++ = ';';
      }
    }
    i = j;
  }
  return p;
}

void AppendEscaped(std::string* out, std::string_view s, bool ascii) {
  const size_t old = out->size();
  out->resize(old + kEscapeGrowth * s.size());
  char* end = EscapeTo(out->data() + old, s, ascii);
  out->resize(static_cast<size_t>(end - out->data()));
}

void AppendAttr(std::string* out, const char* name, std::string_view value, bool ascii) {
  out->push_back(' ');
  out->append(name);
  out->append("=\"");
  AppendEscaped(out, value, ascii);
  out->push_back('"');
}

// Room a cell's text may take.
size_t CellBound(FieldType type, const Cell& c) {
  switch (type) {
    case FieldType::kString: return kEscapeGrowth * c.s.size();
    case FieldType::kBytes: return 2 * c.s.size();
    default: return 40;
  }
}

// Writes a cell's text at p and returns the end. REQUIRES: room for CellBound.
char* CellTo(char* p, FieldType type, const Cell& c, bool ascii) {
  switch (type) {
    case FieldType::kString:
      return EscapeTo(p, c.s, ascii);
    case FieldType::kBytes: {
      static const char kHex[] = "0123456789abcdef";
      for (unsigned char b : c.s) {
        *p++ = kHex[b >> 4];
        *p++ = kHex[b & 15];
      }
      return p;
    }
    case FieldType::kInt8:
    case FieldType::kInt16:
    case FieldType::kInt32:
    case FieldType::kInt64:
      return std::to_chars(p, p + 20, c.i).ptr;
    case FieldType::kBoolean:
      std::memcpy(p, c.b ? "true" : "false", c.b ? 4 : 5);
      return p + (c.b ? 4 : 5);
    case FieldType::kFloat64:
    case FieldType::kDate:
    case FieldType::kTime:
    case FieldType::kDateTime: {
      std::string t;
      if (type == FieldType::kFloat64) codec::AppendDouble(&t, c.d);
      else if (type == FieldType::kDate) codec::AppendDate(&t, c.i);
      else if (type == FieldType::kTime) codec::AppendTime(&t, c.i);
      else codec::AppendDateTime(&t, c.i);
      std::memcpy(p, t.data(), t.size());
      return p + t.size();
    }
  }
  return p;
}

// A write buffer of about 1 MiB handed to the sink whenever it fills, so the
// packet is never built whole in memory.
class ChunkOut {
 public:
  explicit ChunkOut(PacketSink* sink) : sink_(sink) { Allocate(kChunk); }

  // Room for n more bytes at Ptr(); false when the sink stopped the write.
  bool Reserve(size_t n) {
    if (static_cast<size_t>(end_ - p_) >= n) return true;
    if (!Flush()) return false;
    if (n > static_cast<size_t>(end_ - buf_.get())) Allocate(n);
    return true;
  }
  char* Ptr() { return p_; }
  void Advance(char* end) { p_ = end; }
  bool Put(std::string_view s) {
    if (!Reserve(s.size())) return false;
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
    return true;
  }
  bool Flush() {
    const size_t n = static_cast<size_t>(p_ - buf_.get());
    p_ = buf_.get();
    return n == 0 || sink_->Append(std::string_view(buf_.get(), n));
  }

 private:
  static constexpr size_t kChunk = 1 << 20;
  // Uninitialised: every byte handed on was written first.
  void Allocate(size_t n) {
    buf_ = std::make_unique_for_overwrite<char[]>(n);
    p_ = buf_.get();
    end_ = p_ + n;
  }
  PacketSink* sink_;
  std::unique_ptr<char[]> buf_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

class StringSink final : public PacketSink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  bool Append(std::string_view bytes) override {
    out_->append(bytes);
    return true;
  }

 private:
  std::string* out_;
};

}  // namespace

Status ReadXmlPacket(std::string_view packet, std::unique_ptr<StoreImpl>* out) {
  return ReadXmlPacket(packet, nullptr, out);
}

Status ReadXmlPacket(std::string_view packet, std::string* buffer, std::unique_ptr<StoreImpl>* out) {
  // The rows' content is read as a stream when the section can be found; pugixml
  // reads everything else (or, when it cannot be found, the whole document). It
  // parses in place, in a buffer of ours: the outline (the document without the
  // rows' content), or the caller's own bytes when it gave them, or, only when it
  // did not, a copy.
  RowsSection sec;
  const RowsStart start = FindRowsStart(packet, &sec);
  if (start == RowsStart::kDoctype) return DoctypeRefusal(sec.open);
  const bool streamed = start == RowsStart::kFound && FindRowsEnd(packet, &sec);
  std::string outline;
  std::string* parse_buffer = buffer;
  if (streamed) {
    outline.reserve(sec.content + (packet.size() - sec.close));
    outline.append(packet.substr(0, sec.content));
    outline.append(packet.substr(sec.close));
    parse_buffer = &outline;
  } else if (!buffer) {
    outline.assign(packet);
    parse_buffer = &outline;
  }
  // The caller's bytes, once parsed in place, are no packet any more: they go
  // (after the tree over them, declared below).
  struct Spent {
    std::string* bytes;
    ~Spent() {
      if (bytes) {
        bytes->clear();
        bytes->shrink_to_fit();
      }
    }
  } spent{parse_buffer == buffer ? buffer : nullptr};
  const std::string_view doc_bytes = *parse_buffer;
  pugi::xml_document doc;
  // No DTD and no entities: the parser leaves references as written (ValueDecoder
  // reads them, as it reads the rows); whitespace in attribute values as XML says.
  // A document type declaration is kept as a node only to be refused.
  const unsigned options = pugi::parse_wconv_attribute | pugi::parse_eol | pugi::parse_doctype;
  pugi::xml_parse_result r =
      doc.load_buffer_inplace(parse_buffer->data(), parse_buffer->size(), options, pugi::encoding_utf8);
  if (!r)
    return Status::BadPacket(std::string("not a valid XML packet: ") + ParseErrorText(r.status) +
                             " at byte " + std::to_string(r.offset));
  pugi::xml_node root;
  for (pugi::xml_node c : doc.children()) {
    if (c.type() == pugi::node_doctype) {
      const ptrdiff_t at = c.offset_debug();
      size_t open = at < 0 ? 0 : doc_bytes.rfind('<', static_cast<size_t>(at));
      if (streamed && open >= sec.content) open += sec.close - sec.content;  // a place in the packet
      return DoctypeRefusal(open);
    }
    if (c.type() != pugi::node_element) continue;
    if (root) return Status::BadPacket("not a valid XML packet: more than one root element");
    root = c;
  }
  if (!root) return Status::BadPacket("not a valid XML packet: no root element");
  if (std::strcmp(root.name(), "tablepacket") != 0)
    return Status::BadPacket("not a table packet: the root element is <" + std::string(root.name()) + ">");
  Attrs ra(root, "tablepacket");
  if (Status s = ra.Check({"version", "readonly", "nextautoinc"}); !s.ok()) return s;
  std::string_view version;
  if (Status s = ra.Required("version", &version); !s.ok()) return s;
  if (version != "1") return Status::BadPacket("unsupported packet version " + Excerpt(version));
  bool read_only = false;
  if (Status s = ra.Bool("readonly", false, &read_only); !s.ok()) return s;
  int64_t next_autoinc = 0;
  if (ra.Get("nextautoinc"))
    if (Status s = ra.Int("nextautoinc", 1, int64_t{1} << 31, &next_autoinc); !s.ok()) return s;

  pugi::xml_node fields_node, params_node, indexes_node, rows_node;
  for (pugi::xml_node c : root.children()) {
    if (IsText(c)) {
      if (!IsBlank(c)) return Status::BadPacket("tablepacket: unexpected text");
      continue;
    }
    if (c.type() != pugi::node_element) continue;
    std::string_view name = c.name();
    pugi::xml_node* slot = name == "fields"    ? &fields_node
                           : name == "params"  ? &params_node
                           : name == "indexes" ? &indexes_node
                           : name == "rows"    ? &rows_node
                                               : nullptr;
    if (!slot) return Status::BadPacket("tablepacket: unexpected element " + Tag(name));
    if (*slot) return Status::BadPacket("tablepacket: <" + std::string(name) + "> is given twice");
    if (c.first_attribute())
      return Status::BadPacket(std::string(name) + ": unknown attribute " + Excerpt(c.first_attribute().name()));
    *slot = c;
  }
  if (!fields_node) return Status::BadPacket("the packet has no <fields>");
  if (!rows_node) return Status::BadPacket("the packet has no <rows>");

  std::vector<pugi::xml_node> nodes;
  if (Status s = Children(fields_node, "field", "fields", &nodes); !s.ok()) return s;
  if (nodes.size() > kMaxFields)
    return Status::BadPacket("the packet describes more than " + std::to_string(kMaxFields) + " fields");
  std::vector<FieldDesc> fields(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i)
    if (Status s = ParseField(nodes[i], i, &fields[i]); !s.ok()) return s;

  std::vector<Param> params;
  if (params_node) {
    nodes.clear();
    if (Status s = Children(params_node, "param", "params", &nodes); !s.ok()) return s;
    if (nodes.size() > kMaxParams) return Status::BadPacket("too many parameters");
    params.resize(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i)
      if (Status s = ParseParam(nodes[i], i, fields.size(), &params[i]); !s.ok()) return s;
  }
  std::vector<IndexDesc> indexes;
  if (indexes_node) {
    nodes.clear();
    if (Status s = Children(indexes_node, "index", "indexes", &nodes); !s.ok()) return s;
    if (nodes.size() > kMaxIndexes) return Status::BadPacket("too many indexes");
    indexes.resize(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i)
      if (Status s = ParseIndex(nodes[i], i, fields.size(), &indexes[i]); !s.ok()) return s;
  }

  auto store = std::make_unique<StoreImpl>();
  if (Status s = store->Init(std::move(fields), std::move(params), std::move(indexes), read_only, next_autoinc);
      !s.ok())
    return s;
  if (streamed) {
    // The quick pass and the parser agree on every byte: the element the pass took
    // for the rows is the one the parser found, and the parser saw it empty.
    if (rows_node.offset_debug() != static_cast<ptrdiff_t>(sec.open + 1) || rows_node.first_child())
      return Status::BadPacket("not a valid XML packet: malformed rows section");
    RowBuilder row(store.get());
    if (Status s = RowScanner(packet, &sec, &row).Run(); !s.ok()) return s;
  } else if (Status s = ParseRows(rows_node, store.get()); !s.ok()) {
    return s;
  }
  store->FinishLoad();
  *out = std::move(store);
  return Status::OK();
}

void WriteXmlPacket(const StoreImpl& store, bool ascii, std::string* out) {
  StringSink sink(out);
  WriteXmlPacket(store, ascii, &sink);
}

bool WriteXmlPacket(const StoreImpl& store, bool ascii, PacketSink* sink) {
  const auto& fields = store.Fields();
  std::string head;
  head.append(ascii ? "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>\n"
                    : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  head.append("<tablepacket version=\"1\" readonly=\"");
  head.append(store.ReadOnly() ? "true" : "false");
  head.append("\" nextautoinc=\"");
  codec::AppendInt64(&head, store.NextAutoInc());
  head.append("\">\n<fields>\n");
  for (const FieldDesc& d : fields) {
    head.append("<field");
    AppendAttr(&head, "name", d.name, ascii);
    AppendAttr(&head, "type", TypeName(d.type), ascii);
    if (d.type == FieldType::kString) AppendAttr(&head, "size", std::to_string(d.size), ascii);
    if (d.attrs) {
      std::string words;
      for (const auto& [word, bit] : kAttrWords)
        if (d.attrs & bit) {
          if (!words.empty()) words.push_back(' ');
          words.append(word);
        }
      AppendAttr(&head, "attrs", words, ascii);
    }
    head.append("/>\n");
  }
  head.append("</fields>\n");
  if (!store.Params().empty()) {
    head.append("<params>\n");
    for (const Param& p : store.Params()) {
      head.append("<param");
      AppendAttr(&head, "name", p.name, ascii);
      if (p.field >= 0) AppendAttr(&head, "field", std::to_string(p.field), ascii);
      if (const bool* b = std::get_if<bool>(&p.value)) {
        AppendAttr(&head, "type", "boolean", ascii);
        AppendAttr(&head, "value", *b ? "true" : "false", ascii);
      } else if (const int64_t* i = std::get_if<int64_t>(&p.value)) {
        AppendAttr(&head, "type", "integer", ascii);
        AppendAttr(&head, "value", std::to_string(*i), ascii);
      } else {
        AppendAttr(&head, "type", "string", ascii);
        AppendAttr(&head, "value", std::get<std::string>(p.value), ascii);
      }
      head.append("/>\n");
    }
    head.append("</params>\n");
  }
  if (!store.Indexes().empty()) {
    head.append("<indexes>\n");
    for (const IndexDesc& ix : store.Indexes()) {
      head.append("<index");
      AppendAttr(&head, "name", ix.name, ascii);
      AppendAttr(&head, "unique", ix.unique ? "true" : "false", ascii);
      head.append(">");
      for (const IndexField& k : ix.fields) {
        head.append("<key");
        AppendAttr(&head, "field", std::to_string(k.field), ascii);
        AppendAttr(&head, "descending", k.descending ? "true" : "false", ascii);
        AppendAttr(&head, "caseinsensitive", k.case_insensitive ? "true" : "false", ascii);
        head.append("/>");
      }
      head.append("</index>\n");
    }
    head.append("</indexes>\n");
  }
  head.append("<rows>\n");

  ChunkOut out(sink);
  if (!out.Put(head)) return false;
  // Cell names (` c0="`), made once.
  std::vector<std::string> names(fields.size());
  for (size_t f = 0; f < fields.size(); ++f) names[f] = " c" + std::to_string(f) + "=\"";
  const RowLayout& layout = store.Layout();
  const size_t count = fields.size();
  std::vector<Cell> cells(count);
  bool ok = true;
  store.ForEachRow([&](const char* row) {
    if (!ok) return;
    size_t need = sizeof("<row/>\n");
    for (size_t f = 0; f < count; ++f) {
      cells[f] = layout.Decode(row, static_cast<int>(f));
      if (!cells[f].null) need += names[f].size() + CellBound(fields[f].type, cells[f]) + 1;
    }
    if (!out.Reserve(need)) {
      ok = false;
      return;
    }
    char* p = out.Ptr();
    std::memcpy(p, "<row", 4);
    p += 4;
    for (size_t f = 0; f < count; ++f) {
      if (cells[f].null) continue;
      std::memcpy(p, names[f].data(), names[f].size());
      p += names[f].size();
      p = CellTo(p, fields[f].type, cells[f], ascii);
      *p++ = '"';
    }
    std::memcpy(p, "/>\n", 3);
    out.Advance(p + 3);
  });
  return ok && out.Put("</rows>\n</tablepacket>\n") && out.Flush();
}

}  // namespace engine
