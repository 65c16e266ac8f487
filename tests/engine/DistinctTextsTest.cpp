// The distinct texts' table and its hash: SipHash as its authors define it, a key
// of the process's own, and numbers that stay right, at a bounded cost, however
// many texts share a hash (the hash cut to fewer bits).
#include "engine/store/DistinctTexts.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace engine {
namespace {

// The reference vectors of SipHash-2-4 (key 00 01 .. 0f, message 00 01 .. of each
// length), from its authors' implementation.
TEST(TextHash, SipHashGivesItsAuthorsVectors) {
  uint64_t k0 = 0, k1 = 0;
  for (int i = 0; i < 8; ++i) {
    k0 |= uint64_t(i) << (8 * i);
    k1 |= uint64_t(i + 8) << (8 * i);
  }
  std::string message;
  for (int i = 0; i < 16; ++i) message.push_back(static_cast<char>(i));
  auto sip24 = [&](size_t n) { return SipHash<2, 4>(std::string_view(message).substr(0, n), k0, k1); };
  EXPECT_EQ(sip24(0), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(sip24(1), 0x74f839c593dc67fdull);
  EXPECT_EQ(sip24(8), 0x93f5f5799a932462ull);
  EXPECT_EQ(sip24(15), 0xa129ca6149be45e5ull);
}

// The key is the process's: the same at every call, not a constant of the program
// (another key gives other hashes), and cut to the bits asked for.
TEST(TextHash, TheKeyIsTheProcesssOwnAndTheMaskKeepsTheBitsAskedFor) {
  const TextHashKey a = ProcessTextHashKey(), b = ProcessTextHashKey();
  EXPECT_EQ(a.k0, b.k0);
  EXPECT_EQ(a.k1, b.k1);
  EXPECT_NE(a.k0 | a.k1, 0u);
  TextHashKey other = a;
  other.k0 ^= 1;
  int same = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string s = "Ivanov " + std::to_string(i);
    same += TextHash(s, a) == TextHash(s, other);
  }
  EXPECT_EQ(same, 0);
  EXPECT_EQ(ProcessTextHashKey(16).mask, 0xFFFFu);
  EXPECT_EQ(ProcessTextHashKey(0).mask, 0u);
  EXPECT_EQ(ProcessTextHashKey(64).mask, ~uint64_t{0});
  EXPECT_LE(TextHash("Petrov", ProcessTextHashKey(8)), 0xFFu);
}

// Each text gets the number of its first meeting, whatever its hash shares with
// others: against a plain map, with the hash whole, cut to a few bits, and with no
// bits at all (every text the same hash). Texts that find their slots all taken go
// to the ordered map, which only colliding hashes fill.
TEST(DistinctTexts, NumbersStayRightHoweverManyTextsShareAHash) {
  struct Pool {
    const char* what;
    std::vector<std::string> texts;
  };
  std::mt19937 rng(17);
  Pool distinct{"distinct", {}}, repeating{"repeating", {}}, prefixed{"one long prefix", {}};
  for (int i = 0; i < 20000; ++i) distinct.texts.push_back("Name " + std::to_string(i));
  for (int i = 0; i < 20000; ++i) repeating.texts.push_back("Name " + std::to_string(rng() % 700));
  for (int i = 0; i < 5000; ++i) prefixed.texts.push_back(std::string(40, 'x') + std::to_string(rng() % 3000));
  repeating.texts.push_back("");  // the empty text is a text like any other
  for (const Pool* pool : {&distinct, &repeating, &prefixed})
  for (int bits : {64, 12, 1, 0}) {
    SCOPED_TRACE(std::string(pool->what) + ", hash of " + std::to_string(bits) + " bits");
    const TextHashKey key = ProcessTextHashKey(bits);
    DistinctTexts table;
    table.Reset();
    std::map<std::string, uint32_t> model;
    int keys_asked = 0;
    for (const std::string& t : pool->texts) {
      char* row = nullptr;
      const uint32_t id = table.Meet(TextHash(t, key), t, row, [&] { return uint64_t(++keys_asked); });
      auto [it, added] = model.emplace(t, static_cast<uint32_t>(model.size()));
      ASSERT_EQ(id, it->second) << t;
    }
    ASSERT_EQ(table.size(), model.size());
    EXPECT_EQ(keys_asked, static_cast<int>(model.size()));  // once for each new text
    for (const auto& [text, id] : model) {
      EXPECT_EQ(table.texts()[id].bytes, text);
      EXPECT_EQ(table.texts()[id].key, id + 1u);
    }
    if (bits == 64) {
      // A keyed hash leaves long runs of taken slots to chance: a text now and then,
      // never a share of them, goes past the probes to the ordered map.
      EXPECT_LE(table.overflowed(), model.size() / 1000 + 4);
    }
    if (bits == 0) {
      EXPECT_EQ(table.overflowed(), model.size() - DistinctTexts::kMaxProbe);
    }
  }
}

// A table used again after Reset, and a text apart (no value) beside the others.
TEST(DistinctTexts, ResetForgetsEveryTextAndATextApartMeetsNone) {
  const TextHashKey key = ProcessTextHashKey(0);
  DistinctTexts table;
  table.Reset();
  for (int i = 0; i < 100; ++i) table.Meet(TextHash(std::to_string(i), key), std::to_string(i), nullptr, [] { return uint64_t{0}; });
  EXPECT_EQ(table.size(), 100u);
  table.Reset();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.overflowed(), 0u);
  const uint32_t apart = table.AddApart({0, {}, nullptr, 0, 0});
  EXPECT_EQ(table.Meet(TextHash("", key), "", nullptr, [] { return uint64_t{0}; }), apart + 1);
  EXPECT_EQ(table.Meet(TextHash("7", key), "7", nullptr, [] { return uint64_t{0}; }), apart + 2);
  EXPECT_EQ(table.Meet(TextHash("7", key), "7", nullptr, [] { return uint64_t{0}; }), apart + 2);
}

}  // namespace
}  // namespace engine
