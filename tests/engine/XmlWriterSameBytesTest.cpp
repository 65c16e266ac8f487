// The XML writer's bytes, compared with those of the plain writer it replaced
// (kept below as `plain::Write`, unchanged): the files users keep must not move by
// a byte. Tables of every field kind, with texts that need references (in both
// forms), control characters, empty and missing values, Cyrillic and characters
// outside the BMP, long texts, and enough rows to cross the output's 1 MiB pieces.
#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/Packets.h"
#include "engine/store/RowLayout.h"
#include "engine/store/StoreImpl.h"
#include "engine/util/ChunkOut.h"
#include "engine/util/Codec.h"
#include "engine/xml/XmlFormat.h"

namespace {

using engine::Cell;
using engine::FieldDesc;
using engine::FieldType;
using engine::IndexDesc;
using engine::Param;
using engine::StoreImpl;
using engine::Value;

// ---- The plain writer: escaping byte by byte, each cell decoded on its own ----
namespace plain {

// Each branch moves `i` on by itself, so a new branch must do so too or the loop never ends. With
// `ascii`, "Ж" (bytes D0 96) becomes "&#1046;"; without it both bytes are copied as they are. A
// tab becomes "&#9;" in either form, while an apostrophe and 0x7F pass through unchanged.
std::string Escape(std::string_view s, bool ascii) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // The cast keeps bytes from 0x80 up positive; as a signed char they would pass the `c < 0x20`
    // test below and be taken for control characters.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '&') out += "&amp;", ++i;
    else if (c == '<') out += "&lt;", ++i;
    else if (c == '>') out += "&gt;", ++i;
    else if (c == '"') out += "&quot;", ++i;
    else if (c < 0x20 || (ascii && c >= 0x80)) {
      // A control character is its own code point and takes one byte; anything from 0x80 up is
      // decoded as a whole sequence, with `i` moved through the pointer, so one character gives
      // one reference and not one per byte.
      const uint32_t cp = c < 0x80 ? (++i, c) : engine::codec::NextCodePoint(s, &i);
      out += "&#" + std::to_string(cp) + ";";
    } else {
      // Copying a multi-byte character byte by byte is sound because its bytes are all 0x80 or
      // above and cannot match a markup character.
      out.push_back(static_cast<char>(c));
      ++i;
    }
  }
  return out;
}

// Only the value is escaped; `name` goes out as given and must already be a valid attribute name.
// The blank comes first, so calls can follow an element name or one another directly.
void Attr(std::string* out, const char* name, std::string_view value, bool ascii) {
  *out += std::string(" ") + name + "=\"" + Escape(value, ascii) + "\"";
}

// Returns text ready to stand between quotes: strings are escaped here and the other kinds are put
// in as formatted. All integer widths share `c.i` and end in the default branch, so a new field
// type that is not held there needs a case of its own.
std::string CellText(FieldType type, const Cell& c, bool ascii) {
  std::string t;
  switch (type) {
    case FieldType::kString: return Escape(c.s, ascii);
    case FieldType::kBytes:
      for (unsigned char b : c.s) {
        // High half first, two digits for every byte: 0xAF gives "af", 0x05 gives "05". The loop
        // variable is unsigned so that the shift stays within 0 to 15.
        t.push_back("0123456789abcdef"[b >> 4]);
        t.push_back("0123456789abcdef"[b & 15]);
      }
      return t;
    case FieldType::kBoolean: return c.b ? "true" : "false";
    case FieldType::kFloat64: engine::codec::AppendDouble(&t, c.d); return t;
    case FieldType::kDate: engine::codec::AppendDate(&t, c.i); return t;
    case FieldType::kTime: engine::codec::AppendTime(&t, c.i); return t;
    case FieldType::kDateTime: engine::codec::AppendDateTime(&t, c.i); return t;
    default: return std::to_string(c.i);
  }
}

