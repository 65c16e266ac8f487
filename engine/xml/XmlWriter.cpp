// The writer of the two XML forms of a data packet (XmlFormat.h).
//
// The packet goes to a PacketSink in pieces of about 1 MiB, so a large table is
// never held twice in memory. Every text written goes through one escaper
// (EscapeTo); the caller's store is only read, through ForEachRow and Layout.
#include <array>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/Packets.h"
#include "engine/store/RowLayout.h"
#include "engine/util/ChunkOut.h"
#include "engine/util/Codec.h"
#include "engine/xml/XmlFormat.h"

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

#if defined(__SSE2__)
// The bytes of x that need a reference in an attribute value, one bit each.
inline unsigned NeedsRefMask(__m128i x, bool ascii) {
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i below_space = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
  // x < 0x20 as unsigned bytes: compared signed once the top bit is flipped.
  __m128i m = _mm_cmplt_epi8(_mm_xor_si128(x, bias), below_space);
  m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('&')), _mm_cmpeq_epi8(x, _mm_set1_epi8('<'))));
  m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('>')), _mm_cmpeq_epi8(x, _mm_set1_epi8('"'))));
  if (ascii) m = _mm_or_si128(m, x);  // the top bit: a byte above U+007F
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// Copies d[0, n) to p up to the first byte that needs a reference, and returns
// where that byte lies (n when none does). Bytes of p up to p + n may be written
// beyond the returned place; no byte of d past n is read. Short texts (most
// names and phones) are taken in one or two overlapping loads, not byte by byte.
size_t CopyPlain(char* p, const char* d, size_t n, bool ascii) {
#if defined(__SSE2__)
  auto load16 = [](const char* a) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(a)); };
  auto store16 = [](char* a, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(a), x); };
  if (n >= 16) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m128i x = load16(d + i);
      store16(p + i, x);
      if (const unsigned m = NeedsRefMask(x, ascii)) return i + static_cast<size_t>(__builtin_ctz(m));
    }
    if (i == n) return n;
    // The last bytes, in the block that ends with the text (bytes before i again).
    const __m128i x = load16(d + n - 16);
    store16(p + n - 16, x);
    const unsigned m = NeedsRefMask(x, ascii) >> (16 - (n - i));
    return m ? i + static_cast<size_t>(__builtin_ctz(m)) : n;
  }
  if (n >= 8) {  // bytes 0..7 in the low half, n-8..n-1 in the high one
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d));
    const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d + n - 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), lo);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + n - 8), hi);
    const unsigned m = NeedsRefMask(_mm_unpacklo_epi64(lo, hi), ascii);
    if (m & 0xFF) return static_cast<size_t>(__builtin_ctz(m));
    return m ? n - 8 + static_cast<size_t>(__builtin_ctz(m >> 8)) : n;
  }
  if (n >= 4) {  // bytes 0..3 and n-4..n-1
    uint32_t a, b;
    std::memcpy(&a, d, 4);
    std::memcpy(&b, d + n - 4, 4);
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
    const unsigned m = NeedsRefMask(_mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(a)),
                                                       _mm_cvtsi32_si128(static_cast<int>(b))),
                                     ascii) & 0xFF;
    if (m & 0xF) return static_cast<size_t>(__builtin_ctz(m));
    return m ? n - 4 + static_cast<size_t>(__builtin_ctz(m >> 4)) : n;
  }
#endif
  const std::array<bool, 256>& needs = ascii ? kNeedsRefAscii : kNeedsRefUtf8;
  size_t i = 0;
  for (; i < n && !needs[static_cast<unsigned char>(d[i])]; ++i) p[i] = d[i];
  return i;
}

// Writes "&#<cp>;" at p (decimal, as std::to_chars gives it) and returns the end.
char* CharRefTo(char* p, uint32_t cp) {
  *p++ = '&';
  *p++ = '#';
  if (cp >= 1000 && cp < 10000) {  // most characters of the two-byte forms
    p[0] = static_cast<char>('0' + cp / 1000);
    p[1] = static_cast<char>('0' + cp / 100 % 10);
    p[2] = static_cast<char>('0' + cp / 10 % 10);
    p[3] = static_cast<char>('0' + cp % 10);
    p += 4;
  } else {
    p = std::to_chars(p, p + 10, cp).ptr;
  }
  *p++ = ';';
  return p;
}

