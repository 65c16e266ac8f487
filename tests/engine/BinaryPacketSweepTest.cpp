// A sweep over a valid binary packet of about 2 KB in each version: every
// truncation, every bit flip and every count or length field at its edges is
// refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "BinaryPacketFixture.h"

namespace engine::binarypacket {
namespace {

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
}  // namespace engine::binarypacket
