// libFuzzer target: the binary packet reader. Each input is read as it is and
// once more sealed (length and checksum fixed), so that the checks behind the
// checksum see the fuzzer's bytes. A packet that loads must write back to bytes
// that load again and write the same bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  fuzz::CheckBinaryRead(in);
  const std::string sealed = fuzz::Sealed(in);
  if (!sealed.empty() && sealed != in) fuzz::CheckBinaryRead(sealed);
  return 0;
}
