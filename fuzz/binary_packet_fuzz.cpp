// libFuzzer target: the binary packet reader. Each input is read as it is and
// once more sealed (length and checksum fixed), so that the checks behind the
// checksum see the fuzzer's bytes. A packet that loads must write back to bytes
// that load again and write the same bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.h"

namespace {

void ReadAndRewrite(std::string_view in) {
  std::unique_ptr<engine::StoreImpl> store;
  engine::Status s = engine::ReadBinaryPacket(in, &store);
  if (!s.ok()) {
    fuzz::Check(s.code() == engine::Status::Code::kBadPacket && !s.message().empty() && !store,
                "refusal without its status");
    return;
  }
  std::string once, twice;
  engine::WriteBinaryPacket(*store, &once);
  std::unique_ptr<engine::StoreImpl> back;
  s = engine::ReadBinaryPacket(once, &back);
  fuzz::Check(s.ok(), "written packet does not load:", s.message());
  fuzz::CheckSameTable(*store, *back, "binary round trip:");
  engine::WriteBinaryPacket(*back, &twice);
  fuzz::Check(once == twice, "second write differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  ReadAndRewrite(in);
  const std::string sealed = fuzz::Sealed(in);
  if (!sealed.empty() && sealed != in) ReadAndRewrite(sealed);
  return 0;
}