// Builds the whole document in one string. The fields and rows elements are written even when they
// have no content, whereas params and indexes are left out altogether when the store has none.
std::string Write(const StoreImpl& store, bool ascii) {
  std::string h = std::string(engine::xmlform::kDeclaration) + "<tablepacket version=\"1\" readonly=\"" +
                  (store.ReadOnly() ? "true" : "false") + "\" nextautoinc=\"" +
                  std::to_string(store.NextAutoInc()) + "\">\n<fields>\n";
  for (const FieldDesc& d : store.Fields()) {
    h += "<field";
    Attr(&h, "name", d.name, ascii);
    Attr(&h, "type", engine::TypeName(d.type), ascii);
    if (d.type == FieldType::kString) Attr(&h, "size", std::to_string(d.size), ascii);
    if (d.attrs) {
      std::string words;
      // The words come in the order of `kAttrWords`, whatever order the bits were combined in,
      // with one blank between them and none in front.
      for (const auto& [word, bit] : engine::xmlform::kAttrWords)
        if (d.attrs & bit) words += (words.empty() ? "" : " ") + std::string(word);
      Attr(&h, "attrs", words, ascii);
    }
    h += "/>\n";
  }
  h += "</fields>\n";
  if (!store.Params().empty()) {
    h += "<params>\n";
    for (const Param& p : store.Params()) {
      h += "<param";
      Attr(&h, "name", p.name, ascii);
      // A negative field number marks a parameter that belongs to no field, and the attribute is
      // then omitted.
      if (p.field >= 0) Attr(&h, "field", std::to_string(p.field), ascii);
      if (const bool* b = std::get_if<bool>(&p.value)) {
        Attr(&h, "type", "boolean", ascii);
        Attr(&h, "value", *b ? "true" : "false", ascii);
      } else if (const int64_t* i = std::get_if<int64_t>(&p.value)) {
        Attr(&h, "type", "integer", ascii);
        Attr(&h, "value", std::to_string(*i), ascii);
      } else {
        // What is neither a boolean nor an integer must be a string here: `std::get` throws
        // `std::bad_variant_access` for a parameter holding anything else.
        Attr(&h, "type", "string", ascii);
        Attr(&h, "value", std::get<std::string>(p.value), ascii);
      }
      h += "/>\n";
    }
    h += "</params>\n";
  }
  if (!store.Indexes().empty()) {
    h += "<indexes>\n";
    for (const IndexDesc& ix : store.Indexes()) {
      h += "<index";
      Attr(&h, "name", ix.name, ascii);
      Attr(&h, "unique", ix.unique ? "true" : "false", ascii);
      h += ">";
      for (const engine::IndexField& k : ix.fields) {
        h += "<key";
        Attr(&h, "field", std::to_string(k.field), ascii);
        Attr(&h, "descending", k.descending ? "true" : "false", ascii);
        Attr(&h, "caseinsensitive", k.case_insensitive ? "true" : "false", ascii);
        h += "/>";
      }
      h += "</index>\n";
    }
    h += "</indexes>\n";
  }
  h += "<rows>\n";
  const auto& fields = store.Fields();
  store.ForEachRow([&](const char* row) {
    h += "<row";
    for (size_t f = 0; f < fields.size(); ++f) {
      const Cell c = store.Layout().Decode(row, static_cast<int>(f));
      // A missing value leaves no attribute, which keeps it apart from an empty text, written as
      // c1="". The later cells keep their names, since the number is the field's position and not
      // a running count.
      if (c.null) continue;
      // `CellText` has already escaped the text, so this does not go through `Attr`, which would
      // turn "&amp;" into "&amp;amp;".
      h += " c" + std::to_string(f) + "=\"" + CellText(fields[f].type, c, ascii) + "\"";
    }
    h += "/>\n";
  });
  return h + "</rows>\n</tablepacket>\n";
}

}  // namespace plain

// ---- Tables ----

