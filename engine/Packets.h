// The packet readers and writers behind Store::Load and Store::Write.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/store/StoreImpl.h"
#include "engine/util/ProgressMeter.h"

namespace engine {

// True iff the bytes begin with the binary packet's magic number.
bool LooksBinary(std::string_view packet);

// `progress`, when given, is told the bytes of the packet read so far. The store
// is made with `options`, which the read of its rows follows too.
Status ReadBinaryPacket(std::string_view packet, std::unique_ptr<StoreImpl>* out, Progress* progress = nullptr,
                        const StoreOptions& options = StoreOptions());
// The same, where the packet's bytes may be given back to the system as its rows
// are read (`packet` lies in memory the caller owns and will not read again), so
// that the file and its rows are not held whole side by side: in steps of
// options.release_step bytes, once the packet is at least four steps long.
// *spent: some bytes were given back (they then read as zeros); the caller must
// drop the bytes whatever the outcome.
Status ReadBinaryPacket(std::string_view packet, std::unique_ptr<StoreImpl>* out, Progress* progress,
                        bool* spent, const StoreOptions& options = StoreOptions());
// `progress`, when given, is told the rows written so far. `version`: the form's
// version (BinaryFormat.h); 2 unless an older reader needs version 1.
void WriteBinaryPacket(const StoreImpl& store, std::string* out, Progress* progress = nullptr,
                       uint16_t version = 2);
// The same, in pieces of about 1 MiB; false when the sink stopped the write.
bool WriteBinaryPacket(const StoreImpl& store, PacketSink* sink, Progress* progress = nullptr,
                       uint16_t version = 2);

Status ReadXmlPacket(std::string_view packet, std::unique_ptr<StoreImpl>* out);
// The same; `buffer`, when given, holds the packet's bytes and may serve as the
// parser's working buffer (its contents are then unspecified). `progress`, when
// given, is told the bytes of the packet read so far. The store is made with
// `options`, which the read of its rows follows too.
Status ReadXmlPacket(std::string_view packet, std::string* buffer, std::unique_ptr<StoreImpl>* out,
                     Progress* progress = nullptr, const StoreOptions& options = StoreOptions());

// The least memory one row of `store` takes once stored: its packed bytes with
// every text empty, the allocator's header and rounding, and its place in the
// row sequence. Rows of empty fields cost little in a packet and this much here.
uint64_t RowCostEstimate(const StoreImpl& store);
// kTooLarge when `rows` rows of `store` would be estimated to take more than
// RowMemoryLimit(store.Options()); checked before any of them is allocated.
Status CheckRowsFit(const StoreImpl& store, uint64_t rows);
// `ascii`: the second XML form (pure ASCII, character references above U+007F);
// otherwise the first (UTF-8, characters as they are). `progress`, when given, is
// told the rows written so far.
void WriteXmlPacket(const StoreImpl& store, bool ascii, std::string* out, Progress* progress = nullptr);
// The same, in pieces; false when the sink stopped the write.
bool WriteXmlPacket(const StoreImpl& store, bool ascii, PacketSink* sink, Progress* progress = nullptr);

// Store::Write and Store::WriteTo of `store`, with `progress` (may be null).
Status WritePacket(const StoreImpl& store, PacketForm form, std::string* out, Progress* progress);
Status WritePacket(const StoreImpl& store, PacketForm form, PacketSink* sink, Progress* progress);

}  // namespace engine
