// The writers' output buffer: what it hands on is what was put, in pieces of at
// most a chunk (or one cell larger than that), a small packet's first piece is
// small, the checksum is that of every byte handed on, and a sink that stops the
// write stops it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/util/ChunkOut.h"

namespace {

using engine::ChunkOut;

// Records every piece; refuses from piece `fail_at` on (counting from 0).
class RecordingSink final : public engine::PacketSink {
 public:
  explicit RecordingSink(size_t fail_at = SIZE_MAX) : fail_at_(fail_at) {}
  bool Append(std::string_view bytes) override {
    if (pieces.size() >= fail_at_) return false;
    pieces.emplace_back(bytes);
    return true;
  }
  std::string All() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }
  std::vector<std::string> pieces;

 private:
  size_t fail_at_;
};

std::string Text(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (seed + i * 7) % 26);
  return s;
}

TEST(ChunkOut, HandsOnWhatWasPutInPiecesOfAtMostAChunk) {
  RecordingSink sink;
  std::string want;
  {
    ChunkOut out(&sink, 3 << 20, /*crc=*/false);
    for (uint32_t i = 0; i < 3500; ++i) {
      const std::string piece = Text(1000 + i % 50, i);
      ASSERT_TRUE(out.Put(piece));
      want += piece;
    }
    ASSERT_TRUE(out.Flush());
  }
  EXPECT_EQ(sink.All(), want);
  ASSERT_GT(sink.pieces.size(), 3u);
  for (const auto& p : sink.pieces) EXPECT_LE(p.size(), ChunkOut::kChunk);
}

TEST(ChunkOut, ASmallPacketStartsWithASmallBuffer) {
  RecordingSink sink;
  ChunkOut out(&sink, 100, /*crc=*/false);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(out.Put(std::string(1000, 'x')));
  ASSERT_TRUE(out.Flush());
  ASSERT_GE(sink.pieces.size(), 2u);
  EXPECT_LE(sink.pieces[0].size(), 4096u);  // the first buffer was no larger than that
  EXPECT_EQ(sink.All(), std::string(10000, 'x'));
}

TEST(ChunkOut, RoomForOneCellLargerThanAChunk) {
  RecordingSink sink;
  ChunkOut out(&sink, 0, /*crc=*/false);
  const size_t big = ChunkOut::kChunk * 2 + 17;
  ASSERT_TRUE(out.Put("head"));
  ASSERT_TRUE(out.Reserve(big));
  const std::string cell = Text(big, 3);
  std::memcpy(out.Ptr(), cell.data(), big);
  out.Advance(out.Ptr() + big);
  ASSERT_TRUE(out.Flush());
  EXPECT_EQ(sink.All(), "head" + cell);
}

TEST(ChunkOut, CarriesTheChecksumOfEveryByteHandedOn) {
  struct Case {
    std::string bytes;
    uint32_t crc;
  };
  // CRC32C of "123456789" is its published check value; the long one crosses pieces.
  const std::string long_text = Text(3 * ChunkOut::kChunk + 5, 1);
  const Case cases[] = {
      {"", 0},
      {"123456789", 0xE3069283u},
      {long_text, engine::codec::Crc32cPortable(long_text.data(), long_text.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    RecordingSink sink;
    ChunkOut out(&sink, 16, /*crc=*/true);
    for (size_t at = 0; at < c.bytes.size(); at += 1000)
      ASSERT_TRUE(out.Put(std::string_view(c.bytes).substr(at, 1000)));
    ASSERT_TRUE(out.Flush());
    EXPECT_EQ(out.Crc(), c.crc);
    EXPECT_EQ(sink.All(), c.bytes);
  }
}

TEST(ChunkOut, ASinkThatStopsTheWriteStopsIt) {
  RecordingSink sink(/*fail_at=*/1);
  ChunkOut out(&sink, 0, /*crc=*/false);
  bool stopped = false;
  size_t puts = 0;
  for (; puts < 20000 && !stopped; ++puts) stopped = !out.Put(std::string(500, 'y'));
  EXPECT_TRUE(stopped) << "the write went on after the sink refused";
  EXPECT_EQ(sink.pieces.size(), 1u);
  // The stop came at the second piece: after at most a small buffer and a chunk.
  EXPECT_LE(puts * 500, 4096 + ChunkOut::kChunk + 500);
  RecordingSink refusing(/*fail_at=*/0);
  ChunkOut nothing(&refusing, 0, false);
  ASSERT_TRUE(nothing.Put("x"));  // buffered
  EXPECT_FALSE(nothing.Flush());
}

}  // namespace
