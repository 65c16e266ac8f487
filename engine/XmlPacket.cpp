#include "engine/Packets.h"
namespace engine {
Status ReadXmlPacket(std::string_view, std::unique_ptr<StoreImpl>*) { return Status::BadPacket("not yet"); }
void WriteXmlPacket(const StoreImpl&, bool, std::string* out) { out->clear(); }
}  // namespace engine
