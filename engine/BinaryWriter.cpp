// The writer of the binary packet form (BinaryFormat.h): the whole store in one
// string, built in place through a cursor. The store is only read.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/BinaryFormat.h"
#include "engine/Codec.h"
#include "engine/Packets.h"

namespace engine {

namespace {

using namespace binaryform;

// An output buffer written through a cursor. Grows geometrically; Finish() trims
// it to what was written.
class Out {
 public:
  explicit Out(std::string* s) : s_(s) {}
  void Reserve(size_t n) {
    // Growth at least doubles the string, so many small reservations cost few reallocations: at
    // size 100 with 90 written, asking for 20 gives 200. It may move the bytes, so a pointer from
    // Take or at must not be used after a later Reserve.
    if (s_->size() - pos_ < n) s_->resize(std::max(s_->size() * 2, pos_ + n));
  }
  char* Take(size_t n) {  // REQUIRES: n reserved bytes not yet taken
    char* p = s_->data() + pos_;
    pos_ += n;
    return p;
  }
  // The writers from here to Text don't check for room: the caller reserves the sum of their sizes
  // first.
  void U8(uint8_t v) { *Take(1) = static_cast<char>(v); }
  void U16(uint16_t v) { codec::StoreLE(Take(2), v, 2); }
  void U32(uint32_t v) { codec::StoreLE(Take(4), v, 4); }
  void U64(uint64_t v) { codec::StoreLE(Take(8), v, 8); }
  void Raw(std::string_view b) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!b.empty()) std::memcpy(Take(b.size()), b.data(), b.size());
  }
  void Text(std::string_view b) {
    U32(static_cast<uint32_t>(b.size()));
    Raw(b);
  }
  size_t pos() const { return pos_; }
  char* at(size_t off) { return s_->data() + off; }
  void Finish() { s_->resize(pos_); }

 private:
  std::string* s_;
  size_t pos_ = 0;
};

// Opens a section; returns where its length goes.
size_t BeginSection(Out* o, const char tag[4]) {
  o->Reserve(kSectionHeaderSize);
  o->Raw(std::string_view(tag, 4));
  size_t at = o->pos();
  o->U64(0);
  // An offset, not a pointer, since the section's own reservations may move the buffer before
  // EndSection fills the length in.
  return at;
}
void EndSection(Out* o, size_t at) {
  // The length leaves out the tag and its own eight bytes: with at = 28 and the cursor at 40 it is
  // 4.
  codec::StoreLE(o->at(at), o->pos() - at - 8, 8);
}

}  // namespace

