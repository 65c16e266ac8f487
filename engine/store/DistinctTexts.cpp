// The process's key of the hash of texts (DistinctTexts.h).
#include "engine/store/DistinctTexts.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>

namespace engine {

namespace {

// 16 bytes from the system's random source; where it gives none (a kernel without
// getrandom), the clock and an address, which a file still cannot foresee.
TextHashKey DrawKey() {
  uint64_t words[2] = {0, 0};
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(words);
  while (got < sizeof words) {
    const ssize_t n = getrandom(bytes + got, sizeof words - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof words) {
    static int here;
    words[0] ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    words[1] ^= reinterpret_cast<uintptr_t>(&here) * 0x9E3779B97F4A7C15ull;
  }
  TextHashKey key;
  key.k0 = words[0];
  key.k1 = words[1];
  return key;
}

}  // namespace

TextHashKey ProcessTextHashKey(int bits) {
  static const TextHashKey drawn = DrawKey();
  TextHashKey key = drawn;
  key.mask = bits >= 64 ? ~uint64_t{0} : bits <= 0 ? 0 : (uint64_t{1} << bits) - 1;
  return key;
}

}  // namespace engine
