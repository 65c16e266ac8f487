// The reader of an XML packet's head (see XmlHead.h).
#include "engine/xml/XmlHead.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "engine/store/StoreImpl.h"
#include "engine/util/Codec.h"
#include "engine/xml/XmlFormat.h"
#include "engine/xml/XmlText.h"

namespace engine {

namespace {

using xmltext::Excerpt;
using xmltext::Tag;
using xmltext::ValueDecoder;

// Comments and processing instructions count as neither text nor element, so the loops over child
// nodes pass over them.
bool IsText(pugi::xml_node c) { return c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata; }

// True for text that is only whitespace (allowed between elements). The parser
// leaves references as written; a reference to a blank counts as one, a reference
// to anything else (the zero character too) does not.
bool IsBlank(pugi::xml_node c) {
  // A view into the parsed document, or into the decoder once references are decoded, so the
  // decoder has to live until the last line.
  std::string_view text = c.value();
  ValueDecoder decoder;  // holds the decoded text
  // XML knows no references inside CDATA, so "&#32;" there is five literal characters and not a
  // blank. Text without an ampersand needs no decoding.
  if (c.type() == pugi::node_pcdata && text.find('&') != std::string_view::npos) {
    text = decoder.Decode(text);
    if (decoder.bad_reference()) return false;
  }
  // Empty text finds no such character either and so counts as blank.
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Attribute access with the checks every element shares: each attribute named at
// most once, only the names the element allows, and every value decoded (Check
// first, then the getters).
class Attrs {
 public:
  // `where` begins the error messages, for example "field 0". Positions in it count from 0.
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
      // Unknown and repeated names are both refused, so values_ never grows past the number of
      // allowed names and a linear search is enough.
      for (const auto& seen : values_)
        if (seen.first == name) return Status::BadPacket(where_ + ": attribute " + Excerpt(name) + " is given twice");
      ValueDecoder decoder;
      std::string_view value = decoder.Decode(a.value());
      if (decoder.bad_reference())
        return Status::BadPacket(where_ + ": attribute " + Excerpt(name) + " holds a character reference to no character");
      // The value is copied because the decoder ends with this pass of the loop. The name can stay
      // a view, since the document holds it.
      values_.emplace_back(name, std::string(value));
    }
    return Status::OK();
  }
  // The decoded value, or nullptr when the attribute is absent. REQUIRES: Check passed.
  const std::string* Get(std::string_view name) const {
    // The pointer leads into values_, so it lasts only as long as this object. An attribute given
    // as "" yields a pointer to an empty string, not nullptr.
    for (const auto& [n, v] : values_)
      if (n == name) return &v;
    return nullptr;
  }
  // Rules out absence only: an empty value passes. `out` becomes a view into values_, so a caller
  // must copy what it keeps beyond the life of this object.
  Status Required(const char* name, std::string_view* out) const {
    const std::string* v = Get(name);
    if (!v) return Status::BadPacket(where_ + ": attribute " + Excerpt(name) + " is missing");
    *out = *v;
    return Status::OK();
  }
  // An absent attribute gives `dflt`; one that is present must match exactly, so "1", "True" and
  // "" are refused. `out` is left unchanged on refusal.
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
  // Both bounds are inclusive. A number that parses but lies outside them has already been written
  // to `out`, so `out` means something only when the status is OK.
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
  // Appends in document order and doesn't empty `out` first. After a refusal `out` may hold the
  // children found before the fault.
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

// Nothing but blanks inside an element that holds only attributes, as in a row.
Status NoContent(pugi::xml_node node, const std::string& where) {
  // No element has an empty name, so asking for children named "" refuses the first element met,
  // and `none` stays empty.
  std::vector<pugi::xml_node> none;
  return Children(node, "", where, &none);
}

Status ParseField(pugi::xml_node node, size_t n, FieldDesc* d) {
  Attrs a(node, "field " + std::to_string(n));
  // Check fills the list the getters read. Without it every attribute would look absent.
  if (Status s = a.Check({"name", "type", "size", "attrs"}); !s.ok()) return s;
  if (Status s = NoContent(node, a.where()); !s.ok()) return s;
  std::string_view name, type;
  if (Status s = a.Required("name", &name); !s.ok()) return s;
  if (Status s = a.Required("type", &type); !s.ok()) return s;
  d->name = std::string(name);
  if (!TypeFromName(type, &d->type)) return Status::BadPacket(a.where() + ": unknown type " + Excerpt(type));
  // Without the attribute d->size keeps the value it came with. The range is checked on 64 bits
  // before the value is narrowed to 32.
  if (a.Get("size")) {
    int64_t size = 0;
    if (Status s = a.Int("size", 0, kMaxStringSize, &size); !s.ok()) return s;
    d->size = static_cast<uint32_t>(size);
  }
  d->attrs = 0;
  if (const std::string* words = a.Get("attrs")) {
    std::string_view rest = *words;
    // Takes one word per pass. For "readonly  autoinc" the first pass cuts at 8 and leaves "
    // autoinc"; the second skips 2 blanks, finds no further blank, takes the remainder and leaves
    // nothing. Trailing blanks end the loop at the break.
    while (!rest.empty()) {
      size_t b = rest.find_first_not_of(' ');
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b);
      size_t e = rest.find(' ');
      std::string_view w = rest.substr(0, e);
      rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
      // Zero marks a word not found, so each bit in kAttrWords has to be nonzero.
      uint32_t bit = 0;
      for (const auto& [word, b2] : xmlform::kAttrWords)
        if (w == word) bit = b2;
      if (!bit) return Status::BadPacket(a.where() + ": unknown attribute word " + Excerpt(w));
      // A word given twice sets the same bit again and changes nothing.
      d->attrs |= bit;
    }
  }
  return Status::OK();
}

// `field_count` is the number of fields already read from the same packet; it bounds the position
// a parameter may name.
Status ParseParam(pugi::xml_node node, size_t n, size_t field_count, Param* p) {
  Attrs a(node, "param " + std::to_string(n));
  if (Status s = a.Check({"name", "field", "type", "value"}); !s.ok()) return s;
  if (Status s = NoContent(node, a.where()); !s.ok()) return s;
  std::string_view name, type, value;
  if (Status s = a.Required("name", &name); !s.ok()) return s;
  if (Status s = a.Required("type", &type); !s.ok()) return s;
  if (Status s = a.Required("value", &value); !s.ok()) return s;
  // The limits apply to bytes after decoding: "&#1040;" counts as the 2 bytes of its UTF-8 form,
  // not as 7.
  if (name.size() > kMaxNameBytes) return Status::BadPacket(a.where() + ": name is too long");
  if (value.size() > kMaxParamTextBytes) return Status::BadPacket(a.where() + ": value is too long");
  p->name = std::string(name);
  // -1 marks a parameter of the table itself; positions of fields start at 0.
  p->field = -1;
  if (a.Get("field")) {
    int64_t f = 0;
    // The count is made signed before 1 is taken off. With no fields the range is 0 to -1, which
    // refuses every position.
    if (Status s = a.Int("field", 0, static_cast<int64_t>(field_count) - 1, &f); !s.ok()) return s;
    p->field = static_cast<int>(f);
  }
  if (type == "boolean") {
    bool b = false;
    // The default never applies here, because a missing value was refused above.
    if (Status s = a.Bool("value", false, &b); !s.ok()) return s;
    p->value = b;
  } else if (type == "integer") {
    int64_t i = 0;
    if (!codec::ParseInt64(value, &i))
      return Status::BadPacket(a.where() + ": value must be a whole number, not " + Excerpt(value));
    p->value = i;
  } else if (type == "string") {
    // Only this type needs the check: the other two accept nothing but true, false or a number.
    if (!codec::IsValidUtf8(value)) return Status::BadPacket(a.where() + ": value is not valid UTF-8");
    p->value = std::string(value);
  } else {
    return Status::BadPacket(a.where() + ": unknown type " + Excerpt(type));
  }
  return Status::OK();
}

// Keys are appended to ix->fields in document order, so the list must come in empty.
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
    // Nests the place, giving messages such as "index 0, key 1: ...".
    Attrs ka(keys[k], a.where() + ", key " + std::to_string(k));
    if (Status s = ka.Check({"field", "descending", "caseinsensitive"}); !s.ok()) return s;
    if (Status s = NoContent(keys[k], ka.where()); !s.ok()) return s;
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

}  // namespace