// Writes `s` as attribute text at p and returns the end. `ascii`: every character
// above U+007F as a decimal character reference. Runs without such bytes are
// copied whole. REQUIRES: s is valid UTF-8 and p has room for
// kEscapeGrowth * s.size() bytes.
char* EscapeTo(char* p, std::string_view s, bool ascii) {
  const std::array<bool, 256>& needs = ascii ? kNeedsRefAscii : kNeedsRefUtf8;
  const char* d = s.data();
  const size_t n = s.size();
  size_t j = CopyPlain(p, d, n, ascii);
  p += j;
  while (j < n) {
    unsigned char c = static_cast<unsigned char>(d[j]);
    switch (c) {
      case '&': std::memcpy(p, "&amp;", 5); p += 5; ++j; break;
      case '<': std::memcpy(p, "&lt;", 4); p += 4; ++j; break;
      case '>': std::memcpy(p, "&gt;", 4); p += 4; ++j; break;
      case '"': std::memcpy(p, "&quot;", 6); p += 6; ++j; break;
      default: {
        uint32_t cp;
        if (c < 0x80) {
          cp = c;
          ++j;
        } else if (c < 0xE0 && j + 1 < n) {  // two bytes: Cyrillic, Latin with marks
          cp = (uint32_t{c} & 0x1F) << 6 | (static_cast<unsigned char>(d[j + 1]) & 0x3F);
          j += 2;
        } else {
          cp = codec::NextCodePoint(s, &j);
        }
        p = CharRefTo(p, cp);
      }
    }
    // Bytes needing a reference come in runs (a Cyrillic name in the ASCII form):
    // look at the next byte before a scan of the rest.
    if (j < n && needs[static_cast<unsigned char>(d[j])]) continue;
    const size_t run = CopyPlain(p, d + j, n - j, ascii);
    p += run;
    j += run;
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
      return std::to_chars(p, p + 40, c.d).ptr;  // as codec::AppendDouble
    case FieldType::kDate:
    case FieldType::kTime:
    case FieldType::kDateTime: {
      std::string t;
      if (type == FieldType::kDate) codec::AppendDate(&t, c.i);
      else if (type == FieldType::kTime) codec::AppendTime(&t, c.i);
      else codec::AppendDateTime(&t, c.i);
      std::memcpy(p, t.data(), t.size());
      return p + t.size();
    }
  }
  return p;
}

// Every cell of a packed row, as RowLayout::Decode gives them one by one, with
// the variable area walked once.
void DecodeRow(const RowLayout& layout, const char* row, Cell* cells) {
  const char* var = row + layout.var_start;
  const size_t count = layout.slots.size();
  for (size_t f = 0; f < count; ++f) {
    const RowLayout::Slot& slot = layout.slots[f];
    Cell& c = cells[f];
    c.null = (row[8 + f / 8] >> (f % 8)) & 1;
    if (slot.var) {
      // Every text or bytes field has its length in the area, null or not, in
      // the order of the fields.
      uint64_t len = 0;
      var = codec::GetVarint64Ptr(var, var + 10, &len);
      c.s = std::string_view(var, c.null ? 0 : len);
      var += len;
      continue;
    }
    if (c.null) continue;
    RowLayout::DecodeFixed(layout.types[f], codec::LoadLE(row + slot.offset, slot.width), &c);
  }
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
  // The room a row may take: this, plus kEscapeGrowth per byte of its variable
  // area's values (texts escaped, bytes in hex), whichever of them are null.
  size_t row_room = sizeof("<row/>\n");
  for (size_t f = 0; f < count; ++f)
    row_room += names[f].size() + 1 + (layout.slots[f].var ? 0 : CellBound(fields[f].type, Cell{}));
  std::vector<Cell> cells(count);
  bool ok = true;
  ProgressMeter meter(progress, store.RecordCount(), ProgressMeter::kRowStride);
  uint64_t written = 0;
  auto write_row = [&](const char* row) {
    if (!ok) return;
    DecodeRow(layout, row, cells.data());
    size_t need = row_room;
    for (size_t f = 0; f < count; ++f)
      if (layout.slots[f].var) need += kEscapeGrowth * cells[f].s.size();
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
  };
  // Rows in index order may lie anywhere in the arena (a file read out of name
  // order): each is asked for a few rows before it is written, so that the cache
  // misses overlap.
  constexpr size_t kAhead = 8;
  const char* ahead[kAhead];
  size_t taken = 0;
  store.ForEachRow([&](const char* row) {
    __builtin_prefetch(row);
    __builtin_prefetch(row + 64);
    if (taken >= kAhead) write_row(ahead[taken % kAhead]);
    ahead[taken++ % kAhead] = row;
  });
  for (size_t k = taken > kAhead ? taken - kAhead : 0; k < taken; ++k) write_row(ahead[k % kAhead]);
  if (!ok || !out.Put("</rows>\n</tablepacket>\n") || !out.Flush()) return false;
  meter.Finish();
  return true;
}

}  // namespace engine