// Texts chosen to meet every path of an escaper: runs before, between and after
// bytes needing a reference, references at a 16-byte boundary and across it,
// multi-byte characters split there, long runs without any.
const std::vector<std::string> kTexts = {
    "",
    "Anna",
    "Иванов Пётр",
    "Фёдоров Пётр & сыновья",
    "a&b<c>d\"e'f",
    "&&&&&&&&&&&&&&&&&&&&",
    "<<>>\"\"",
    "tab\there\nnew\rline",
    std::string("nul\x01one\x1f" "end"),
    "0123456789abcde&",
    "0123456789abcdef&",
    "0123456789abcdeЖ",
    "0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEF",
    "Zoë Łukasz Ñandú",
    "emoji 😀 and 𝄞 outside the BMP",
    "ÿ\x7f" "del",
    "+7 (495) 123-45-67",
    "Щ",
    "\"",
};

// Makes a text from a budget of at most `max_chars` steps. The budget is not an exact character
// limit: "]]>" costs one step but adds three characters, so a caller with a strict limit has to
// count the result.
std::string RandomText(std::mt19937_64& rng, size_t max_chars) {
  static const std::vector<std::string> kPieces = {
      "a", "Z", "9", " ", "&", "<", ">", "\"", "'", "\t", "\n", "\x01", "ж", "Ё", "й", "é", "€", "😀",
      "abcdefghijklmnop", "Сергеев Алексей", "&amp;", "]]>"};
  std::string s;
  const size_t chars = rng() % (max_chars + 1);
  for (size_t k = 0; k < chars; ++k) {
    const std::string& p = kPieces[rng() % kPieces.size()];
    // Pieces over 4 bytes are charged 16 steps, one by the loop and 15 below, and are skipped when
    // fewer remain. With `chars` at 20 such a piece is still taken at k = 4 but not at k = 5.
    if (p.size() > 4 && k + 16 > chars) continue;
    s += p;
    if (p.size() > 4) k += 15;
  }
  return s;
}

// Every field kind, each nullable; the first an auto-increment.
std::vector<FieldDesc> AllKinds() {
  return {
      {"ID", FieldType::kInt32, 0, engine::kReadOnly | engine::kAutoInc},
      {"Name & <Имя>", FieldType::kString, 100, 0},
      {"Phone", FieldType::kString, 20, engine::kRequired},
      {"i8", FieldType::kInt8, 0, 0},
      {"i16", FieldType::kInt16, 0, 0},
      {"i64", FieldType::kInt64, 0, 0},
      {"f", FieldType::kFloat64, 0, 0},
      {"b", FieldType::kBoolean, 0, 0},
      {"d", FieldType::kDate, 0, 0},
      {"t", FieldType::kTime, 0, 0},
      {"dt", FieldType::kDateTime, 0, 0},
      {"raw", FieldType::kBytes, 0, 0},
      {"Long", FieldType::kString, engine::kMaxStringSize, 0},
  };
}

