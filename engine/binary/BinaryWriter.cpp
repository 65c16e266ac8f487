// The writer of the binary packet form (BinaryFormat.h). The packet goes to a
// PacketSink in pieces of about 1 MiB, like the XML forms, so a large table is
// never held whole in memory: the lengths in the header and the row section are
// counted in a first pass over the rows, and the checksum is carried along as
// the pieces go out. The store is only read.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/Packets.h"
#include "engine/binary/BinaryFormat.h"
#include "engine/util/ChunkOut.h"
#include "engine/util/Codec.h"

namespace engine {

namespace {

using namespace binaryform;

// A small part of the packet (the header and the description sections), built
// in a string before it goes out.
class Bytes {
 public:
  explicit Bytes(std::string* s) : s_(s) {}
  void U8(uint8_t v) { s_->push_back(static_cast<char>(v)); }
  void U16(uint16_t v) { codec::PutFixed16(s_, v); }
  void U32(uint32_t v) { codec::PutFixed32(s_, v); }
  void U64(uint64_t v) { codec::PutFixed64(s_, v); }
  void Raw(std::string_view b) { s_->append(b); }
  void Text(std::string_view b) {
    U32(static_cast<uint32_t>(b.size()));
    Raw(b);
  }
  // Opens a section; returns where its length goes.
  size_t BeginSection(const char tag[4]) {
    Raw(std::string_view(tag, 4));
    const size_t at = s_->size();
    U64(0);
    return at;
  }
  void EndSection(size_t at) { codec::StoreLE(s_->data() + at, s_->size() - at - 8, 8); }

 private:
  std::string* s_;
};

// The header and the field, parameter and index sections, with the packet's
// length left 0 (WriteBinary sets it).
std::string Head(const StoreImpl& store, uint16_t version) {
  std::string s;
  Bytes o(&s);
  o.Raw(std::string_view(kMagic, 4));
  o.U16(version);
  o.U16(store.ReadOnly() ? kFlagReadOnly : 0);
  o.U64(0);  // length, set by the caller
  o.U64(static_cast<uint64_t>(store.NextAutoInc()));

  size_t at = o.BeginSection(kFieldsSection.tag);
  o.U32(static_cast<uint32_t>(store.Fields().size()));
  for (const FieldDesc& d : store.Fields()) {
    o.U8(static_cast<uint8_t>(d.type));
    o.U32(d.attrs);
    o.U32(d.size);
    o.Text(d.name);
  }
  o.EndSection(at);

  at = o.BeginSection(kParamsSection.tag);
  o.U32(static_cast<uint32_t>(store.Params().size()));
  for (const Param& p : store.Params()) {
    o.U32(static_cast<uint32_t>(p.field));
    if (const auto* b = std::get_if<bool>(&p.value)) {
      o.U8(kParamBool);
      o.Text(p.name);
      o.U8(*b ? 1 : 0);
    } else if (const auto* i = std::get_if<int64_t>(&p.value)) {
      o.U8(kParamInt);
      o.Text(p.name);
      o.U64(static_cast<uint64_t>(*i));
    } else {  // Init admits boolean, integer and text only
      const auto* text = std::get_if<std::string>(&p.value);
      o.U8(kParamText);
      o.Text(p.name);
      o.Text(text ? std::string_view(*text) : std::string_view());
    }
  }
  o.EndSection(at);

  at = o.BeginSection(kIndexesSection.tag);
  o.U32(static_cast<uint32_t>(store.Indexes().size()));
  for (const IndexDesc& ix : store.Indexes()) {
    o.Text(ix.name);
    o.U8(ix.unique ? 1 : 0);
    o.U32(static_cast<uint32_t>(ix.fields.size()));
    for (const IndexField& k : ix.fields) {
      o.U32(static_cast<uint32_t>(k.field));
      o.U8(static_cast<uint8_t>((k.descending ? 1 : 0) | (k.case_insensitive ? 2 : 0)));
    }
  }
  o.EndSection(at);
  return s;
}

// Calls f(row) for every row in index order, fetching a few rows ahead: rows in
// index order lie scattered in memory.
template <class F>
void ForEachRowAhead(const StoreImpl& store, F f) {
  constexpr size_t kAhead = 8;
  const char* ring[kAhead];
  size_t seen = 0;
  store.ForEachRow([&](const char* row) {
    __builtin_prefetch(row);
    if (seen >= kAhead) f(ring[seen % kAhead]);
    ring[seen++ % kAhead] = row;
  });
  for (size_t k = seen > kAhead ? seen - kAhead : 0; k < seen; ++k) f(ring[k % kAhead]);
}

// A row in the version-1 form (fields in order, 4-byte lengths).
class RowsV1 {
 public:
  explicit RowsV1(const StoreImpl& store) : store_(store), layout_(store.Layout()), nf_(store.Fields().size()) {
    null_bytes_ = (nf_ + 7) / 8;
    widths_.resize(nf_);
    for (size_t f = 0; f < nf_; ++f) widths_[f] = ValueWidth(store.Fields()[f].type);
    cells_.resize(nf_);
  }
  size_t Size(const char* row) {
    size_t size = null_bytes_;
    for (size_t f = 0; f < nf_; ++f) {
      cells_[f] = layout_.Decode(row, static_cast<int>(f));
      if (!cells_[f].null) size += widths_[f] == 0 ? 4 + cells_[f].s.size() : static_cast<size_t>(widths_[f]);
    }
    return size;
  }
  // REQUIRES: Size(row) just called, and room for it at p.
  char* Put(char* p) const {
    char* nulls = p;
    std::memset(nulls, 0, null_bytes_);
    p += null_bytes_;
    for (size_t f = 0; f < nf_; ++f) {
      const Cell& c = cells_[f];
      if (c.null) {
        nulls[f / 8] = static_cast<char>(nulls[f / 8] | (1 << (f % 8)));
        continue;
      }
      switch (store_.Fields()[f].type) {
        case FieldType::kString:
        case FieldType::kBytes:
          codec::StoreLE(p, c.s.size(), 4);
          if (!c.s.empty()) std::memcpy(p + 4, c.s.data(), c.s.size());
          p += 4 + c.s.size();
          break;
        case FieldType::kBoolean: *p++ = c.b ? 1 : 0; break;
        case FieldType::kFloat64: {
          uint64_t raw;
          std::memcpy(&raw, &c.d, 8);
          codec::StoreLE(p, raw, 8);
          p += 8;
          break;
        }
        default:
          codec::StoreLE(p, static_cast<uint64_t>(c.i), widths_[f]);
          p += widths_[f];
          break;
      }
    }
    return p;
  }

