// The writer of the two XML forms of a data packet (XmlFormat.h).
//
// The packet goes to a PacketSink in pieces of about 1 MiB, so a large table is
// never held twice in memory. Every text written goes through one escaper
// (EscapeTo); the caller's store is only read, through ForEachRow and Layout.
#include <array>
#include <cassert>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/ChunkOut.h"
#include "engine/Codec.h"
#include "engine/Packets.h"
#include "engine/XmlFormat.h"

namespace engine {

namespace {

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

}  // namespace

void WriteXmlPacket(const StoreImpl& store, bool ascii, std::string* out, Progress* progress) {
  StringSink sink(out);
  WriteXmlPacket(store, ascii, &sink, progress);
}

bool WriteXmlPacket(const StoreImpl& store, bool ascii, PacketSink* sink, Progress* progress) {
  const auto& fields = store.Fields();
  std::string head;
  head.append(xmlform::kDeclaration);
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
      for (const auto& [word, bit] : xmlform::kAttrWords)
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

  ChunkOut out(sink, head.size() + store.RecordCount() * 64, /*crc=*/false);
  if (!out.Put(head)) return false;
  // Cell names (` c0="`), made once.
  std::vector<std::string> names(fields.size());
  for (size_t f = 0; f < fields.size(); ++f) names[f] = " c" + std::to_string(f) + "=\"";
  const RowLayout& layout = store.Layout();
  const size_t count = fields.size();
  std::vector<Cell> cells(count);
  bool ok = true;
  ProgressMeter meter(progress, store.RecordCount(), ProgressMeter::kRowStride);
  uint64_t written = 0;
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
      [[maybe_unused]] const char* const cell = p;
      p = CellTo(p, fields[f].type, cells[f], ascii);
      assert(static_cast<size_t>(p - cell) <= CellBound(fields[f].type, cells[f]));
      *p++ = '"';
    }
    std::memcpy(p, "/>\n", 3);
    out.Advance(p + 3);
    (void)meter.At(++written);  // a save is not stopped
  });
  if (!ok || !out.Put("</rows>\n</tablepacket>\n") || !out.Flush()) return false;
  meter.Finish();
  return true;
}

}  // namespace engine