void WriteBinaryPacket(const StoreImpl& store, std::string* out, Progress* progress) {
  const std::vector<FieldDesc>& fields = store.Fields();
  const size_t nf = fields.size();
  // One bit per field, rounded up to whole bytes: 9 fields take 2.
  const size_t null_bytes = (nf + 7) / 8;
  std::vector<int> widths(nf);
  size_t fixed_row = null_bytes;
  for (size_t f = 0; f < nf; ++f) {
    widths[f] = ValueWidth(fields[f].type);
    // Width 0 marks a value with a four-byte length before it; 16 bytes is a guess at its text.
    // This sum only sizes the first allocation, as write_row reserves each row exactly.
    fixed_row += widths[f] == 0 ? 4 + 16 : static_cast<size_t>(widths[f]);
  }

  out->clear();
  Out o(out);
  o.Reserve(kHeaderSize + 4 * kSectionHeaderSize + 4096 + store.RecordCount() * fixed_row);
  o.Raw(std::string_view(kMagic, 4));
  o.U16(kVersion);
  o.U16(store.ReadOnly() ? kFlagReadOnly : 0);
  o.U64(0);  // length, set below
  o.U64(static_cast<uint64_t>(store.NextAutoInc()));

  size_t at = BeginSection(&o, kFieldsSection.tag);
  o.Reserve(4);
  o.U32(static_cast<uint32_t>(nf));
  for (const FieldDesc& d : fields) {
    // 13 is the type byte, attrs, size and the name's length: 1 + 4 + 4 + 4.
    o.Reserve(13 + d.name.size());
    o.U8(static_cast<uint8_t>(d.type));
    o.U32(d.attrs);
    o.U32(d.size);
    o.Text(d.name);
  }
  EndSection(&o, at);

  at = BeginSection(&o, kParamsSection.tag);
  o.Reserve(4);
  o.U32(static_cast<uint32_t>(store.Params().size()));
  for (const Param& p : store.Params()) {
    const auto* text = std::get_if<std::string>(&p.value);
    // 9 is the field, the kind byte and the name's length; the 8 after the name covers the larger
    // of the boolean and integer values.
    o.Reserve(9 + p.name.size() + 8 + (text ? 4 + text->size() : 0));
    // A parameter of the whole table has field -1, written as 0xFFFFFFFF.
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
      o.U8(kParamText);
      o.Text(p.name);
      o.Text(text ? std::string_view(*text) : std::string_view());
    }
  }
  EndSection(&o, at);

  at = BeginSection(&o, kIndexesSection.tag);
  o.Reserve(4);
  o.U32(static_cast<uint32_t>(store.Indexes().size()));
  for (const IndexDesc& ix : store.Indexes()) {
    o.Reserve(4 + ix.name.size() + 5 + 5 * ix.fields.size());
    o.Text(ix.name);
    o.U8(ix.unique ? 1 : 0);
    o.U32(static_cast<uint32_t>(ix.fields.size()));
    for (const IndexField& k : ix.fields) {
      o.U32(static_cast<uint32_t>(k.field));
      o.U8(static_cast<uint8_t>((k.descending ? 1 : 0) | (k.case_insensitive ? 2 : 0)));
    }
  }
  EndSection(&o, at);

  at = BeginSection(&o, kRowsSection.tag);
  o.Reserve(8);
  o.U64(store.RecordCount());
  const RowLayout& layout = store.Layout();
  std::vector<Cell> cells(nf);
  ProgressMeter meter(progress, store.RecordCount(), ProgressMeter::kRowStride);
  uint64_t written = 0;
  // Decodes the row once to learn its exact size, then writes from the same cells. The single
  // reservation keeps `nulls` valid while the values after it are written.
  auto write_row = [&](const char* row) {
    size_t size = null_bytes;
    for (size_t f = 0; f < nf; ++f) {
      cells[f] = layout.Decode(row, static_cast<int>(f));
      if (!cells[f].null) size += widths[f] == 0 ? 4 + cells[f].s.size() : static_cast<size_t>(widths[f]);
    }
    o.Reserve(size);
    char* nulls = o.Take(null_bytes);
    std::memset(nulls, 0, null_bytes);
    for (size_t f = 0; f < nf; ++f) {
      const Cell& c = cells[f];
      if (c.null) {
        // Field 10 sets bit 2 of byte 1. A null field has no bytes among the values, so a reader
        // needs this bit to stay in step.
        nulls[f / 8] = static_cast<char>(nulls[f / 8] | (1 << (f % 8)));
        continue;
      }
      switch (fields[f].type) {
        case FieldType::kString:
        case FieldType::kBytes: o.Text(c.s); break;
        case FieldType::kBoolean: o.U8(c.b ? 1 : 0); break;
        case FieldType::kFloat64: {
          uint64_t raw;
          std::memcpy(&raw, &c.d, 8);
          o.U64(raw);
          break;
        }
        // Keeps the low bytes of the two's complement form: -2 in two bytes is FE FF.
        default: codec::StoreLE(o.Take(static_cast<size_t>(widths[f])), static_cast<uint64_t>(c.i), widths[f]); break;
      }
    }
    meter.At(++written);
  };
  // Rows in index order lie scattered in memory: fetch a few ahead.
  constexpr size_t kAhead = 8;
  const char* ring[kAhead];
  size_t seen = 0;
  store.ForEachRow([&](const char* row) {
    __builtin_prefetch(row);
    // The slot's old row is written before the new one replaces it, so rows leave in index order,
    // eight behind the visit.
    if (seen >= kAhead) write_row(ring[seen % kAhead]);
    ring[seen++ % kAhead] = row;
  });
  // Writes the rows still in the ring, oldest first: after 10 rows, 0 and 1 are out and k runs
  // from 2 to 9; after 3, from 0 to 2.
  for (size_t k = seen > kAhead ? seen - kAhead : 0; k < seen; ++k) write_row(ring[k % kAhead]);
  EndSection(&o, at);

  o.Reserve(kTrailerSize);
  const size_t length = o.pos() + kTrailerSize;
  // The length counts the trailer too, and must be in place before the checksum, which covers
  // every byte ahead of itself.
  codec::StoreLE(o.at(8), length, 8);
  const uint32_t crc = codec::Crc32c(o.at(0), o.pos());
  o.U32(crc);
  o.Finish();
  meter.Finish();
}

}  // namespace engine