// Finds the sections first, then reads the fields before the parameters and indexes, whose
// positions are checked against the field count. The rows are only located, not read. On failure
// `head` may be partly filled.
Status ReadXmlHead(pugi::xml_node root, XmlHead* head) {
  if (std::strcmp(root.name(), "tablepacket") != 0)
    return Status::BadPacket("not a table packet: the root element is <" + std::string(root.name()) + ">");
  Attrs ra(root, "tablepacket");
  if (Status s = ra.Check({"version", "readonly", "nextautoinc"}); !s.ok()) return s;
  std::string_view version;
  if (Status s = ra.Required("version", &version); !s.ok()) return s;
  // Compared as text, so "01" and "1.0" are refused too.
  if (version != "1") return Status::BadPacket("unsupported packet version " + Excerpt(version));
  if (Status s = ra.Bool("readonly", false, &head->read_only); !s.ok()) return s;
  // Absent, it leaves head->next_autoinc as it was. The upper bound, 2147483648, is one above the
  // largest int32, the next value once that one has been used. The shift is done on 64 bits
  // because 2^31 does not fit an int.
  if (ra.Get("nextautoinc"))
    if (Status s = ra.Int("nextautoinc", 1, int64_t{1} << 31, &head->next_autoinc); !s.ok()) return s;

  // A default node is null and tests false, which is how a section not yet met is told from one
  // already seen.
  pugi::xml_node fields_node, params_node, indexes_node, rows_node;
  // The sections may come in any order, since they are only noted here and read after the loop.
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
    // The section elements take no attributes, so the first one found is enough to refuse the
    // packet.
    if (c.first_attribute())
      return Status::BadPacket(std::string(name) + ": unknown attribute " + Excerpt(c.first_attribute().name()));
    *slot = c;
  }
  // An empty <fields/> passes, as only the element's presence is tested.
  if (!fields_node) return Status::BadPacket("the packet has no <fields>");
  if (!rows_node) return Status::BadPacket("the packet has no <rows>");

  std::vector<pugi::xml_node> nodes;
  if (Status s = Children(fields_node, "field", "fields", &nodes); !s.ok()) return s;
  // The limit is checked before the list is sized, so an oversized packet costs no field
  // descriptions.
  if (nodes.size() > kMaxFields)
    return Status::BadPacket("the packet describes more than " + std::to_string(kMaxFields) + " fields");
  std::vector<FieldDesc>& fields = head->fields;
  fields.resize(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i)
    if (Status s = ParseField(nodes[i], i, &fields[i]); !s.ok()) return s;

  std::vector<Param>& params = head->params;
  if (params_node) {
    // Children appends, so without this the field nodes would be read again as parameters. The
    // same holds for the indexes below.
    nodes.clear();
    if (Status s = Children(params_node, "param", "params", &nodes); !s.ok()) return s;
    if (nodes.size() > kMaxParams) return Status::BadPacket("too many parameters");
    params.resize(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i)
      if (Status s = ParseParam(nodes[i], i, fields.size(), &params[i]); !s.ok()) return s;
  }
  std::vector<IndexDesc>& indexes = head->indexes;
  if (indexes_node) {
    nodes.clear();
    if (Status s = Children(indexes_node, "index", "indexes", &nodes); !s.ok()) return s;
    if (nodes.size() > kMaxIndexes) return Status::BadPacket("too many indexes");
    indexes.resize(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i)
      if (Status s = ParseIndex(nodes[i], i, fields.size(), &indexes[i]); !s.ok()) return s;
  }
  // A pugixml node is a handle that owns nothing, so the document must outlive any use of
  // head->rows.
  head->rows = rows_node;
  return Status::OK();
}

}  // namespace engine
