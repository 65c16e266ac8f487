// The binary packet form's round trips: every type and parameter in both versions,
// writing in pieces to a sink, the rows in the active index's order and a false
// claim of that order, packets of version 1, and XML through binary.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BinaryPacketFixture.h"

namespace engine::binarypacket {
namespace {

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

}  // namespace
}  // namespace engine::binarypacket
