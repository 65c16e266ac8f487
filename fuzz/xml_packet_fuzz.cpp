// libFuzzer target: the XML packet reader (both XML forms). A packet that loads
// must write in each XML form to bytes that load back to the same table. Read
// again with its rows in two parts side by side, on two threads, every packet must give the same table or the same refusal.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<engine::StoreImpl> store;
  engine::Status s = engine::ReadXmlPacket(in, &store);
  {
    engine::StoreOptions two_parts;
    two_parts.parallel_scan_from = 2;
    two_parts.cores = 2;
    std::unique_ptr<engine::StoreImpl> parted;
    const engine::Status p = engine::ReadXmlPacket(in, nullptr, &parted, nullptr, two_parts);
    fuzz::Check(p.code() == s.code() && p.message() == s.message(), "read in two parts, another outcome:",
                p.message());
    if (s.ok()) fuzz::CheckSameTable(*store, *parted, "read in two parts:");
  }
  if (!s.ok()) {
    fuzz::Check(s.code() == engine::Status::Code::kBadPacket && !s.message().empty() && !store,
                "refusal without its status");
    return 0;
  }
  for (bool ascii : {true, false}) {
    std::string out;
    engine::WriteXmlPacket(*store, ascii, &out);
    std::unique_ptr<engine::StoreImpl> back;
    s = engine::ReadXmlPacket(out, &back);
    fuzz::Check(s.ok(), "written XML does not load:", s.message());
    fuzz::CheckSameTable(*store, *back, ascii ? "XML form 1 round trip:" : "XML form 2 round trip:");
  }
  return 0;
}
