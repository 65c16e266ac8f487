// The distinct texts among many rows' texts (StoreImpl's sort and grouping): each
// text numbered as first met, found by a hash of its bytes. Names in real lists
// repeat: a run of thousands of rows, or a table of millions, holds a few
// thousand distinct texts.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace engine {

// The bits of TextHash kept (SetTextHashBits in StoreImpl.h, for tests).
extern std::atomic<uint64_t> g_text_hash_mask;

// A hash of a text's bytes: equal texts have equal hashes.
inline uint64_t TextHash(std::string_view s) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  uint64_t w = 0;
  std::memcpy(&w, s.data() + i, s.size() - i);
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  return (h ^ (h >> 29)) & g_text_hash_mask.load(std::memory_order_relaxed);
}

// Open addressing over the texts' hashes; texts whose hashes are equal are told
// apart by their bytes, so two texts share a number only when they are equal. Each
// distinct text's bytes are copied into chunks of the table's own, so that telling
// a text again reads memory as compact as the table, not the row first met with it.
class DistinctTexts {
 public:
  struct Text {
    uint64_t hash;
    std::string_view bytes;  // the table's copy
    char* row;               // the row first met with it
    uint64_t key;            // an integer that orders it first (the caller's)
    uint32_t rank;           // its place in the order, once ranked
    bool apart = false;      // added by AddApart: no text meets it
  };
  void Reset() {
    texts_.clear();
    slots_.assign(64, 0);
    chunk_ = 0;
    used_ = 0;
  }
  size_t size() const { return texts_.size(); }
  // The text's number, in the order first met; `key_of()` is asked for a new one.
  template <class KeyOf>
  uint32_t Meet(uint64_t hash, std::string_view bytes, char* row, const KeyOf& key_of) {
    if (2 * (texts_.size() + 1) > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = hash >> 32 << 32;
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) {
        texts_.push_back(Text{hash, Copy(bytes), row, key_of(), 0});
        slots_[i] = tag | texts_.size();
        return static_cast<uint32_t>(texts_.size() - 1);
      }
      if ((slot & ~uint64_t{0xFFFFFFFF}) == tag) {
        const uint32_t id = static_cast<uint32_t>(slot) - 1;
        if (texts_[id].bytes == bytes) return id;
      }
    }
  }
  // Asks for the slot where a text of this hash is first looked for to be brought
  // into the cache, ahead of Meet.
  void AskFor(uint64_t hash) const { __builtin_prefetch(&slots_[static_cast<size_t>(hash) & (slots_.size() - 1)]); }
  // A number for an entry that no text meets (no value), not in the hash table.
  uint32_t AddApart(Text t) {
    t.apart = true;
    t.bytes = Copy(t.bytes);
    texts_.push_back(t);
    return static_cast<uint32_t>(texts_.size() - 1);
  }
  std::vector<Text>& texts() { return texts_; }

 private:
  static constexpr size_t kChunk = size_t{64} << 10;

  void Grow() {
    std::vector<uint64_t> slots(std::max<size_t>(64, 2 * slots_.size()), 0);
    const size_t mask = slots.size() - 1;
    for (size_t k = 0; k < texts_.size(); ++k) {
      if (texts_[k].apart) continue;
      size_t i = static_cast<size_t>(texts_[k].hash) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = (texts_[k].hash >> 32 << 32) | (k + 1);
    }
    slots_.swap(slots);
  }
  // A copy of `bytes` that stays where it is until Reset.
  std::string_view Copy(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (chunk_ < chunks_.size() && used_ + bytes.size() > chunks_[chunk_].size) {
      ++chunk_;
      used_ = 0;
    }
    while (chunk_ < chunks_.size() && bytes.size() > chunks_[chunk_].size) ++chunk_;
    if (chunk_ == chunks_.size()) {
      const size_t size = std::max(kChunk, bytes.size());
      chunks_.push_back(Chunk{std::unique_ptr<char[]>(new char[size]), size});
      used_ = 0;
    }
    char* to = chunks_[chunk_].bytes.get() + used_;
    std::memcpy(to, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {to, bytes.size()};
  }

  struct Chunk {
    std::unique_ptr<char[]> bytes;
    size_t size;
  };
  std::vector<Text> texts_;
  std::vector<uint64_t> slots_;  // the hash's high half, then the text's number + 1; 0 for none
  std::vector<Chunk> chunks_;
  size_t chunk_ = 0;  // the chunk being filled
  size_t used_ = 0;   // its bytes in use
};

}  // namespace engine
