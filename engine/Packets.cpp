// Store::Load and Store::Write: the form is recognised from the bytes and chosen
// by the caller's form value.
#include "engine/Packets.h"

#include <algorithm>
#include <optional>

#include "engine/util/PieceRelay.h"
#include "engine/util/SecondThread.h"

namespace engine {

uint64_t RowMemoryLimit(const StoreOptions& options) {
  if (options.row_memory_limit) return options.row_memory_limit;
  const uint64_t memory = ProcessMemoryLimit();
  return memory == UINT64_MAX ? memory : memory / 2;
}

uint64_t RowCostEstimate(const StoreImpl& store) {
  const RowLayout& layout = store.Layout();
  uint64_t packed = layout.var_start;  // sequence number, null bits, fixed-width fields
  for (const RowLayout::Slot& slot : layout.slots)
    if (slot.var) ++packed;  // the length of an empty text
  // malloc: an 8-byte header, 16-byte granules, 32 bytes at the least.
  const uint64_t block = std::max<uint64_t>(32, (packed + 8 + 15) / 16 * 16);
  // The row's pointer in its block of the sequence, with a block's spare room.
  return block + 2 * sizeof(char*);
}

uint64_t LoadPeakEstimate(uint64_t bytes) {
  // Measured at 10^6 contacts (bench/memory_bench, both data profiles), the peak
  // growth of the resident size over the file's bytes, about the same in both forms:
  // - XML: 2.03 to 2.06. The file's bytes are held until the last row is made (the
  //   rows take 0.9 to 1.0 times them), then given back before the index switch,
  //   whose entries (24 bytes a row) fit in what they leave.
  // - binary: 1.72 to 2.12 (the rows take 1.6 to 1.75 times the file, whose
  //   bytes go back as the rows are made, 8 MiB at a time).
  // Each with a tenth more and a few MiB for the step and the parser's head. The
  // index switch's entries (24 bytes a row) are counted in the XML figure, where
  // the file's bytes leave room for them; a binary file's rows that must be
  // sorted need them on top (2.5 times the file), which the switch asks for when
  // it takes them (AllocateLarge), and a switch that cannot have them is refused.
  const uint64_t tenths = 23;
  const uint64_t step = uint64_t{8} << 20;
  if (bytes > (UINT64_MAX - step) / tenths) return UINT64_MAX;
  return bytes * tenths / 10 + step;
}

Status CheckRowsFit(const StoreImpl& store, uint64_t rows) {
  const uint64_t cost = RowCostEstimate(store);
  const uint64_t limit = RowMemoryLimit(store.Options());
  if (rows <= limit / cost) return Status::OK();
  const uint64_t mib = rows > UINT64_MAX / cost ? UINT64_MAX >> 20 : rows * cost >> 20;
  return Status::TooLarge("the packet's " + std::to_string(rows) + " rows would take about " + std::to_string(mib) +
                          " MiB in memory, more than the " + std::to_string(limit >> 20) + " MiB they may take");
}

Status Store::Load(std::string_view packet, std::unique_ptr<Store>* out, Progress* progress,
                   const StoreOptions& options) {
  std::unique_ptr<StoreImpl> store;
  Status s = LooksBinary(packet) ? ReadBinaryPacket(packet, &store, progress, options)
                                 : ReadXmlPacket(packet, nullptr, &store, progress, options);
  if (!s.ok()) return s;
  *out = std::move(store);
  return Status::OK();
}

Status Store::Load(std::string&& packet, std::unique_ptr<Store>* out, Progress* progress,
                   const StoreOptions& options) {
  std::unique_ptr<StoreImpl> store;
  Status s;
  if (LooksBinary(packet)) {
    bool spent = false;
    s = ReadBinaryPacket(packet, &store, progress, &spent, options);
    if (spent) {
      packet.clear();
      packet.shrink_to_fit();
    }
  } else {
    // A copy of the buffer's handle only: the bytes stay where they are.
    std::string buffer = std::move(packet);
    s = ReadXmlPacket(buffer, &buffer, &store, progress, options);
    if (!buffer.empty()) packet = std::move(buffer);  // not used up: handed back
  }
  if (!s.ok()) return s;
  *out = std::move(store);
  return Status::OK();
}

Status WritePacket(const StoreImpl& store, PacketForm form, std::string* out, Progress* progress) {
  out->clear();
  switch (form) {
    case PacketForm::kBinary:
      WriteBinaryPacket(store, out, progress);
      return Status::OK();
    case PacketForm::kXml:
    case PacketForm::kXmlAscii:
      WriteXmlPacket(store, /*ascii=*/form == PacketForm::kXmlAscii, out, progress);
      return Status::OK();
  }
  return Status::InvalidArgument("unknown packet form " + std::to_string(static_cast<int>(form)));
}

Status WritePacket(const StoreImpl& store, PacketForm form, PacketSink* sink, Progress* progress) {
  if (form != PacketForm::kBinary && form != PacketForm::kXml && form != PacketForm::kXmlAscii)
    return Status::InvalidArgument("unknown packet form " + std::to_string(static_cast<int>(form)));
  auto write = [&store, form](PacketSink* to, Progress* told) {
    return form == PacketForm::kBinary ? WriteBinaryPacket(store, to, told)
                                       : WriteXmlPacket(store, /*ascii=*/form == PacketForm::kXmlAscii, to, told);
  };
  // A large packet is made on a second thread while this one writes it out.
  const StoreOptions& options = store.Options();
  std::optional<bool> ok;
  if (store.RecordCount() >= options.parallel_write_from && TwoCores(options))
    ok = WriteBeside(options, store.RecordCount(), write, sink, progress);
  if (!ok) ok = write(sink, progress);
  return *ok ? Status::OK() : Status::WriteFailed("the packet could not be written out");
}

Status StoreImpl::Write(PacketForm form, std::string* out, Progress* progress) const {
  return WritePacket(*this, form, out, progress);
}

Status StoreImpl::WriteTo(PacketForm form, PacketSink* sink, Progress* progress) const {
  return WritePacket(*this, form, sink, progress);
}

}  // namespace engine
