// ChunkOut: the writers' output buffer. A packet goes to its PacketSink in pieces
// of up to 1 MiB, handed on whenever the buffer fills, so a large table is never
// held twice in memory; a small packet takes a buffer of about its own size.
// Optionally it carries the CRC32C of every byte handed on. StringSink collects
// the pieces in a string. Given a PieceRelay as its sink, it hands each full buffer
// over whole, and fills one that was written out before (or a new one) next.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "engine/Engine.h"
#include "engine/util/Codec.h"
#include "engine/util/PieceRelay.h"

namespace engine {

class ChunkOut {
 public:
  static constexpr size_t kChunk = size_t{1} << 20;

  // `expected`: about how many bytes will go out; the first buffer is no larger.
  // `crc`: keep the checksum (Crc()).
  ChunkOut(PacketSink* sink, uint64_t expected, bool crc)
      : sink_(sink), relay_(dynamic_cast<PieceRelay*>(sink)), crc_on_(crc) {
    Allocate(static_cast<size_t>(std::clamp<uint64_t>(expected, 4096, kChunk)));
  }
  // Room for n more bytes at Ptr(); false when the sink stopped the write.
  bool Reserve(size_t n) {
    if (static_cast<size_t>(end_ - p_) >= n) return true;
    if (!Flush()) return false;
    const size_t capacity = static_cast<size_t>(end_ - buf_.get());
    if (n > capacity || capacity < kChunk) Allocate(std::max(n, kChunk));  // more than expected
    return true;
  }
  char* Ptr() { return p_; }
  // Takes the bytes written at Ptr() up to `end`. REQUIRES: end lies within the
  // room the last Reserve made.
  void Advance(char* end) {
    assert(end >= p_ && end <= end_);
    p_ = end;
  }
  bool Put(std::string_view s) {
    if (!Reserve(s.size())) return false;
    if (s.empty()) return true;  // an empty view may point nowhere
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
    return true;
  }
  // Hands on what the buffer holds; false when the sink stopped the write.
  bool Flush() {
    const size_t n = static_cast<size_t>(p_ - buf_.get());
    p_ = buf_.get();
    if (n == 0) return true;
    if (crc_on_) crc_ = codec::Crc32c(buf_.get(), n, crc_);
    if (!relay_) return sink_->Append(std::string_view(buf_.get(), n));
    size_t capacity = static_cast<size_t>(end_ - buf_.get());
    const bool ok = relay_->Hand(&buf_, n, &capacity);
    // A buffer given back, or none (null, no room): Reserve makes one when needed.
    p_ = buf_.get();
    end_ = p_ + capacity;
    return ok;
  }
  // The checksum of everything handed on. REQUIRES: flushed, and made with `crc`.
  uint32_t Crc() const {
    assert(crc_on_ && p_ == buf_.get());
    return crc_;
  }

 private:
  // Uninitialised: every byte handed on was written first.
  void Allocate(size_t n) {
    buf_ = std::make_unique_for_overwrite<char[]>(n);
    p_ = buf_.get();
    end_ = p_ + n;
  }
  PacketSink* sink_;
  PieceRelay* relay_;  // sink_, when it is one
  bool crc_on_;
  std::unique_ptr<char[]> buf_;
  char* p_ = nullptr;
  char* end_ = nullptr;
  uint32_t crc_ = 0;
};

// A sink that appends every piece to a string (Store::Write).
class StringSink final : public PacketSink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  bool Append(std::string_view bytes) override {
    out_->append(bytes);
    return true;
  }

 private:
  std::string* out_;
};

}  // namespace engine