 private:
  const StoreImpl& store_;
  const RowLayout& layout_;
  size_t nf_;
  size_t null_bytes_;
  std::vector<int> widths_;
  std::vector<Cell> cells_;
};

// A row in the version-2 form: the packed row without its sequence number.
class RowsV2 {
 public:
  explicit RowsV2(const StoreImpl& store) : layout_(store.Layout()) {}
  size_t Size(const char* row) {
    row_ = row;
    size_ = layout_.RowSize(row) - 8;
    return size_;
  }
  char* Put(char* p) const {
    std::memcpy(p, row_ + 8, size_);
    return p + size_;
  }

 private:
  const RowLayout& layout_;
  const char* row_ = nullptr;
  size_t size_ = 0;
};

template <class Rows>
bool WriteBinary(const StoreImpl& store, uint16_t version, PacketSink* sink, std::string* whole,
                 Progress* progress) {
  std::string head = Head(store, version);
  Bytes o(&head);
  const size_t rows_at = o.BeginSection(kRowsSection.tag);
  o.U64(store.RecordCount());
  if (version >= kVersion2) {
    int32_t active = -1;
    for (size_t x = 0; x < store.Indexes().size(); ++x)
      if (!store.ActiveIndex().empty() && store.Indexes()[x].name == store.ActiveIndex())
        active = static_cast<int32_t>(x);
    o.U32(static_cast<uint32_t>(active));
  }
  // The row section's length and the packet's, from a first pass over the rows.
  Rows rows(store);
  uint64_t row_bytes = 0;
  store.ForEachRow([&](const char* row) { row_bytes += rows.Size(row); });
  codec::StoreLE(head.data() + rows_at, head.size() - rows_at - 8 + row_bytes, 8);
  const uint64_t length = head.size() + row_bytes + kTrailerSize;
  codec::StoreLE(head.data() + 8, length, 8);
  if (whole) whole->reserve(whole->size() + length);

  ChunkOut out(sink, length, /*crc=*/true);
  if (!out.Put(head)) return false;
  bool ok = true;
  ProgressMeter meter(progress, store.RecordCount(), ProgressMeter::kRowStride);
  uint64_t written = 0;
  ForEachRowAhead(store, [&](const char* row) {
    if (!ok) return;
    const size_t size = rows.Size(row);
    if (!out.Reserve(size)) {
      ok = false;
      return;
    }
    out.Advance(rows.Put(out.Ptr()));
    (void)meter.At(++written);  // a save is not stopped
  });
  if (!ok || !out.Flush()) return false;
  char trailer[kTrailerSize];
  codec::StoreLE(trailer, out.Crc(), kTrailerSize);
  if (!sink->Append(std::string_view(trailer, kTrailerSize))) return false;
  meter.Finish();
  return true;
}

}  // namespace

bool WriteBinaryPacket(const StoreImpl& store, PacketSink* sink, Progress* progress, uint16_t version) {
  return version == kVersion1 ? WriteBinary<RowsV1>(store, version, sink, nullptr, progress)
                              : WriteBinary<RowsV2>(store, version, sink, nullptr, progress);
}

void WriteBinaryPacket(const StoreImpl& store, std::string* out, Progress* progress, uint16_t version) {
  out->clear();
  StringSink sink(out);
  if (version == kVersion1)
    WriteBinary<RowsV1>(store, version, &sink, out, progress);
  else
    WriteBinary<RowsV2>(store, version, &sink, out, progress);
}

}  // namespace engine
