// Memory while a packet loads: rows that would not fit are refused before any is
// made, and a binary packet handed over is given back as its rows are read.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BinaryPacketFixture.h"

namespace engine::binarypacket {
namespace {

// Options with a small limit on the rows' memory.
StoreOptions RowMemoryLimitOf(uint64_t bytes) {
  StoreOptions options;
  options.row_memory_limit = bytes;
  return options;
}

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
      Status s = Store::Load(c.bytes, &out, nullptr, RowMemoryLimitOf(needed / 2));
      EXPECT_EQ(s.code(), Status::Code::kTooLarge) << s.message();
      EXPECT_NE(s.message().find("MiB they may take"), std::string::npos) << s.message();
      EXPECT_FALSE(out);
    }
    {
      Status s = Store::Load(c.bytes, &out, nullptr, RowMemoryLimitOf(needed + needed / 100));
      if (*c.unlimited_error) {
        EXPECT_NE(s.message().find(c.unlimited_error), std::string::npos) << s.message();
      } else {
        ASSERT_TRUE(s.ok()) << s.message();
        EXPECT_EQ(out->RecordCount(), kRows);
      }
    }
  }
  EXPECT_GT(RowMemoryLimit(), uint64_t{64} << 20);  // the default: half the machine's memory
}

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
    StoreOptions options;
    options.release_step = c.step;
    std::string packet = *c.packet;
    std::unique_ptr<Store> loaded;
    Status s = Store::Load(std::move(packet), &loaded, nullptr, options);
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
    EXPECT_EQ(Store::Load(std::string_view(lent), &again, nullptr, options).ok(), c.ok);
    EXPECT_EQ(lent, *c.packet);
  }
}

}  // namespace
}  // namespace engine::binarypacket
