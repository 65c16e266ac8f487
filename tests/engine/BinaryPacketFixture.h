// Shared by the binary packet tests: stores made from rows, a rich table of every
// type (about 2 KB in binary form), writing and reading a packet in either
// version, comparing two tables, and changing a packet's bytes with its lengths
// and checksum made to fit.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Packets.h"
#include "engine/binary/BinaryFormat.h"
#include "engine/util/Codec.h"

namespace engine::binarypacket {

using Rows = std::vector<std::vector<Value>>;

inline std::unique_ptr<StoreImpl> MakeStore(std::vector<FieldDesc> fields, std::vector<Param> params,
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
inline std::unique_ptr<StoreImpl> RichStore(bool read_only = false) {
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

inline std::string Write(const StoreImpl& store, uint16_t version = binaryform::kVersion) {
  std::string out;
  WriteBinaryPacket(store, &out, nullptr, version);
  return out;
}

inline constexpr uint16_t kVersions[] = {binaryform::kVersion1, binaryform::kVersion2};

inline Status Read(const std::string& packet, std::unique_ptr<StoreImpl>* out = nullptr) {
  std::unique_ptr<StoreImpl> tmp;
  return ReadBinaryPacket(packet, out ? out : &tmp);
}

inline void ExpectSameTable(const StoreImpl& a, const StoreImpl& b) {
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
inline void Reseal(std::string* p) {
  const size_t body = p->size() - 4;
  codec::StoreLE(p->data() + body, codec::Crc32c(p->data(), body), 4);
}

inline size_t SectionAt(const std::string& p, const char* tag) { return p.find(tag, 24); }

inline std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Replaces n bytes at `at` in the row section by `bytes`, with the lengths of the
// section and the packet and the checksum made to fit.
inline void Splice(std::string* p, size_t at, size_t n, std::string_view bytes) {
  const size_t rows = SectionAt(*p, "ROWS");
  const int64_t grow = static_cast<int64_t>(bytes.size()) - static_cast<int64_t>(n);
  p->replace(at, n, bytes);
  codec::StoreLE(p->data() + 8, p->size(), 8);
  codec::StoreLE(p->data() + rows + 4, codec::LoadLE(p->data() + rows + 4, 8) + static_cast<uint64_t>(grow), 8);
  Reseal(p);
}

}  // namespace engine::binarypacket
