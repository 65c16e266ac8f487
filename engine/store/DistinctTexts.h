// The distinct texts among many rows' texts (StoreImpl's sort and grouping): each
// text numbered as first met, found by a hash of its bytes. Names in real lists
// repeat: a run of thousands of rows, or a table of millions, holds a few
// thousand distinct texts.
//
// The texts come from files anyone may write, so the hash is keyed: SipHash-1-3
// (as Python's and Rust's tables use) under a key drawn at random once per process.
// Without the key no one can choose texts whose hashes collide, and whatever the
// texts, finding one costs a bounded number of slots (kMaxProbe) and then, past a
// long run of taken slots, a search of an ordered map: never a walk whose length a
// file chooses.
//
// Thread safety: TextHash and ProcessTextHashKey may be called from any thread. A
// DistinctTexts is used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

namespace engine {

// The key of TextHash, and the bits of the hash kept (all for real work; fewer in
// tests, so that distinct texts share hashes).
struct TextHashKey {
  uint64_t k0 = 0, k1 = 0;
  uint64_t mask = ~uint64_t{0};
};

// The process's key, drawn once from the system's random source (getrandom), with
// the low `bits` (1 to 64) of the hash kept.
TextHashKey ProcessTextHashKey(int bits = 64);

// SipHash-c-d of `s` under the key (k0, k1), as its authors define it (the bytes
// read as little-endian words).
template <int C, int D>
uint64_t SipHash(std::string_view s, uint64_t k0, uint64_t k1) {
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
  uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  auto word = [](const char* p, size_t n) {
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) w |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    return w;
  };
  const size_t n = s.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t m = word(s.data() + i, 8);
    v3 ^= m;
    for (int r = 0; r < C; ++r) round();
    v0 ^= m;
  }
  const uint64_t b = (uint64_t{n} << 56) | word(s.data() + i, n - i);
  v3 ^= b;
  for (int r = 0; r < C; ++r) round();
  v0 ^= b;
  v2 ^= 0xff;
  for (int r = 0; r < D; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The hash of a text's bytes: equal texts have equal hashes.
inline uint64_t TextHash(std::string_view s, const TextHashKey& key) {
  return SipHash<1, 3>(s, key.k0, key.k1) & key.mask;
}

// Open addressing over the texts' hashes; texts whose hashes are equal are told
// apart by their bytes, so two texts share a number only when they are equal. A
// text is looked for in at most kMaxProbe slots from its hash's own; a text that
// finds them all taken when it is first met is kept in an ordered map instead. Each
// distinct text's bytes are copied into chunks of the table's own, so that telling
// a text again reads memory as compact as the table, not the row first met with it.
class DistinctTexts {
 public:
  // Past this many taken slots in a row (with a keyed hash and the table at most
  // half full, about one search in 2^20 goes past 20).
  static constexpr size_t kMaxProbe = 32;

  struct Text {
    uint64_t hash;
    std::string_view bytes;  // the table's copy
    char* row;               // the row first met with it
    uint64_t key;            // an integer that orders it first (the caller's)
    uint32_t rank;           // its place in the order, once ranked
    bool apart = false;      // added by AddApart: no text meets it
    bool in_map = false;     // kept in the ordered map, not in a slot
  };
  void Reset() {
    Reset([] {});
  }
  // As Reset, calling tick() every 4,096 texts taken out of the ordered map (which
  // may hold as many texts as there are rows: the caller's stop question).
  template <class Tick>
  void Reset(const Tick& tick) {
    constexpr size_t kTickEvery = 4096;
    while (overflow_.size() > kTickEvery) {
      auto last = overflow_.begin();
      std::advance(last, kTickEvery);
      overflow_.erase(overflow_.begin(), last);
      tick();
    }
    overflow_.clear();
    texts_.clear();
    slots_.assign(64, 0);
    chunk_ = 0;
    used_ = 0;
  }
  size_t size() const { return texts_.size(); }
  // The texts kept in the ordered map (for tests).
  size_t overflowed() const { return overflow_.size(); }
  // The text's number, in the order first met; `key_of()` is asked for a new one.
  // `hash` is TextHash(bytes) under one key for every text of the table. `tick()`
  // is called every 4,096 texts moved while the table grows, and before its texts
  // are copied to grow their list (the caller's stop question: it may throw, and
  // the table is then as it was).
  template <class KeyOf, class Tick>
  uint32_t Meet(uint64_t hash, std::string_view bytes, char* row, const KeyOf& key_of, const Tick& tick) {
    if (2 * (texts_.size() + 1) > slots_.size()) Grow(tick);
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = hash >> 32 << 32;
    size_t i = static_cast<size_t>(hash) & mask;
    size_t free = kNoSlot;
    for (size_t probe = 0; probe < kMaxProbe; ++probe, i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) {
        free = i;
        break;
      }
      if ((slot & ~uint64_t{0xFFFFFFFF}) == tag) {
        const uint32_t id = static_cast<uint32_t>(slot) - 1;
        if (texts_[id].bytes == bytes) return id;
      }
    }
    // Not among its slots: in the map, or new.
    if (!overflow_.empty())
      if (auto it = overflow_.find(bytes); it != overflow_.end()) return it->second;
    if (texts_.size() == texts_.capacity()) tick();  // the texts are about to be copied
    const uint32_t id = Add(Text{hash, bytes, row, key_of(), 0});
    if (free != kNoSlot) {
      slots_[free] = tag | (uint64_t{id} + 1);
      return id;
    }
    try {
      overflow_.emplace(texts_[id].bytes, id);
    } catch (...) {
      texts_.pop_back();
      throw;
    }
    texts_[id].in_map = true;
    return id;
  }
  template <class KeyOf>
  uint32_t Meet(uint64_t hash, std::string_view bytes, char* row, const KeyOf& key_of) {
    return Meet(hash, bytes, row, key_of, [] {});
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
  static constexpr size_t kNoSlot = ~size_t{0};
  using Overflow = std::map<std::string_view, uint32_t, std::less<>>;

  uint32_t Add(Text t) {
    t.bytes = Copy(t.bytes);
    texts_.push_back(t);
    return static_cast<uint32_t>(texts_.size() - 1);
  }
  // Twice the slots, each text of a slot put where Meet looks for it, in the order
  // first met; a text in the map stays there (Meet asks the map whenever its slots
  // do not hold a text). A text whose slots are all taken goes to the map.
  template <class Tick>
  void Grow(const Tick& tick) {
    constexpr size_t kTickEvery = 4096;
    std::vector<uint64_t> slots(std::max<size_t>(64, 2 * slots_.size()), 0);
    if (slots.size() >= kTickEvery) tick();
    std::vector<uint32_t> to_map;
    const size_t mask = slots.size() - 1;
    for (size_t k = 0; k < texts_.size(); ++k) {
      if (k % kTickEvery == kTickEvery - 1) tick();
      if (texts_[k].apart || texts_[k].in_map) continue;
      size_t i = static_cast<size_t>(texts_[k].hash) & mask;
      size_t probe = 0;
      while (probe < kMaxProbe && slots[i] != 0) {
        i = (i + 1) & mask;
        ++probe;
      }
      if (probe < kMaxProbe)
        slots[i] = (texts_[k].hash >> 32 << 32) | (k + 1);
      else
        to_map.push_back(static_cast<uint32_t>(k));
    }
    for (size_t i = 0; i < to_map.size(); ++i) {
      if (i % kTickEvery == kTickEvery - 1) tick();
      const uint32_t k = to_map[i];
      overflow_.emplace(texts_[k].bytes, k);  // found there before the slots are swapped, too
      texts_[k].in_map = true;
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
  Overflow overflow_;            // the texts met when their kMaxProbe slots were taken
  std::vector<Chunk> chunks_;
  size_t chunk_ = 0;  // the chunk being filled
  size_t used_ = 0;   // its bytes in use
};

}  // namespace engine
