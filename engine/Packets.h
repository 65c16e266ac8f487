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
// The same; `buffer`, when given, holds the packet's bytes and may serve as the
// parser's working buffer (its contents are then unspecified).
Status ReadXmlPacket(std::string_view packet, std::string* buffer, std::unique_ptr<StoreImpl>* out);

// The least memory one row of `store` takes once stored: its packed bytes with
// every text empty, the allocator's header and rounding, and its place in the
// row sequence. Rows of empty fields cost little in a packet and this much here.
uint64_t RowCostEstimate(const StoreImpl& store);
// kTooLarge when `rows` rows of `store` would be estimated to take more than
// RowMemoryLimit(); checked before any of them is allocated.
Status CheckRowsFit(const StoreImpl& store, uint64_t rows);
// `ascii`: the second XML form (pure ASCII, character references above U+007F);
// otherwise the first (UTF-8, characters as they are).
void WriteXmlPacket(const StoreImpl& store, bool ascii, std::string* out);
// The same, in pieces; false when the sink stopped the write.
bool WriteXmlPacket(const StoreImpl& store, bool ascii, PacketSink* sink);

}  // namespace engine
