// The binary packet form: round trips, exact errors for damaged headers and
// sections, the rows' claimed order, packets of version 1, and a sweep over every
// truncation, every bit flip and every count or length field of a valid packet of
// about 2 KB in each version.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/BinaryFormat.h"
#include "engine/Codec.h"
#include "engine/Packets.h"

namespace engine {
namespace {

using Rows = std::vector<std::vector<Value>>;

std::unique_ptr<StoreImpl> MakeStore(std::vector<FieldDesc> fields, std::vector<Param> params,
                                     std::vector<IndexDesc> indexes, bool read_only, int64_t next_autoinc,
                                     Rows rows) {
  auto store = std::make_unique<StoreImpl>();
  Status s = store->Init(std::move(fields), std::move(params), std::move(indexes), read_only, next_autoinc);
  EXPECT_TRUE(s.ok()) << s.message();
  for (size_t r = 0; r < rows.size(); ++r) {
    s = store->AppendLoaded(rows[r], r + 1);
    EXPECT_TRUE(s.ok()) << s.message();
  }
  return store;
}

// A table of every type, with parameters, two indexes, nulls, empty and Cyrillic
// texts: about 2 KB in binary form.
std::unique_ptr<StoreImpl> RichStore(bool read_only = false) {
  std::vector<FieldDesc> fields = {
      {"ID", FieldType::kInt32, 0, kReadOnly | kAutoInc},
      {"Name", FieldType::kString, 20, 0},
      {"Phone", FieldType::kString, 20, kRequired},
      {"Code", FieldType::kString, 4, kFixed},
      {"Small", FieldType::kInt8, 0, 0},
      {"Medium", FieldType::kInt16, 0, kHidden},
      {"Big", FieldType::kInt64, 0, 0},
      {"Ratio", FieldType::kFloat64, 0, 0},
      {"Active", FieldType::kBoolean, 0, 0},
      {"Born", FieldType::kDate, 0, 0},
      {"At", FieldType::kTime, 0, 0},
      {"Seen", FieldType::kDateTime, 0, 0},
      {"Blob", FieldType::kBytes, 0, kLink},
  };
  std::vector<Param> params = {
      {"DISABLE_INSERTS", -1, true},
      {"LCID", -1, int64_t{1049}},
      {"ORIGIN", 1, std::string("contacts.Name")},
      {"FIELDPROPS", 2, std::string("DisplayLabel=Телефон")},
  };
  std::vector<IndexDesc> indexes = {
      {"iName", {{1, false, false}}, false},
      {"byPhoneDesc", {{2, true, true}, {0, false, false}}, true},
  };
  const char* names[] = {"Иван", "anna", "Boris", "Ёлка", "zed", "", "Пётр Ильич", "Mary-Ann"};
  Rows rows;
  for (int r = 0; r < 24; ++r) {
    std::vector<Value> v(13);
    v[0] = int64_t{r * 3 + 1};
    v[1] = std::string(names[r % 8]);
    v[2] = "+7 912 " + std::to_string(1000000 + r * 7919);
    if (r % 5 != 0) v[3] = std::string("AB").append(std::to_string(r % 10));
    if (r % 4 != 1) v[4] = int64_t{r % 2 ? -128 : 127};
    if (r % 3 != 0) v[5] = int64_t{r % 2 ? -32768 : 32767};
    v[6] = int64_t{r % 2 ? INT64_MIN : INT64_MAX - r};
    if (r % 6 != 2) v[7] = r * 0.5 - 3.25;
    if (r % 7 != 3) v[8] = (r % 2) == 0;
    if (r % 2) v[9] = int64_t{codec::kMinDay + r};
    else v[9] = int64_t{codec::kMaxDay - r};
    v[10] = int64_t{codec::kMsPerDay - 1 - r};
    v[11] = int64_t{r * 86400000LL + 123};
    if (r % 8 == 0) v[12] = std::string("\0\x01\xFF", 3);
    rows.push_back(std::move(v));
  }
  return MakeStore(fields, params, indexes, read_only, 1000, rows);
}

std::string Write(const StoreImpl& store, uint16_t version = binaryform::kVersion) {
  std::string out;
  WriteBinaryPacket(store, &out, nullptr, version);
  return out;
}

constexpr uint16_t kVersions[] = {binaryform::kVersion1, binaryform::kVersion2};

Status Read(const std::string& packet, std::unique_ptr<StoreImpl>* out = nullptr) {
  std::unique_ptr<StoreImpl> tmp;
  return ReadBinaryPacket(packet, out ? out : &tmp);
}

void ExpectSameTable(const StoreImpl& a, const StoreImpl& b) {
  EXPECT_EQ(a.Fields(), b.Fields());
  EXPECT_EQ(a.Params(), b.Params());
  EXPECT_EQ(a.Indexes(), b.Indexes());
  EXPECT_EQ(a.ReadOnly(), b.ReadOnly());
  EXPECT_EQ(a.NextAutoInc(), b.NextAutoInc());
  ASSERT_EQ(a.RecordCount(), b.RecordCount());
  for (size_t r = 0; r < a.RecordCount(); ++r)
    for (size_t f = 0; f < a.Fields().size(); ++f)
      ASSERT_EQ(a.Get(r, static_cast<int>(f)), b.Get(r, static_cast<int>(f))) << "row " << r << " field " << f;
}

// Recomputes the trailer so that a change gets past the checksum.
void Reseal(std::string* p) {
  const size_t body = p->size() - 4;
  codec::StoreLE(p->data() + body, codec::Crc32c(p->data(), body), 4);
}

size_t SectionAt(const std::string& p, const char* tag) { return p.find(tag, 24); }

std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Replaces n bytes at `at` in the row section by `bytes`, with the lengths of the
// section and the packet and the checksum made to fit.
void Splice(std::string* p, size_t at, size_t n, std::string_view bytes) {
  const size_t rows = SectionAt(*p, "ROWS");
  const int64_t grow = static_cast<int64_t>(bytes.size()) - static_cast<int64_t>(n);
  p->replace(at, n, bytes);
  codec::StoreLE(p->data() + 8, p->size(), 8);
  codec::StoreLE(p->data() + rows + 4, codec::LoadLE(p->data() + rows + 4, 8) + static_cast<uint64_t>(grow), 8);
  Reseal(p);
}

// ---- Round trips ---------------------------------------------------------------------

TEST(BinaryPacketTest, RoundTripKeepsEverything) {
  for (uint16_t version : kVersions) {
    for (bool read_only : {false, true}) {
      SCOPED_TRACE(version);
      auto store = RichStore(read_only);
      const std::string packet = Write(*store, version);
      std::unique_ptr<StoreImpl> back;
      Status s = Read(packet, &back);
      ASSERT_TRUE(s.ok()) << s.message();
      ExpectSameTable(*store, *back);
      EXPECT_EQ(Write(*back, version), packet);  // and writes the same bytes again
    }
  }
}

// The pieces a sink receives are the packet, with the progress of the rows, and
// a sink that stops the write stops it.
TEST(BinaryPacketTest, WritesInPiecesToASink) {
  auto store = MakeStore({{"Text", FieldType::kString, 8192, 0}}, {}, {}, false, 1, {});
  for (int r = 0; r < 400; ++r) {  // about 3 MiB
    std::vector<Value> v = {std::string(8000, static_cast<char>('a' + r % 26))};
    ASSERT_TRUE(store->AppendLoaded(v, static_cast<size_t>(r + 1)).ok());
  }
  struct Pieces final : PacketSink {
    std::vector<std::string> got;
    size_t stop_at = SIZE_MAX;
    bool Append(std::string_view b) override {
      if (got.size() == stop_at) return false;
      got.emplace_back(b);
      return true;
    }
  };
  for (uint16_t version : kVersions) {
    SCOPED_TRACE(version);
    Pieces sink;
    ASSERT_TRUE(WriteBinaryPacket(*store, &sink, nullptr, version));
    std::string joined;
    for (const std::string& piece : sink.got) {
      EXPECT_LE(piece.size(), size_t{1} << 20);
      joined += piece;
    }
    EXPECT_GT(sink.got.size(), 3u);
    EXPECT_EQ(joined, Write(*store, version));
    Pieces stopping;
    stopping.stop_at = 1;
    EXPECT_FALSE(WriteBinaryPacket(*store, &stopping, nullptr, version));
    EXPECT_EQ(stopping.got.size(), 1u);
  }
}

TEST(BinaryPacketTest, StoreLoadRecognisesTheFormFromItsBytes) {
  auto store = RichStore();
  std::string packet;
  ASSERT_TRUE(store->Write(PacketForm::kBinary, &packet).ok());
  EXPECT_TRUE(LooksBinary(packet));
  std::unique_ptr<Store> back;
  Status s = Store::Load(packet, &back);
  ASSERT_TRUE(s.ok()) << s.message();
  ExpectSameTable(*store, static_cast<const StoreImpl&>(*back));
}

TEST(BinaryPacketTest, EmptyTableRoundTrips) {
  auto store = MakeStore({{"Name", FieldType::kString, 1, 0}}, {}, {}, false, 1, {});
  std::unique_ptr<StoreImpl> back;
  ASSERT_TRUE(Read(Write(*store), &back).ok());
  ExpectSameTable(*store, *back);
}

// Version 1 comes back in packet order; version 2 with the index whose order its
// rows keep already active. Either way the rows stand as they were written.
TEST(BinaryPacketTest, RowsAreWrittenInTheActiveIndexOrder) {
  for (const char* index : {"iName", "byPhoneDesc"})
    for (uint16_t version : kVersions) {
      SCOPED_TRACE(std::string(index) + " " + std::to_string(version));
      auto store = RichStore();
      ASSERT_TRUE(store->SwitchIndex(index).ok());
      std::unique_ptr<StoreImpl> back;
      ASSERT_TRUE(Read(Write(*store, version), &back).ok());
      EXPECT_EQ(back->ActiveIndex(), version == binaryform::kVersion1 ? "" : index);
      ASSERT_EQ(back->RecordCount(), store->RecordCount());
      for (size_t r = 0; r < store->RecordCount(); ++r) EXPECT_EQ(back->Get(r, 0), store->Get(r, 0));
      // Switching to it afterwards keeps that order; new rows go to their place.
      ASSERT_TRUE(back->SwitchIndex(index).ok());
      for (size_t r = 0; r < store->RecordCount(); ++r) ASSERT_EQ(back->Get(r, 0), store->Get(r, 0));
      size_t at_store, at_back;
      std::vector<Value> row(13);
      row[1] = std::string("Boris");
      row[2] = std::string("+7 912 1000001");
      ASSERT_TRUE(store->Insert(row, &at_store).ok());
      ASSERT_TRUE(back->Insert(row, &at_back).ok());
      EXPECT_EQ(at_back, at_store);
    }
}

// The claimed order is checked: rows out of order, or equal keys of a unique
// index, leave the packet order, and choosing the index then sorts or refuses
// as for any packet.
TEST(BinaryPacketTest, AFalseOrderClaimIsNotTaken) {
  std::vector<FieldDesc> fields = {{"Name", FieldType::kString, 20, 0}};
  struct Case {
    const char* what;
    std::vector<std::string> names;
    bool unique;
  } cases[] = {
      {"out of order", {"b", "a", "c"}, false},
      {"descending where ascending is claimed", {"c", "b", "a"}, false},
      {"equal keys in a unique index", {"a", "a", "b"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rows rows;
    for (const std::string& n : c.names) rows.push_back({n});
    auto store = MakeStore(fields, {}, {{"i", {{0, false, false}}, c.unique}}, false, 1, rows);
    std::string packet = Write(*store);  // packet order: claims no index
    const size_t claim = SectionAt(packet, "ROWS") + 12 + 8;
    ASSERT_EQ(codec::LoadLE(packet.data() + claim, 4), 0xFFFFFFFFu);
    codec::StoreLE(packet.data() + claim, 0, 4);
    Reseal(&packet);
    std::unique_ptr<StoreImpl> back;
    ASSERT_TRUE(Read(packet, &back).ok());
    EXPECT_EQ(back->ActiveIndex(), "");
    for (size_t r = 0; r < c.names.size(); ++r) EXPECT_EQ(back->Get(r, 0), Value(c.names[r]));
    Status s = back->SwitchIndex("i");
    if (c.unique) {
      EXPECT_TRUE(s.IsRefused()) << s.message();
    } else {
      ASSERT_TRUE(s.ok()) << s.message();
      for (size_t r = 1; r < c.names.size(); ++r)
        EXPECT_LT(std::get<std::string>(back->Get(r - 1, 0)), std::get<std::string>(back->Get(r, 0)));
    }
  }
}

// A contact table of three rows in version 1, as the program wrote it before
// version 2: it still opens, writes back to the same bytes in version 1, and
// writes the bytes the byte table gives for version 2.
TEST(BinaryPacketTest, Version1PacketsStillOpen) {
  const std::string packet = FromHex(
      "4354504b01000000e9000000000000000400000000000000464c44533600000000000000030000000321000000000000"
      "00020000004944000000000014000000040000004e616d650000000000140000000500000050686f6e6550524d530400"
      "000000000000000000004944585317000000000000000100000005000000694e616d6500010000000100000000524f57"
      "534c000000000000000300000000000000000100000004000000416e6e61100000002b3720393132203535352d30312d"
      "3030000200000008000000d098d0b2d0b0d0bd0100000031040300000004000000626573746f1b8f87");
  ASSERT_EQ(packet.size(), 233u);
  std::unique_ptr<StoreImpl> v1;
  Status s = Read(packet, &v1);
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_EQ(v1->RecordCount(), 3u);
  EXPECT_EQ(v1->Get(0, 1), Value(std::string("Anna")));
  EXPECT_EQ(v1->Get(1, 1), Value(std::string("Иван")));
  EXPECT_EQ(v1->Get(2, 2), Value());
  EXPECT_EQ(v1->NextAutoInc(), 4);
  EXPECT_EQ(Write(*v1, binaryform::kVersion1), packet);
  std::unique_ptr<StoreImpl> v2;
  ASSERT_TRUE(Read(Write(*v1), &v2).ok());
  ExpectSameTable(*v1, *v2);
  // Version 2 of the same table, made by hand from the byte table in
  // BinaryFormat.h: the rows' bytes stay what the table says, whatever the
  // store's packed form becomes.
  const std::string by_hand = FromHex(
      "4354504b02000000df000000000000000400000000000000464c44533600000000000000030000000321000000000000"
      "00020000004944000000000014000000040000004e616d650000000000140000000500000050686f6e6550524d530400"
      "000000000000000000004944585317000000000000000100000005000000694e616d6500010000000100000000524f57"
      "5342000000000000000300000000000000ffffffff000100000004416e6e61102b3720393132203535352d30312d3030"
      "000200000008d098d0b2d0b0d0bd0131040300000004626573740005d201ae");
  EXPECT_EQ(Write(*v1), by_hand);
  std::unique_ptr<StoreImpl> from_hand;
  ASSERT_TRUE(Read(by_hand, &from_hand).ok());
  ExpectSameTable(*v1, *from_hand);
}

TEST(BinaryPacketTest, AutoIncrementValuesAreNotReusedAfterDeleteAndReload) {
  auto store = MakeStore({{"ID", FieldType::kInt32, 0, kAutoInc}, {"Name", FieldType::kString, 20, 0}}, {}, {},
                         false, 0, {});
  size_t pos;
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(store->Insert({Value(), std::string("x")}, &pos).ok());
  ASSERT_TRUE(store->Delete(2).ok());  // ID 3, the highest
  std::unique_ptr<StoreImpl> back;
  ASSERT_TRUE(Read(Write(*store), &back).ok());
  EXPECT_EQ(back->NextAutoInc(), 4);
  ASSERT_TRUE(back->Insert({Value(), std::string("y")}, &pos).ok());
  EXPECT_EQ(back->Get(pos, 0), Value(int64_t{4}));
}

TEST(BinaryPacketTest, LongTextsAndManyRowsRoundTrip) {
  auto store = MakeStore({{"Text", FieldType::kString, 8192, 0}, {"B", FieldType::kBytes, 0, 0}}, {}, {}, false,
                         1, {});
  std::string cyr;
  for (int k = 0; k < 8192; ++k) cyr += "Ж";
  for (int r = 0; r < 3000; ++r) {
    std::vector<Value> v = {r == 7 ? cyr : std::string(static_cast<size_t>(r % 40), 'a'),
                            std::string(static_cast<size_t>(r % 300), static_cast<char>(r))};
    ASSERT_TRUE(store->AppendLoaded(v, static_cast<size_t>(r + 1)).ok());
  }
  std::unique_ptr<StoreImpl> back;
  ASSERT_TRUE(Read(Write(*store), &back).ok());
  ExpectSameTable(*store, *back);
}

// XML -> binary -> XML gives the same bytes, in both XML forms.
TEST(BinaryPacketTest, XmlThroughBinaryGivesTheSameXml) {
  for (PacketForm form : {PacketForm::kXml, PacketForm::kXmlAscii}) {
    std::string xml, binary, again;
    ASSERT_TRUE(RichStore()->Write(form, &xml).ok());
    std::unique_ptr<Store> a, b;
    Status s = Store::Load(xml, &a);
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_TRUE(a->Write(PacketForm::kBinary, &binary).ok());
    s = Store::Load(binary, &b);
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_TRUE(b->Write(form, &again).ok());
    EXPECT_EQ(again, xml);
  }
}

// ---- Exact errors ---------------------------------------------------------------------

struct Damage {
  const char* name;
  void (*apply)(std::string*);
  const char* error;
};

class BinaryPacketDamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(BinaryPacketDamageTest, GivesItsOwnText) {
  std::string packet = Write(*RichStore());  // version 2
  GetParam().apply(&packet);
  Status s = Read(packet);
  EXPECT_EQ(s.code(), Status::Code::kBadPacket);
  EXPECT_EQ(s.message().substr(0, std::strlen(GetParam().error)), GetParam().error) << s.message();
}

// The fixed offsets below follow the byte table of the form: the header takes 24
// bytes, the field section's length sits at 28 and its count at 36, field 0
// ("ID") begins at 40 with its name at 53, field 1 ("Name") at 55. RichStore's
// first row begins 24 bytes into the row section: two bytes of null bits (field 5,
// "Medium", and field 3, "Code", have no value), 48 of fixed-width fields
// ("Medium" 5 bytes in), then "Name" (a 1-byte length and 8 bytes), "Phone" (1 and
// 14), "Code".
size_t FirstRowAt(const std::string& p) { return SectionAt(p, "ROWS") + 24; }

INSTANTIATE_TEST_SUITE_P(
    Cases, BinaryPacketDamageTest,
    ::testing::Values(
        Damage{"BadMagic", [](std::string* p) { (*p)[3] = 'X'; }, "bad magic number"},
        Damage{"TooShort", [](std::string* p) { p->resize(20); }, "truncated packet: 20 bytes"},
        Damage{"Version", [](std::string* p) { (*p)[4] = 3; }, "unsupported packet version 3"},
        Damage{"Truncated", [](std::string* p) { p->pop_back(); }, "truncated packet: "},
        Damage{"TrailingBytes", [](std::string* p) { p->push_back('\0'); }, "1 unexpected bytes after the packet's end"},
        Damage{"Checksum", [](std::string* p) { (*p)[p->size() / 2] ^= 0x10; }, "checksum mismatch"},
        Damage{"Flags", [](std::string* p) { (*p)[6] = 2; Reseal(p); }, "unknown header flags 2"},
        Damage{"AutoIncBelowOne", [](std::string* p) { codec::StoreLE(p->data() + 16, 0, 8); Reseal(p); },
               "next auto-increment value 0 is outside 1 to 2147483648"},
        Damage{"AutoIncAboveInt32",
               [](std::string* p) { codec::StoreLE(p->data() + 16, 0x80000001, 8); Reseal(p); },
               "next auto-increment value 2147483649 is outside 1 to 2147483648"},
        Damage{"SectionOrder", [](std::string* p) { (*p)[SectionAt(*p, "PRMS")] = 'X'; Reseal(p); },
               "expected the parameter section (PRMS)"},
        Damage{"FieldSectionPastEnd",
               [](std::string* p) { codec::StoreLE(p->data() + 28, 0xFFFFFFFF, 8); Reseal(p); },
               "truncated field section: it claims 4294967295 bytes"},
        Damage{"FieldSectionShort",
               [](std::string* p) { codec::StoreLE(p->data() + 28, 20, 8); Reseal(p); }, "field section: count 13 does not fit"},
        Damage{"NoFields", [](std::string* p) { codec::StoreLE(p->data() + 36, 0, 4); Reseal(p); },
               "field section: the packet describes no fields"},
        Damage{"ZeroInName", [](std::string* p) { (*p)[54] = '\0'; Reseal(p); },
               "field 0: name holds a zero character"},
        Damage{"UnknownType", [](std::string* p) { (*p)[40] = 11; Reseal(p); }, "field section: field 0: unknown type 11"},
        Damage{"StringWithoutSize",
               [](std::string* p) { codec::StoreLE(p->data() + 40 + 15 + 5, 0, 4); Reseal(p); },
               "field 'Name': size 0 is outside 1 to 8192"},
        Damage{"BadParamKind", [](std::string* p) { (*p)[SectionAt(*p, "PRMS") + 12 + 4 + 4] = 9; Reseal(p); },
               "parameter section: parameter 0: unknown kind 9"},
        Damage{"BadParamBool",
               [](std::string* p) { (*p)[SectionAt(*p, "PRMS") + 12 + 4 + 9 + 15] = 2; Reseal(p); },
               "parameter section: parameter 0: boolean value 2 is neither 0 nor 1"},
        Damage{"IndexFlags",
               [](std::string* p) { (*p)[SectionAt(*p, "IDXS") + 12 + 4 + 4 + 5] = 4; Reseal(p); },
               "index section: index 0: unknown flags 4"},
        Damage{"IndexKeyField",
               [](std::string* p) { (*p)[SectionAt(*p, "IDXS") + 12 + 4 + 4 + 5 + 1 + 4] = 13; Reseal(p); },
               "index section: index 0: key field 13 does not exist"},
        Damage{"RowCountTooBig",
               [](std::string* p) { codec::StoreLE(p->data() + SectionAt(*p, "ROWS") + 12, ~0ull, 8); Reseal(p); },
               "row section: count 18446744073709551615 does not fit"},
        Damage{"RowsLeftOver",
               [](std::string* p) { codec::StoreLE(p->data() + SectionAt(*p, "ROWS") + 12, 23, 8); Reseal(p); },
               "row section: "},
        Damage{"NullBitsPastLastField",
               [](std::string* p) { (*p)[FirstRowAt(*p) + 1] |= 0x80; Reseal(p); },
               "row section: row 1: null bits set past the last field"},
        Damage{"ActiveIndexMissing",
               [](std::string* p) { codec::StoreLE(p->data() + SectionAt(*p, "ROWS") + 20, 2, 4); Reseal(p); },
               "row section: active index 2 does not exist"},
        Damage{"ActiveIndexBelowNone",
               [](std::string* p) { codec::StoreLE(p->data() + SectionAt(*p, "ROWS") + 20, 0xFFFFFFFE, 4); Reseal(p); },
               "row section: active index -2 does not exist"},
        Damage{"NullFixedFieldWithBytes", [](std::string* p) { (*p)[FirstRowAt(*p) + 2 + 5] = 1; Reseal(p); },
               "row section: row 1: field 'Medium' has no value but its bytes are not 0"},
        Damage{"NullTextWithLength", [](std::string* p) { (*p)[FirstRowAt(*p) + 50 + 9 + 15] = 1; Reseal(p); },
               "row section: row 1: field 'Code' has no value but a length of 1"},
        Damage{"LengthNotShortest", [](std::string* p) { Splice(p, FirstRowAt(*p) + 50, 1, std::string("\x88\x00", 2)); },
               "row section: row 1: the length of field 'Name' is not a shortest varint below 2^32"},
        Damage{"LengthAbove32Bits",
               [](std::string* p) { Splice(p, FirstRowAt(*p) + 50, 1, std::string("\x80\x80\x80\x80\x10", 5)); },
               "row section: row 1: the length of field 'Name' is not a shortest varint below 2^32"},
        Damage{"BooleanNeitherZeroNorOne", [](std::string* p) { (*p)[FirstRowAt(*p) + 2 + 23] = 2; Reseal(p); },
               "row section: row 1: boolean value 2 of field 'Active' is neither 0 nor 1"},
        Damage{"DateOutOfRange",
               [](std::string* p) { codec::StoreLE(p->data() + FirstRowAt(*p) + 2 + 24, ~0ull >> 1, 8); Reseal(p); },
               "row section: row 1: value 9223372036854775807 of field 'Born' is out of range"}),
    [](const ::testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

// Values the store refuses arrive as the packet's fault, with the row number.
TEST(BinaryPacketTest, RefusedRowValuesNameTheRow) {
  auto store = MakeStore({{"Name", FieldType::kString, 3, 0}}, {}, {}, false, 1, {});
  std::vector<Value> v = {std::string("abc")};
  ASSERT_TRUE(store->AppendLoaded(v, 1).ok());
  for (uint16_t version : kVersions) {
    SCOPED_TRACE(version);
    std::string packet = Write(*store, version);
    const size_t text = packet.size() - 4 - 3;  // the last row's bytes
    struct {
      std::string bytes;
      const char* error;
    } cases[] = {
        {std::string("a\0c", 3), "row section: row 1: value of field 'Name' holds a zero character"},
        {"\xC3\x28z", "row section: row 1: value of field 'Name' is not valid UTF-8"},
    };
    for (const auto& c : cases) {
      std::string p = packet;
      p.replace(text, 3, c.bytes);
      Reseal(&p);
      Status s = Read(p);
      EXPECT_EQ(s.message(), c.error);
    }
    // Four characters where the field holds three.
    std::string p = packet;
    if (version == binaryform::kVersion1)
      codec::StoreLE(p.data() + text - 4, 4, 4);
    else
      p[text - 1] = 4;
    Splice(&p, text, 0, "d");
    EXPECT_EQ(Read(p).message(), "row section: row 1: value of field 'Name' is longer than 3 characters");
  }
}

// ---- Sweep -------------------------------------------------------------------------------

// Every count and length field of a packet, found by walking the documented layout.
struct LengthField {
  size_t offset;
  int width;
  uint64_t limit;  // the largest value the layout allows there
  std::string what;
  bool limit_loads = false;  // a value, not a length: the limit itself is sound
};

std::vector<LengthField> MapLengthFields(const std::string& p, uint16_t version) {
  std::vector<LengthField> out;
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(codec::LoadLE(p.data() + at, 4)); };
  const size_t body = p.size() - 4;
  out.push_back({8, 8, p.size(), "packet length"});
  size_t at = 24;
  auto section = [&](const char* what) {
    out.push_back({at + 4, 8, body - (at + 12), std::string(what) + " section length"});
    at += 12;
  };
  section("field");
  const uint32_t nf = u32(at);
  out.push_back({at, 4, 1024, "field count"});
  at += 4;
  std::vector<uint8_t> types;
  for (uint32_t f = 0; f < nf; ++f) {
    types.push_back(static_cast<uint8_t>(p[at]));
    if (p[at] == 0) out.push_back({at + 5, 4, 8192, "field size", true});
    out.push_back({at + 9, 4, 255, "field name length"});
    at += 13 + u32(at + 9);
  }
  section("parameter");
  const uint32_t np = u32(at);
  out.push_back({at, 4, 4096, "parameter count"});
  at += 4;
  for (uint32_t k = 0; k < np; ++k) {
    const uint8_t kind = static_cast<uint8_t>(p[at + 4]);
    out.push_back({at + 5, 4, 255, "parameter name length"});
    at += 9 + u32(at + 5);
    if (kind == 0) at += 1;
    if (kind == 1) at += 8;
    if (kind == 2) {
      out.push_back({at, 4, 65536, "parameter text length"});
      at += 4 + u32(at);
    }
  }
  section("index");
  const uint32_t nx = u32(at);
  out.push_back({at, 4, 64, "index count"});
  at += 4;
  for (uint32_t x = 0; x < nx; ++x) {
    out.push_back({at, 4, 124, "index name length"});
    at += 4 + u32(at) + 1;
    out.push_back({at, 4, 16, "index key count"});
    at += 4 + 5 * u32(at);
  }
  section("row");
  const size_t null_bytes = (nf + 7) / 8;
  const uint64_t rows = codec::LoadLE(p.data() + at, 8);
  out.push_back({at, 8, (body - at - 8) / null_bytes, "row count"});
  at += 8;
  if (version == binaryform::kVersion2) {
    at += 4;  // the active index: a value, not a length (its own cases above)
    size_t fixed = 0;
    for (uint8_t t : types) fixed += static_cast<size_t>(binaryform::ValueWidth(static_cast<FieldType>(t)));
    for (uint64_t r = 0; r < rows; ++r) {
      at += null_bytes + fixed;
      for (uint8_t t : types) {
        if (t != 0 && t != 10) continue;
        uint64_t n;
        const char* after = codec::GetVarint64Ptr(p.data() + at, p.data() + body, &n);
        const int width = static_cast<int>(after - (p.data() + at));
        out.push_back({at, width, body - at - 1, "value length"});
        at += static_cast<size_t>(width) + n;
      }
    }
    EXPECT_EQ(at, body) << "the map does not follow the layout";
    return out;
  }
  for (uint64_t r = 0; r < rows; ++r) {
    const size_t nulls = at;
    at += null_bytes;
    for (size_t f = 0; f < nf; ++f) {
      if (p[nulls + f / 8] & (1 << (f % 8))) continue;
      switch (types[f]) {
        case 0:
        case 10:
          out.push_back({at, 4, body - at - 4, "value length"});
          at += 4 + u32(at);
          break;
        case 1:
        case 6: at += 1; break;
        case 2: at += 2; break;
        case 3: at += 4; break;
        default: at += 8; break;
      }
    }
  }
  EXPECT_EQ(at, body) << "the map does not follow the layout";
  return out;
}

class BinaryPacketSweepTest : public ::testing::TestWithParam<uint16_t> {};

TEST_P(BinaryPacketSweepTest, EveryTruncationIsRefused) {
  const std::string packet = Write(*RichStore(), GetParam());
  ASSERT_GT(packet.size(), 1500u);
  for (size_t n = 0; n < packet.size(); ++n) {
    std::unique_ptr<Store> out;
    Status s = Store::Load(std::string_view(packet).substr(0, n), &out);
    ASSERT_EQ(s.code(), Status::Code::kBadPacket) << "truncated to " << n;
    ASSERT_FALSE(out) << n;
  }
}

TEST_P(BinaryPacketSweepTest, EveryBitFlipIsDetected) {
  std::string packet = Write(*RichStore(), GetParam());
  for (size_t i = 0; i < packet.size(); ++i)
    for (int bit = 0; bit < 8; ++bit) {
      packet[i] = static_cast<char>(packet[i] ^ (1 << bit));
      std::unique_ptr<Store> out;
      Status s = Store::Load(packet, &out);
      packet[i] = static_cast<char>(packet[i] ^ (1 << bit));
      ASSERT_EQ(s.code(), Status::Code::kBadPacket) << "byte " << i << " bit " << bit;
    }
}

TEST_P(BinaryPacketSweepTest, EveryCountAndLengthAtItsEdgesIsRefused) {
  const std::string packet = Write(*RichStore(), GetParam());
  const std::vector<LengthField> fields = MapLengthFields(packet, GetParam());
  ASSERT_GT(fields.size(), 40u);
  for (const LengthField& lf : fields) {
    const uint64_t original = codec::LoadLE(packet.data() + lf.offset, lf.width);
    std::vector<uint64_t> probes = {0, lf.limit, lf.limit + 1, 0xFFFFFFFFull};
    if (lf.width == 8) probes.push_back(~0ull);
    for (uint64_t v : probes) {
      if (v == original || (lf.width < 8 && (v >> (8 * lf.width)) != 0)) continue;
      const bool sound = lf.limit_loads && v == lf.limit;
      std::string p = packet;
      codec::StoreLE(p.data() + lf.offset, v, lf.width);
      Reseal(&p);
      std::unique_ptr<Store> out;
      Status s = Store::Load(p, &out);
      EXPECT_EQ(s.code(), sound ? Status::Code::kOk : Status::Code::kBadPacket)
          << s.message() << ": " << lf.what << " at " << lf.offset << " set to " << v << " (was " << original << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, BinaryPacketSweepTest, ::testing::ValuesIn(kVersions),
                         [](const ::testing::TestParamInfo<uint16_t>& i) { return "V" + std::to_string(i.param); });

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// A small limit on the rows' memory for the length of a test.
class RowMemoryLimitFor {
 public:
  explicit RowMemoryLimitFor(uint64_t bytes) { SetRowMemoryLimit(bytes); }
  ~RowMemoryLimitFor() { SetRowMemoryLimit(0); }
};

// Rows of empty fields take a byte each in a binary packet and some fifty bytes
// once stored: a packet of many is refused by what its rows would take, before
// the first of them is made, in each form.
TEST(RowMemoryTest, RowsThatWouldNotFitAreRefusedBeforeAnyIsMade) {
  const size_t kRows = 200000;
  auto store = MakeStore({{"Name", FieldType::kString, 20, 0}, {"N", FieldType::kInt32, 0, 0}}, {}, {}, false, 1, {});
  std::vector<Value> empty(2);
  for (size_t r = 0; r < kRows; ++r) ASSERT_TRUE(store->AppendLoaded(empty, r + 1).ok());
  const std::string binary = Write(*store, binaryform::kVersion1);
  EXPECT_LT(binary.size(), kRows + 200);
  const std::string binary2 = Write(*store);  // a null int32 keeps its 4 bytes
  EXPECT_LT(binary2.size(), 6 * kRows + 200);
  ASSERT_GE(RowCostEstimate(*store), 32u);
  // The last row's null bits damaged: a reader that made rows first would stop there.
  std::string damaged = binary;
  damaged[damaged.size() - 5] = static_cast<char>(0xFF);
  Reseal(&damaged);
  std::string xml, xml_utf8;
  ASSERT_TRUE(store->Write(PacketForm::kXml, &xml).ok());
  ASSERT_TRUE(store->Write(PacketForm::kXmlAscii, &xml_utf8).ok());

  struct Case {
    const char* what;
    const std::string& bytes;
    const char* unlimited_error;  // "" when it loads
  } cases[] = {
      {"binary", binary, ""},
      {"binary, version 2", binary2, ""},
      {"binary, last row damaged", damaged, "null bits set past the last field"},
      {"XML", xml, ""},
      {"XML in UTF-8", xml_utf8, ""},
  };
  const uint64_t needed = kRows * RowCostEstimate(*store);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Store> out;
    {
      RowMemoryLimitFor limit(needed / 2);
      Status s = Store::Load(c.bytes, &out);
      EXPECT_EQ(s.code(), Status::Code::kTooLarge) << s.message();
      EXPECT_NE(s.message().find("MiB they may take"), std::string::npos) << s.message();
      EXPECT_FALSE(out);
    }
    {
      RowMemoryLimitFor limit(needed + needed / 100);
      Status s = Store::Load(c.bytes, &out);
      if (*c.unlimited_error) {
        EXPECT_NE(s.message().find(c.unlimited_error), std::string::npos) << s.message();
      } else {
        ASSERT_TRUE(s.ok()) << s.message();
        EXPECT_EQ(out->RecordCount(), kRows);
      }
    }
  }
  EXPECT_GT(RowMemoryLimit(), uint64_t{64} << 20);  // the default again: half the machine's memory
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// A small step for the length of a test.
class ReleaseStepFor {
 public:
  explicit ReleaseStepFor(size_t bytes) : old_(ReleaseStep()) { SetReleaseStep(bytes); }
  ~ReleaseStepFor() { SetReleaseStep(old_); }

 private:
  size_t old_;
};

// A large binary packet handed over to Store::Load gives its bytes back as its rows
// are read (so the file and the rows are not held whole side by side), and is then
// dropped whatever the outcome; a small one, or one only lent, is left as it was.
TEST(BinaryPacketReleaseTest, AHandedOverPacketIsGivenBackAsItIsReadAndDroppedWhateverTheOutcome) {
  auto store = MakeStore({{"ID", FieldType::kInt32, 0, 0}, {"Name", FieldType::kString, 40, 0}}, {}, {}, false, 1, {});
  for (int r = 0; r < 20000; ++r) {
    std::vector<Value> v = {int64_t{r}, r == 19999 ? std::string("zzzz") : "name " + std::to_string(r * 7919 % 20000)};
    ASSERT_TRUE(store->AppendLoaded(v, static_cast<size_t>(r + 1)).ok());
  }
  const std::string good = Write(*store);
  ASSERT_EQ(good.substr(good.size() - 8, 4), "zzzz");  // the last row's name ends the rows
  std::string bad = good;
  bad[bad.size() - 5] = '\xFF';  // not UTF-8, in the last row
  Reseal(&bad);

  struct Case {
    const char* what;
    const std::string* packet;
    size_t step;
    bool ok, dropped;
  } cases[] = {
      {"large, sound", &good, 4096, true, true},
      {"large, refused at its last row", &bad, 4096, false, true},
      {"under four steps", &good, good.size(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReleaseStepFor step(c.step);
    std::string packet = *c.packet;
    std::unique_ptr<Store> loaded;
    Status s = Store::Load(std::move(packet), &loaded);
    EXPECT_EQ(s.ok(), c.ok) << s.message();
    EXPECT_EQ(packet.empty(), c.dropped);
    if (!c.dropped) {
      EXPECT_EQ(packet, *c.packet);
    }
    if (c.ok) {
      ExpectSameTable(*store, dynamic_cast<const StoreImpl&>(*loaded));
    }
    // Lent, never given back: the same bytes load again.
    const std::string lent = *c.packet;
    std::unique_ptr<Store> again;
    EXPECT_EQ(Store::Load(std::string_view(lent), &again).ok(), c.ok);
    EXPECT_EQ(lent, *c.packet);
  }
}

}  // namespace
}  // namespace engine