// The auto-increment test comes first, so that field is never null and counts 1, 2, 3 with the
// zero-based `row`. Other fields are null about one time in five unless they are required.
Value Random(std::mt19937_64& rng, const FieldDesc& d, size_t row) {
  if (d.attrs & engine::kAutoInc) return static_cast<int64_t>(row + 1);
  if (!(d.attrs & engine::kRequired) && rng() % 5 == 0) return Value();
  // Takes one of `edges` about a third of the time, otherwise a number from `lo` up to but not
  // including `hi`. `hi - lo` must be positive and fit an int64.
  auto pick = [&](std::initializer_list<int64_t> edges, int64_t lo, int64_t hi) -> int64_t {
    if (rng() % 3 == 0) return *(edges.begin() + rng() % edges.size());
    return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo));
  };
  switch (d.type) {
    case FieldType::kString: {
      if (d.size == engine::kMaxStringSize && rng() % 4 == 0) return RandomText(rng, 3000);
      if (rng() % 2) {
        std::string t = kTexts[rng() % kTexts.size()];
        // A text too long for the field is swapped for "x" and not cut, which could split a
        // character. The 52-character run, for instance, never reaches a 20-character field.
        return engine::codec::CountChars(t) <= d.size ? t : std::string("x");
      }
      // The result can exceed the field's size, so it is drawn again from half the budget. Even
      // that may be too long (10 steps of "]]>" are 30 characters), hence a loop and not a single
      // retry.
      std::string t = RandomText(rng, d.size);
      while (engine::codec::CountChars(t) > d.size) t = RandomText(rng, d.size / 2);
      return t;
    }
    case FieldType::kInt8: return pick({-128, 127, 0, -1}, -128, 128);
    case FieldType::kInt16: return pick({-32768, 32767, 0}, -32768, 32768);
    case FieldType::kInt32: return pick({INT32_MIN, INT32_MAX, 0}, -100000, 100000);
    case FieldType::kInt64:
      // The full int64 range would overflow `hi - lo`, so the random part stays within 2^50 of
      // zero and the extremes come in as edges.
      return pick({INT64_MIN, INT64_MAX, 0, -1, 1000000000000000000}, -(int64_t{1} << 50), int64_t{1} << 50);
    case FieldType::kFloat64: {
      static const double kEdges[] = {0.0, -0.0, 0.1, 1e300, -1e-300, 5e-324, 1.7976931348623157e308,
                                      123456789.125, -2.5, 1e21, 1e-7};
      if (rng() % 2) return kEdges[rng() % std::size(kEdges)];
      double v;
      // Random bits read as a double reach every magnitude, including denormals. Infinities and
      // NaNs turn up too and are replaced by 3.25.
      uint64_t bits = rng();
      std::memcpy(&v, &bits, 8);
      return std::isfinite(v) ? v : 3.25;
    }
    case FieldType::kBoolean: return rng() % 2 == 0;
    case FieldType::kDate: return pick({0, -1, -719162, 2932896, 19000}, -719162, 2932896);
    case FieldType::kTime: return pick({0, 86399999, 43200000, 1}, 0, 86400000);
    case FieldType::kDateTime:
      return pick({0, -1, -62135596800000, 253402300799999, 1700000000123}, -62135596800000, 253402300799999);
    case FieldType::kBytes: {
      // 0 to 39 bytes of any value, so an empty but non-null value occurs as well as embedded
      // zeros.
      std::string b(rng() % 40, '\0');
      for (char& c : b) c = static_cast<char>(rng());
      return b;
    }
  }
  return Value();
}

// The same arguments give the same table on each run: the values come straight from the seeded
// engine, without the standard distributions, whose results differ between libraries.
std::unique_ptr<StoreImpl> MakeStore(std::vector<FieldDesc> fields, size_t rows, uint64_t seed,
                                     bool with_head_texts) {
  auto store = std::make_unique<StoreImpl>();
  std::vector<Param> params;
  std::vector<IndexDesc> indexes;
  if (with_head_texts) {
    params = {{"Title", -1, std::string("Контакты & \"друзья\" <2024>\t")},
              {"LCID", -1, int64_t{1049}},
              {"Flag", 1, true},
              {"Width", 2, int64_t{-20}}};
    // These indexes refer to fields 0, 1 and 2, so a table with head texts needs at least three
    // fields.
    indexes = {{"iName", {{1, false, false}}, false}, {"iMix", {{2, true, true}, {0, false, false}}, true}};
  }
  // The copy has to be taken before `fields` is moved into the store, because the row loop still
  // needs the descriptions.
  const std::vector<FieldDesc> desc = fields;
  EXPECT_TRUE(store->Init(std::move(fields), params, indexes, with_head_texts, 0).ok());
  std::mt19937_64 rng(seed);
  for (size_t r = 0; r < rows; ++r) {
    std::vector<Value> values;
    for (const FieldDesc& d : desc) values.push_back(Random(rng, d, r));
    engine::Status s = store->AppendLoaded(values, r + 1);
    EXPECT_TRUE(s.ok()) << s.message();
  }
  return store;
}

// Collects the pieces a writer hands on, checking their size.
class PieceSink final : public engine::PacketSink {
 public:
  bool Append(std::string_view bytes) override {
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and would not compile
    // in a function returning bool.
    EXPECT_LE(bytes.size(), 2 * engine::ChunkOut::kChunk);
    out.append(bytes);
    return true;
  }
  std::string out;
};

