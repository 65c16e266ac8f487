// The binary packet form (not yet readable or writable).
#include "engine/Packets.h"

namespace engine {

bool LooksBinary(std::string_view packet) { return packet.size() >= 4 && packet.substr(0, 4) == "CTPK"; }

Status ReadBinaryPacket(std::string_view, std::unique_ptr<StoreImpl>*) {
  return Status::BadPacket("the binary packet form is not supported");
}

void WriteBinaryPacket(const StoreImpl&, std::string* out) { out->clear(); }

}  // namespace engine
