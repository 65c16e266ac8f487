// The distinct texts among many rows' texts (StoreImpl's sort and grouping): each
// text numbered as first met, found by a hash of its bytes. Names in real lists
// repeat: a run of thousands of rows, or a table of millions, holds a few
// thousand distinct texts.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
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
// apart by their bytes, so two texts share a number only when they are equal.
class DistinctTexts {
 public:
  struct Text {
    uint64_t hash;
    std::string_view bytes;  // in the row first met with it
    char* row;               // that row
    uint64_t key;            // an integer that orders it first (the caller's)
    uint32_t rank;           // its place in the order, once ranked
    bool apart = false;      // added by AddApart: no text meets it
  };
  void Reset() {
    texts_.clear();
    slots_.assign(64, 0);
  }
  size_t size() const { return texts_.size(); }
  // The text's number, in the order first met; `key_of()` is asked for a new one.
  template <class KeyOf>
  uint32_t Meet(uint64_t hash, std::string_view bytes, char* row, const KeyOf& key_of) {
    if (2 * (texts_.size() + 1) > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        texts_.push_back(Text{hash, bytes, row, key_of(), 0});
        slots_[i] = static_cast<uint32_t>(texts_.size());
        return slots_[i] - 1;
      }
      const Text& t = texts_[slots_[i] - 1];
      if (t.hash == hash && t.bytes == bytes) return slots_[i] - 1;
    }
  }
  // A number for an entry that no text meets (no value), not in the hash table.
  uint32_t AddApart(Text t) {
    t.apart = true;
    texts_.push_back(t);
    return static_cast<uint32_t>(texts_.size() - 1);
  }
  std::vector<Text>& texts() { return texts_; }

 private:
  void Grow() {
    std::vector<uint32_t> slots(std::max<size_t>(64, 2 * slots_.size()), 0);
    const size_t mask = slots.size() - 1;
    for (size_t k = 0; k < texts_.size(); ++k) {
      if (texts_[k].apart) continue;
      size_t i = static_cast<size_t>(texts_[k].hash) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = static_cast<uint32_t>(k + 1);
    }
    slots_.swap(slots);
  }

  std::vector<Text> texts_;
  std::vector<uint32_t> slots_;
};

}  // namespace engine