struct Case {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits or
  // underscores.
  const char* name;
  std::vector<FieldDesc> fields;
  size_t rows;
  bool head_texts;
};

class XmlWriterSameBytes : public ::testing::TestWithParam<Case> {};

TEST_P(XmlWriterSameBytes, BothFormsAsThePlainWriterWroteThem) {
  const Case& c = GetParam();
  for (uint64_t seed : {1u, 2u}) {
    auto store = MakeStore(c.fields, c.rows, seed, c.head_texts);
    for (bool ascii : {false, true}) {
      SCOPED_TRACE(std::string(ascii ? "ascii" : "utf-8") + " seed " + std::to_string(seed));
      const std::string want = plain::Write(*store, ascii);
      std::string whole;
      engine::WriteXmlPacket(*store, ascii, &whole);
      // Equal sizes are established first because the `std::mismatch` below takes no end for
      // `want` and would otherwise read past it.
      ASSERT_EQ(whole.size(), want.size());
      ASSERT_TRUE(whole == want) << "first difference at byte "
                                 << (std::mismatch(whole.begin(), whole.end(), want.begin()).first - whole.begin());
      // The same packet once more through the overload that hands on pieces; joined together they
      // must give the same bytes.
      PieceSink sink;
      ASSERT_TRUE(engine::WriteXmlPacket(*store, ascii, &sink));
      ASSERT_TRUE(sink.out == want);
    }
  }
}

// Every text length up to three 16-byte blocks, plain and with one byte needing a
// reference at each place in turn: the short texts' overlapping loads and the long
// ones' last block, each at every offset.
TEST(XmlWriterSameBytesShort, EveryLengthWithAReferenceAtEveryPlace) {
  // The loops add 4 × (1 + 2 + … + 49) = 4900 rows. The longest text has 48 characters and fits
  // the field's 100.
  auto store = std::make_unique<StoreImpl>();
  ASSERT_TRUE(store->Init({{"T", FieldType::kString, 100, 0}}, {}, {}, false, 0).ok());
  size_t row = 0;
  for (size_t len = 0; len <= 48; ++len)
    for (size_t at = 0; at <= len; ++at)
      for (const char* odd : {"&", "\x01", "\"", "\xd0\x96"}) {  // at == len: none
        std::string t;
        for (size_t k = 0; k < len; ++k) t.push_back(static_cast<char>('a' + k % 26));
        // Replaces one byte, so the two-byte "Ж" makes the text one byte longer than `len`. It
        // needs a reference only in the ASCII form; in the UTF-8 form it checks that such a
        // character is left alone.
        if (at < len) t.replace(at, 1, odd);
        std::vector<Value> v = {t};
        ASSERT_TRUE(store->AppendLoaded(v, ++row).ok());
      }
  for (bool ascii : {false, true}) {
    SCOPED_TRACE(ascii ? "ascii" : "utf-8");
    const std::string want = plain::Write(*store, ascii);
    std::string got;
    engine::WriteXmlPacket(*store, ascii, &got);
    ASSERT_TRUE(got == want) << "first difference at byte "
                             << (std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin());
  }
}

std::vector<FieldDesc> Contact() {
  return {{"ID", FieldType::kInt32, 0, engine::kReadOnly | engine::kAutoInc},
          {"Name", FieldType::kString, 20, 0},
          {"Phone", FieldType::kString, 20, 0}};
}

// 40000 rows need to average only about 27 bytes to pass 1 MiB, which makes the last table the one
// that is sure to involve several pieces when its rows are of ordinary length.
INSTANTIATE_TEST_SUITE_P(
    Tables, XmlWriterSameBytes,
    ::testing::Values(Case{"Empty", Contact(), 0, false}, Case{"ContactTable", Contact(), 3000, false},
                      Case{"EveryKindWithHead", AllKinds(), 500, true},
                      Case{"OnlyText", {{"Long", FieldType::kString, engine::kMaxStringSize, 0}}, 600, false},
                      Case{"PastOnePiece", Contact(), 40000, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
