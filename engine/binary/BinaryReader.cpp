// The reader of the binary packet form (BinaryFormat.h). Every read is bounded
// by the bytes that remain; damage gives Status::BadPacket with its own text,
// never a read past the end or an allocation larger than the packet.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/binary/BinaryReaderPrivate.h"

namespace engine {

using namespace binaryread;

// Turns a whole packet into a StoreImpl: header and checksum are checked first, then the fields,
// parameters and indexes are read into vectors that set up the store, and the rows are filed into
// it last. One cursor, `in`, moves through the sections, so they must be read in packet order. A
// failure ends the load at once, and *out is assigned only after the last check, so a failed load
// leaves the caller's pointer as it was.
bool LooksBinary(std::string_view packet) {
  return packet.size() >= sizeof kMagic && std::memcmp(packet.data(), kMagic, sizeof kMagic) == 0;
}

// With no `spent` to report through, the Releaser stays off and the packet's pages are not given
// back.
Status ReadBinaryPacket(std::string_view packet, std::unique_ptr<StoreImpl>* out, Progress* progress,
                        const StoreOptions& options) {
  return ReadBinaryPacket(packet, out, progress, nullptr, options);
}

// `*spent` turns true once pages have been given back, which can happen before a later row fails:
// the caller must look at it after an error too. It is never set to false here.
Status ReadBinaryPacket(std::string_view packet, std::unique_ptr<StoreImpl>* out, Progress* progress,
                        bool* spent, const StoreOptions& options) {
  if (!LooksBinary(packet)) return Status::BadPacket("bad magic number");
  if (packet.size() < kHeaderSize + kTrailerSize)
    return Status::BadPacket("truncated packet: " + std::to_string(packet.size()) +
                             " bytes, fewer than its header and checksum take");
  const char* base = packet.data();
  const auto version = static_cast<uint16_t>(codec::LoadLE(base + 4, 2));
  if (version != kVersion1 && version != kVersion2)
    return Status::BadPacket("unsupported packet version " + std::to_string(version));
  const uint64_t length = codec::LoadLE(base + 8, 8);
  if (length > packet.size())
    return Status::BadPacket("truncated packet: " + std::to_string(packet.size()) + " of " +
                             std::to_string(length) + " bytes");
  if (length < packet.size())
    return Status::BadPacket(std::to_string(packet.size() - length) + " unexpected bytes after the packet's end");
  const size_t body = packet.size() - kTrailerSize;
  const auto stored_crc = static_cast<uint32_t>(codec::LoadLE(base + body, 4));
  // Has to come before ReadRows, which may give back pages that the sum must cover.
  if (codec::Crc32c(base, body) != stored_crc) return Status::BadPacket("checksum mismatch");

  const auto flags = static_cast<uint16_t>(codec::LoadLE(base + 6, 2));
  if (flags & ~kFlagReadOnly) return Status::BadPacket("unknown header flags " + std::to_string(flags));
  const auto next_autoinc = static_cast<int64_t>(codec::LoadLE(base + 16, 8));
  if (next_autoinc < 1 || next_autoinc > kMaxNextAutoInc)
    return Status::BadPacket("next auto-increment value " + std::to_string(next_autoinc) + " is outside 1 to " +
                             std::to_string(kMaxNextAutoInc));

  // The cursor ends where the trailer starts, so no section can claim the checksum's bytes as
  // payload.
  In in(base + kHeaderSize, base + body);
  std::vector<FieldDesc> fields;
  std::vector<Param> params;
  std::vector<IndexDesc> indexes;
  Status st = ReadFields(&in, &fields);
  if (st.ok()) st = ReadParams(&in, &params);
  if (st.ok()) st = ReadIndexes(&in, fields.size(), &indexes);
  if (!st.ok()) return st;
  auto store = std::make_unique<StoreImpl>(options);
  // Init must precede ReadRows, which takes the row layout from the store.
  st = store->Init(std::move(fields), std::move(params), std::move(indexes), (flags & kFlagReadOnly) != 0,
                   next_autoinc);
  if (!st.ok()) return st;
  ProgressMeter meter(progress, packet.size(), ProgressMeter::kByteStride);
  // Asked of the store, because `indexes` has been moved from.
  const size_t index_count = store->Indexes().size();
  Releaser releaser(base, packet.size(), spent, options.release_step);
  if (!(st = ReadRows(&in, version, index_count, store.get(), base, &meter, &releaser)).ok()) return st;
  if (in.left() != 0)
    return Status::BadPacket(std::to_string(in.left()) + " unexpected bytes after the row section");
  meter.Finish();
  *out = std::move(store);
  return Status::OK();
}

}  // namespace engine
