// The packet readers and writers behind Store::Load and Store::Write.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/StoreImpl.h"

namespace engine {

// True iff the bytes begin with the binary packet's magic number.
bool LooksBinary(std::string_view packet);

Status ReadBinaryPacket(std::string_view packet, std::unique_ptr<StoreImpl>* out);
void WriteBinaryPacket(const StoreImpl& store, std::string* out);

Status ReadXmlPacket(std::string_view packet, std::unique_ptr<StoreImpl>* out);
// `ascii`: the first XML form (pure ASCII, character references above 0x7F).
void WriteXmlPacket(const StoreImpl& store, bool ascii, std::string* out);
// The same, in pieces; false when the sink stopped the write.
bool WriteXmlPacket(const StoreImpl& store, bool ascii, PacketSink* sink);

}  // namespace engine
