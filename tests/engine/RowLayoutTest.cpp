// The packed row form: every type round-trips at its limits, nulls in every
// position, texts across varint length steps, and a row's size as packed is the
// size read back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/store/RowLayout.h"

namespace {

using engine::Cell;
using engine::FieldDesc;
using engine::FieldType;
using engine::RowLayout;
using engine::Value;

const FieldType kAllTypes[] = {FieldType::kString,  FieldType::kInt8,     FieldType::kInt16,
                               FieldType::kInt32,   FieldType::kInt64,    FieldType::kFloat64,
                               FieldType::kBoolean, FieldType::kDate,     FieldType::kTime,
                               FieldType::kDateTime, FieldType::kBytes};

std::vector<FieldDesc> Fields(const std::vector<FieldType>& types) {
  std::vector<FieldDesc> fields;
  for (size_t f = 0; f < types.size(); ++f)
    fields.push_back({"f" + std::to_string(f), types[f], types[f] == FieldType::kString ? 100000u : 0u, 0});
  return fields;
}

// Packs values into a fresh buffer of exactly PackedSize bytes (ASan sees any
// write or read past it) and checks that RowSize agrees.
std::vector<char> PackExactly(const RowLayout& layout, const std::vector<Value>& values, uint64_t seq) {
  std::vector<char> row(layout.PackedSize(values));
  layout.Pack(values, seq, row.data());
  EXPECT_EQ(layout.RowSize(row.data()), row.size());
  EXPECT_EQ(RowLayout::Seq(row.data()), seq);
  return row;
}

void ExpectCell(FieldType type, const Cell& c, const Value& v) {
  ASSERT_EQ(c.null, engine::IsNull(v));
  if (c.null) return;
  switch (type) {
    case FieldType::kString:
    case FieldType::kBytes: EXPECT_EQ(std::string(c.s), std::get<std::string>(v)); break;
    case FieldType::kFloat64: {
      const double want = std::get<double>(v);
      EXPECT_EQ(std::memcmp(&c.d, &want, sizeof want), 0) << c.d << " vs " << want;  // bit for bit
      break;
    }
    case FieldType::kBoolean: EXPECT_EQ(c.b, std::get<bool>(v)); break;
    default: EXPECT_EQ(c.i, std::get<int64_t>(v)); break;
  }
}

// The lowest and highest value of a type, and one in between.
std::vector<Value> Limits(FieldType t) {
  int64_t lo = 0, hi = 0;
  if (engine::IntegerRange(t, &lo, &hi)) return {Value(lo), Value(hi), Value(int64_t{0})};
  switch (t) {
    case FieldType::kFloat64:
      return {Value(std::numeric_limits<double>::lowest()), Value(std::numeric_limits<double>::max()),
              Value(-0.0), Value(std::numeric_limits<double>::denorm_min()),
              Value(std::numeric_limits<double>::infinity())};
    case FieldType::kBoolean: return {Value(false), Value(true)};
    default:  // texts: empty, at the varint step of one and two bytes, with zero bytes
      return {Value(std::string()), Value(std::string(127, 'a')), Value(std::string(128, 'b')),
              Value(std::string(16384, 'c')), Value(std::string("a\0b\xff", 4))};
  }
}

TEST(RowLayout, EveryTypeRoundTripsAtItsLimits) {
  for (FieldType t : kAllTypes) {
    SCOPED_TRACE(engine::TypeName(t));
    // The type between a text and an integer, so that fixed and variable areas both hold others.
    RowLayout layout;
    layout.Build(Fields({FieldType::kString, t, FieldType::kInt32}));
    for (const Value& v : Limits(t)) {
      const std::vector<Value> values{Value(std::string("before")), v, Value(int64_t{-7})};
      const auto row = PackExactly(layout, values, 42);
      ExpectCell(FieldType::kString, layout.Decode(row.data(), 0), values[0]);
      ExpectCell(t, layout.Decode(row.data(), 1), v);
      ExpectCell(FieldType::kInt32, layout.Decode(row.data(), 2), values[2]);
    }
  }
}

TEST(RowLayout, ANullInAnyPositionLeavesTheOthers) {
  // Every type, then again: 22 fields, so the null bits take three bytes.
  std::vector<FieldType> types(std::begin(kAllTypes), std::end(kAllTypes));
  types.insert(types.end(), std::begin(kAllTypes), std::end(kAllTypes));
  RowLayout layout;
  layout.Build(Fields(types));
  EXPECT_EQ(layout.null_bytes, 3u);
  EXPECT_EQ(layout.var_count, 4u);
  for (size_t null_at = 0; null_at <= types.size(); ++null_at) {
    SCOPED_TRACE(null_at);
    std::vector<Value> values;
    for (size_t f = 0; f < types.size(); ++f)
      values.push_back(f == null_at || f == (null_at + 5) % types.size() ? Value() : Limits(types[f])[1]);
    const auto row = PackExactly(layout, values, UINT64_MAX);
    for (size_t f = 0; f < types.size(); ++f) {
      SCOPED_TRACE(f);
      ExpectCell(types[f], layout.Decode(row.data(), static_cast<int>(f)), values[f]);
    }
  }
}

TEST(RowLayout, ARowOfNoFieldsIsItsSequenceNumber) {
  RowLayout layout;
  layout.Build({});
  const auto row = PackExactly(layout, {}, 9);
  EXPECT_EQ(row.size(), 8u);
}

TEST(FieldTypes, NamesAndWidthsRoundTrip) {
  for (FieldType t : kAllTypes) {
    SCOPED_TRACE(engine::TypeName(t));
    FieldType back{};
    ASSERT_TRUE(engine::TypeFromName(engine::TypeName(t), &back));
    EXPECT_EQ(back, t);
    const bool text = t == FieldType::kString || t == FieldType::kBytes;
    EXPECT_EQ(engine::TypeWidth(t) == 0, text);
  }
  FieldType unused{};
  EXPECT_FALSE(engine::TypeFromName("String", &unused));  // names are exact
  EXPECT_FALSE(engine::TypeFromName("", &unused));
}

}  // namespace
